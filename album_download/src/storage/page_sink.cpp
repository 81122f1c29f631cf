#include "storage/page_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "storage/sha256.hpp"

namespace comicfetch::storage {
namespace {

// Large reads keep the system calls few; small enough to stay in a CPU cache while hashed.
constexpr std::size_t examine_chunk = 256 * 1024;

// Gathers a page's facts from its bytes, given in order in pieces of any size: one pass, whether
// they are read back from the disk or still in memory. One hash per thread for the whole run: a
// fresh one per page would come and go through the allocator thousands of times. hex_digest leaves
// it started afresh; a page whose reading failed halfway leaves it dirty, so it is started again
// before the next.
class facts_gatherer {
 public:
  facts_gatherer() {
    if (!hash_fresh) hash.reset();
    hash_fresh = false;
  }
  facts_gatherer(const facts_gatherer&) = delete;
  facts_gatherer& operator=(const facts_gatherer&) = delete;

  void add(std::string_view chunk) {
    hash.update(chunk);
    if (facts_.head.size() < page_edge_bytes) {
      facts_.head.append(chunk.substr(0, page_edge_bytes - facts_.head.size()));
    }
    if (chunk.size() >= page_edge_bytes) {
      facts_.tail.assign(chunk.substr(chunk.size() - page_edge_bytes));
    } else {
      facts_.tail.append(chunk);
      if (facts_.tail.size() > page_edge_bytes) {
        facts_.tail.erase(0, facts_.tail.size() - page_edge_bytes);
      }
    }
    facts_.size += chunk.size();
  }

  page_facts done() {
    facts_.digest = hash.hex_digest();
    hash_fresh = true;
    return std::move(facts_);
  }

 private:
  static thread_local sha256 hash;
  static thread_local bool hash_fresh;
  page_facts facts_;
};

thread_local sha256 facts_gatherer::hash;
thread_local bool facts_gatherer::hash_fresh = true;

}  // namespace

bool held_pages::take_from(std::atomic<std::size_t>& count, std::size_t cap,
                           std::size_t bytes) noexcept {
  std::size_t now = count.load(std::memory_order_relaxed);
  do {
    if (bytes > cap || now > cap - bytes) return false;
  } while (!count.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

part_file& page_sink::file() {
  if (!file_) file_.emplace(final_path_);
  return *file_;
}

bool page_sink::grow(std::size_t needed) noexcept {
  if (file_ || needed > largest_held_page) return false;
  std::size_t room = held_.capacity();
  while (room < needed) room *= 2;
  room = std::min(room, largest_held_page);
  const std::size_t extra = room - held_.capacity();
  if (!budget_->take_growth(extra)) return false;
  try {
    held_.reserve(room);
  } catch (const std::bad_alloc&) {
    budget_->give_back_growth(extra);  // the page goes to its file instead
    return false;
  }
  grown_ += extra;
  return true;
}

bool page_sink::write(const char* data, std::size_t size) {
  try {
    if (held_.capacity() == 0) held_.reserve(write_batch_bytes);
    if (held_.size() + size > held_.capacity() && !grow(held_.size() + size)) {
      flush();
      // Too large to hold whole, or no room left: the page goes on in the usual room.
      if (grown_ > 0) {
        std::vector<char> usual;
        usual.reserve(write_batch_bytes);
        held_.swap(usual);
        budget_->give_back_growth(std::exchange(grown_, 0));
      }
    }
    if (held_.size() + size > held_.capacity()) {
      file().write(data, size);  // a piece larger than the room gains nothing from waiting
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
  file().write(held_.data(), held_.size());
  held_.clear();
}

bool page_sink::finish() noexcept {
  try {
    // The whole body is in the held room and no byte of it on the disk: it waits there for its
    // check, which writes it, so the loop neither makes the file nor writes it.
    if (!file_ && !held_.empty() && budget_->take(held_.capacity() - grown_)) {
      counted_ = held_.capacity() - grown_;  // what it grew by stays counted as growth
      return true;
    }
    flush();
    // The page is on the disk: its room goes back while the page is checked and waits for its
    // verdict.
    std::vector<char>{}.swap(held_);
    if (grown_ > 0) budget_->give_back_growth(std::exchange(grown_, 0));
    return true;
  } catch (...) {
    failure_ = std::current_exception();
    return false;
  }
}

page_facts page_sink::examine(bool synced_soon) {
  if (!held_whole()) return examine_page_file(part_path(), synced_soon);
  facts_gatherer gather;
  gather.add({held_.data(), held_.size()});
  flush();
  // Its bytes may as well start for the disk now, so the sync waits less.
  if (synced_soon) file_->start_writeback();
  drop_held();
  return gather.done();
}

void page_sink::drop_held() noexcept {
  if (counted_ == 0 && grown_ == 0) {
    held_.clear();  // its room (never grown: growing is counted) is kept for a body started again
    return;
  }
  std::vector<char>{}.swap(held_);
  budget_->give_back(std::exchange(counted_, 0));
  budget_->give_back_growth(std::exchange(grown_, 0));
}

void page_sink::reset() {
  discard();
  size_ = 0;
}

void page_sink::discard() noexcept {
  drop_held();
  if (file_) file_->discard();
  file_.reset();
}

void page_sink::commit() {
  flush();          // a page still held whole goes to the disk whole
  file().commit();  // an empty body is still a file, but never passes
  file_.reset();
  drop_held();
}

std::filesystem::path page_sink::part_path() const {
  return file_ ? file_->path() : std::filesystem::path{};
}

page_facts examine_page_file(const std::filesystem::path& path, bool synced_soon) {
  // O_NOFOLLOW: a link planted where a page is must not make another file count as the page.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (raw < 0) throw storage_failure("read", path, errno);
  file_descriptor fd{raw};
  // One buffer per thread for the whole run, as the hash: each thread's arena would otherwise
  // keep the largest it saw.
  static thread_local std::vector<char> buffer(examine_chunk);
  facts_gatherer gather;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw storage_failure("read", path, errno);
    }
    if (got == 0) break;
    gather.add({buffer.data(), static_cast<std::size_t>(got)});
  }
  // Its bytes may as well start for the disk now, so the sync waits less.
  if (synced_soon) start_writeback(fd.get());
  return gather.done();
}

std::string_view head_of(std::string_view bytes) { return bytes.substr(0, page_edge_bytes); }

std::string_view tail_of(std::string_view bytes) {
  return bytes.substr(bytes.size() - std::min(bytes.size(), page_edge_bytes));
}

}  // namespace comicfetch::storage
