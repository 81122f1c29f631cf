#include "storage/group_sync.hpp"

namespace comicfetch::storage {

int group_sync::run() {
  std::unique_lock lock{mutex_};
  // The one running began before this call, and may have missed what the caller wrote.
  const std::uint64_t wanted = begun_ + 1;
  while (ended_count_ < wanted && failure_ == 0) {
    if (running_) {
      ended_.wait(lock);
      continue;
    }
    running_ = true;
    const std::uint64_t number = ++begun_;
    lock.unlock();
    int result = 0;
    try {
      result = sync_();
    } catch (...) {
      lock.lock();
      running_ = false;
      ended_.notify_all();
      throw;
    }
    lock.lock();
    running_ = false;
    ended_count_ = number;
    if (result != 0 && failure_ == 0) failure_ = result;
    ended_.notify_all();
  }
  return failure_;
}

}  // namespace comicfetch::storage
