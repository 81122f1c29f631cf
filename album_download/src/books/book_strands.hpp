// Threads shared by many books: each book's work runs one task after another in the order it was
// submitted (a PDF is written further chapter by chapter, then finished), while different books'
// work runs at once on as many threads as there are.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "storage/disk_worker.hpp"

namespace comicfetch::books {

class book_strands {
 public:
  // `strands` orders of work (one a book), run on `threads` threads (at least one).
  book_strands(std::size_t strands, std::size_t threads);
  book_strands(const book_strands&) = delete;
  book_strands& operator=(const book_strands&) = delete;

  // Runs work after every task submitted to `strand` before it, never beside one of them. Work
  // must not throw; it reports back through whatever it captures.
  void submit(std::size_t strand, std::function<void()> work);
  // Finishes what was submitted, then ends the threads. The destructor does the same.
  void stop() noexcept { threads_.stop(); }

 private:
  // On a thread: the strand's next task, then the strand handed back to the threads behind the
  // others waiting, so one book's many tasks do not hold the others back.
  void run_next(std::size_t strand) noexcept;

  std::mutex lock_;
  std::vector<std::deque<std::function<void()>>> waiting_;  // per strand, in order
  // A strand with a task handed to the threads (waiting there or running): its later work
  // follows that task, never beside it.
  std::vector<bool> handed_;
  // Last: its threads, which finish every task handed over, end before the queues go.
  storage::disk_worker threads_;
};

}  // namespace comicfetch::books
