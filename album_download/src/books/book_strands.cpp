#include "books/book_strands.hpp"

#include <algorithm>

namespace comicfetch::books {

book_strands::book_strands(std::size_t strands, std::size_t threads)
    : waiting_(strands), taken_(strands, false) {
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
      threads_.emplace_back([this] { run(); });
    }
  } catch (...) {
    stop();  // the threads already started must end before the object that owns them
    throw;
  }
}

book_strands::~book_strands() { stop(); }

void book_strands::submit(std::size_t strand, std::function<void()> work) {
  {
    const std::lock_guard hold{lock_};
    waiting_.at(strand).push_back(std::move(work));
    if (taken_[strand]) return;  // the thread on it, or the one that takes it, runs this too
    taken_[strand] = true;
    ready_strands_.push_back(strand);
  }
  ready_.notify_one();
}

void book_strands::stop() noexcept {
  {
    const std::lock_guard hold{lock_};
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void book_strands::run() noexcept {
  std::unique_lock hold{lock_};
  for (;;) {
    ready_.wait(hold, [&] { return stopping_ || !ready_strands_.empty(); });
    // Work already handed over is finished even when stopping: a strand still on another thread
    // is finished by that thread, which takes its next task itself.
    if (ready_strands_.empty()) return;
    const std::size_t strand = ready_strands_.front();
    ready_strands_.pop_front();
    std::function<void()> work = std::move(waiting_[strand].front());
    waiting_[strand].pop_front();
    hold.unlock();
    work();
    work = nullptr;  // what it captured goes before the next task of its strand begins
    hold.lock();
    if (waiting_[strand].empty()) {
      taken_[strand] = false;
    } else {
      // Behind the strands waiting already, so one book's many tasks do not hold the others back.
      ready_strands_.push_back(strand);
      ready_.notify_one();
    }
  }
}

}  // namespace comicfetch::books
