// The one thread that waits on the disk (syncs, manifests, archives), so no transfer waits on it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace comicfetch::storage {

class disk_worker {
 public:
  disk_worker();
  ~disk_worker();
  disk_worker(const disk_worker&) = delete;
  disk_worker& operator=(const disk_worker&) = delete;

  // Runs work on the worker's thread, in the order given. Work must not throw; it reports back
  // through whatever it captures.
  void submit(std::function<void()> work);
  // Finishes what was submitted, then ends the thread. The destructor does the same.
  void stop() noexcept;

 private:
  void run() noexcept;

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace comicfetch::storage
