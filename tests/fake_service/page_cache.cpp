// The LRU cache of generated page and cover images.
#include <malloc.h>

#include "server_impl.hpp"

namespace fake_service {

std::shared_ptr<const std::string> byte_cache::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto it = map_.find(key);
  if (it == map_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void byte_cache::put(const std::string& key, std::shared_ptr<const std::string> value) {
  std::vector<std::shared_ptr<const std::string>> evicted;  // freed outside the lock
  bool trim = false;
  {
    std::lock_guard lock(mutex_);
    if (value->size() > capacity_ || map_.count(key)) return;
    lru_.emplace_front(key, value);
    map_[key] = lru_.begin();
    used_ += value->size();
    while (used_ > capacity_ && !lru_.empty()) {
      used_ -= lru_.back().second->size();
      evicted_since_trim_ += lru_.back().second->size();
      evicted.push_back(std::move(lru_.back().second));
      map_.erase(lru_.back().first);
      lru_.pop_back();
    }
    if (evicted_since_trim_ > trim_every) {
      evicted_since_trim_ = 0;
      trim = true;
    }
  }
  evicted.clear();
  // Page buffers are large and short-lived; without this, every thread's malloc arena keeps
  // its high-water mark and the resident size grows far past what is live.
  if (trim) ::malloc_trim(0);
}

std::pair<std::shared_ptr<const std::string>, bool> byte_cache::get_or_make(
    const std::string& key, const std::function<std::string()>& make) {
  auto bytes = get(key);
  const bool hit = bytes != nullptr;
  if (!bytes) {
    bytes = std::make_shared<const std::string>(make());
    put(key, bytes);
  }
  return {bytes, hit};
}

}  // namespace fake_service
