// The threads that wait on the disk (syncs, manifests, archives, reading pages back to check
// them), so no transfer waits on it.
// Several at once: a file system commits syncs that arrive together as one, so chapters made
// durable side by side cost little more than one.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace comicfetch::storage {

// Enough syncs in flight for the file system to batch them; each thread mostly sleeps in fsync.
inline constexpr int disk_threads = 4;

class disk_worker {
 public:
  explicit disk_worker(int threads = disk_threads);
  ~disk_worker();
  disk_worker(const disk_worker&) = delete;
  disk_worker& operator=(const disk_worker&) = delete;

  // Runs work on one of the worker's threads, started in the order given. Work must not throw; it
  // reports back through whatever it captures.
  void submit(std::function<void()> work);
  // Finishes what was submitted, then ends the threads. The destructor does the same.
  void stop() noexcept;

 private:
  void run() noexcept;

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace comicfetch::storage
