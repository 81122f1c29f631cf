#include "storage/disk_worker.hpp"

namespace comicfetch::storage {

disk_worker::disk_worker(int threads) {
  try {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  } catch (...) {
    stop();  // the threads already started must end before the object that owns them
    throw;
  }
}

disk_worker::~disk_worker() { stop(); }

void disk_worker::submit(std::function<void()> work) {
  {
    const std::lock_guard hold{lock_};
    queue_.push_back(std::move(work));
  }
  ready_.notify_one();
}

void disk_worker::stop() noexcept {
  {
    const std::lock_guard hold{lock_};
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void disk_worker::run() noexcept {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock hold{lock_};
      ready_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
      // Work already handed over is finished even when stopping: it is a chapter being made whole.
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

}  // namespace comicfetch::storage
