#include "storage/page_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace comicfetch::storage {
namespace {

// Large reads keep the system calls few; small enough to stay in a CPU cache while hashed.
constexpr std::size_t examine_chunk = 256 * 1024;

}  // namespace

void page_facts_builder::add(std::string_view bytes) {
  hash_.update(bytes);
  if (facts_.head.size() < page_edge_bytes) {
    facts_.head.append(bytes.substr(0, page_edge_bytes - facts_.head.size()));
  }
  if (bytes.size() >= page_edge_bytes) {
    facts_.tail.assign(bytes.substr(bytes.size() - page_edge_bytes));
  } else {
    facts_.tail.append(bytes);
    if (facts_.tail.size() > page_edge_bytes) {
      facts_.tail.erase(0, facts_.tail.size() - page_edge_bytes);
    }
  }
  facts_.size += bytes.size();
}

page_facts page_facts_builder::finish() {
  facts_.digest = hash_.hex_digest();  // which starts the hash afresh
  return std::exchange(facts_, {});
}

void page_facts_builder::restart() {
  hash_.reset();
  facts_ = {};
}

bool page_sink::write(const char* data, std::size_t size) {
  try {
    if (!file_) file_.emplace(final_path_);
    if (!seen_) seen_.emplace();
    seen_->add({data, size});
    if (held_.capacity() == 0) held_.reserve(write_batch_bytes);
    if (held_.size() + size > held_.capacity()) flush();
    if (size >= held_.capacity()) {
      file_->write(data, size);  // a piece as large as the batch gains nothing from waiting
      written_ += size;
    } else {
      held_.insert(held_.end(), data, data + size);
    }
    size_ += size;
    if (writeback_ && written_ - written_back_to_ >= writeback_step) {
      file_->start_writeback(*writeback_);
      written_back_to_ = written_;
    }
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
  written_ += held_.size();
  held_.clear();
}

void page_sink::reset() {
  discard();
  // The body starts again: nothing of the first one may count in the facts of the second.
  if (seen_) seen_->restart();
  facts_.reset();
  size_ = 0;
  written_ = 0;
  written_back_to_ = 0;
}

void page_sink::discard() noexcept {
  held_.clear();
  if (file_) file_->discard();
  file_.reset();
}

void page_sink::commit() {
  if (!file_) file_.emplace(final_path_);  // an empty body is still a file, but never passes
  flush();
  // The rest of its bytes may as well start for the disk now, so its chapter's sync waits less.
  if (writeback_ && written_back_to_ < written_) file_->start_writeback(*writeback_);
  file_->commit();
  file_.reset();
  held_ = {};  // the page is whole: its room goes back while the sink waits to be let go
}

const page_facts& page_sink::facts() {
  // No byte (none ever, or none since a restart): no digest, as there is no page to match one.
  if (!facts_) facts_ = seen_ && size_ > 0 ? seen_->finish() : page_facts{};
  return *facts_;
}

page_facts examine_page_file(const std::filesystem::path& path, bool synced_soon) {
  // O_NOFOLLOW: a link planted where a page is must not make another file count as the page.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (raw < 0) throw storage_failure("read", path, errno);
  file_descriptor fd{raw};
  // One buffer and one builder per thread for the whole run: fresh ones per page would come and
  // go through the allocator thousands of times, and each thread's arena would keep the largest
  // it saw. finish() leaves the builder started afresh; a page whose reading failed halfway
  // leaves it dirty, so it is started again before the next.
  static thread_local std::vector<char> buffer(examine_chunk);
  static thread_local page_facts_builder seen;
  static thread_local bool seen_fresh = true;
  if (!seen_fresh) seen.restart();
  seen_fresh = false;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw storage_failure("read", path, errno);
    }
    if (got == 0) break;
    seen.add({buffer.data(), static_cast<std::size_t>(got)});
  }
  auto facts = seen.finish();
  seen_fresh = true;
  // Its bytes may as well start for the disk now, so the sync waits less.
  if (synced_soon) start_writeback(fd.get());
  return facts;
}

std::string_view head_of(std::string_view bytes) { return bytes.substr(0, page_edge_bytes); }

std::string_view tail_of(std::string_view bytes) {
  return bytes.substr(bytes.size() - std::min(bytes.size(), page_edge_bytes));
}

}  // namespace comicfetch::storage
