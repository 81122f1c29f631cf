#include "storage/page_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "storage/sha256.hpp"

namespace comicfetch::storage {
namespace {

// Large reads keep the system calls few; small enough to stay in a CPU cache while hashed.
constexpr std::size_t examine_chunk = 256 * 1024;

}  // namespace

bool page_sink::write(const char* data, std::size_t size) {
  try {
    if (!file_) file_.emplace(final_path_);
    if (held_.capacity() == 0) held_.reserve(write_batch_bytes);
    if (held_.size() + size > held_.capacity()) flush();
    if (size >= held_.capacity()) {
      file_->write(data, size);  // a piece as large as the batch gains nothing from waiting
    } else {
      held_.insert(held_.end(), data, data + size);
    }
    size_ += size;
    hooks_.bytes_received(size);
    return true;
  } catch (...) {
    failure_ = std::current_exception();
    return false;
  }
}

void page_sink::flush() {
  if (held_.empty()) return;
  file_->write(held_.data(), held_.size());
  held_.clear();
}

bool page_sink::finish() noexcept {
  try {
    if (file_) flush();
    // The page is whole: its room goes back while the page is checked and waits for its verdict.
    std::vector<char>{}.swap(held_);
    return true;
  } catch (...) {
    failure_ = std::current_exception();
    return false;
  }
}

void page_sink::reset() {
  discard();
  size_ = 0;
}

void page_sink::discard() noexcept {
  held_.clear();
  if (file_) file_->discard();
  file_.reset();
}

void page_sink::commit() {
  if (!file_) file_.emplace(final_path_);  // an empty body is still a file, but never passes
  flush();
  file_->commit();
  file_.reset();
}

std::filesystem::path page_sink::part_path() const {
  return file_ ? file_->path() : std::filesystem::path{};
}

page_facts examine_page_file(const std::filesystem::path& path, bool synced_soon) {
  // O_NOFOLLOW: a link planted where a page is must not make another file count as the page.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (raw < 0) throw storage_failure("read", path, errno);
  file_descriptor fd{raw};
  page_facts facts;
  // One buffer and one hash per thread for the whole run: fresh ones per page would come and go
  // through the allocator thousands of times, and each thread's arena would keep the largest it
  // saw. hex_digest leaves the hash started afresh; a page whose reading failed halfway leaves
  // it dirty, so it is started again before the next.
  static thread_local std::vector<char> buffer(examine_chunk);
  static thread_local sha256 hash;
  static thread_local bool hash_fresh = true;
  if (!hash_fresh) hash.reset();
  hash_fresh = false;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw storage_failure("read", path, errno);
    }
    if (got == 0) break;
    const std::string_view chunk{buffer.data(), static_cast<std::size_t>(got)};
    hash.update(chunk);
    if (facts.head.size() < page_edge_bytes) {
      facts.head.append(chunk.substr(0, page_edge_bytes - facts.head.size()));
    }
    if (chunk.size() >= page_edge_bytes) {
      facts.tail.assign(chunk.substr(chunk.size() - page_edge_bytes));
    } else {
      facts.tail.append(chunk);
      if (facts.tail.size() > page_edge_bytes) {
        facts.tail.erase(0, facts.tail.size() - page_edge_bytes);
      }
    }
    facts.size += chunk.size();
  }
  facts.digest = hash.hex_digest();
  hash_fresh = true;
  // Its bytes may as well start for the disk now, so the sync waits less.
  if (synced_soon) start_writeback(fd.get());
  return facts;
}

std::string_view head_of(std::string_view bytes) { return bytes.substr(0, page_edge_bytes); }

std::string_view tail_of(std::string_view bytes) {
  return bytes.substr(bytes.size() - std::min(bytes.size(), page_edge_bytes));
}

}  // namespace comicfetch::storage
