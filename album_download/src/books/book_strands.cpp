#include "books/book_strands.hpp"

#include <algorithm>

namespace comicfetch::books {

book_strands::book_strands(std::size_t strands, std::size_t threads)
    : waiting_(strands),
      handed_(strands, false),
      threads_(static_cast<int>(std::max<std::size_t>(threads, 1))) {}

void book_strands::submit(std::size_t strand, std::function<void()> work) {
  {
    const std::lock_guard hold{lock_};
    waiting_.at(strand).push_back(std::move(work));
    if (handed_[strand]) return;  // the task handed over takes this one after it
    handed_[strand] = true;
  }
  threads_.submit([this, strand] { run_next(strand); });
}

void book_strands::run_next(std::size_t strand) noexcept {
  for (;;) {
    std::function<void()> work;
    {
      const std::lock_guard hold{lock_};
      work = std::move(waiting_[strand].front());
      waiting_[strand].pop_front();
    }
    work();
    work = nullptr;  // what it captured goes before the next task of its strand begins
    {
      const std::lock_guard hold{lock_};
      if (waiting_[strand].empty()) {
        handed_[strand] = false;
        return;
      }
    }
    // Still finished when stopping: the worker runs every task handed to it before its threads
    // end.
    try {
      threads_.submit([this, strand] { run_next(strand); });
      return;
    } catch (...) {
      // No memory to hand the strand back: its next task runs here instead, in its order.
    }
  }
}

}  // namespace comicfetch::books
