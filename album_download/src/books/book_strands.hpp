// Threads shared by many books: each book's work runs one task after another in the order it was
// submitted (a PDF is written further chapter by chapter, then finished), while different books'
// work runs at once on as many threads as there are.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace comicfetch::books {

class book_strands {
 public:
  // `strands` orders of work (one a book), run on `threads` threads (at least one).
  book_strands(std::size_t strands, std::size_t threads);
  ~book_strands();
  book_strands(const book_strands&) = delete;
  book_strands& operator=(const book_strands&) = delete;

  // Runs work after every task submitted to `strand` before it, never beside one of them. Work
  // must not throw; it reports back through whatever it captures.
  void submit(std::size_t strand, std::function<void()> work);
  // Finishes what was submitted, then ends the threads. The destructor does the same.
  void stop() noexcept;

 private:
  void run() noexcept;

  std::mutex lock_;
  std::condition_variable ready_;
  std::vector<std::deque<std::function<void()>>> waiting_;  // per strand, in order
  // Strands with work waiting and no thread on them, in the order they came to have some: a
  // strand is in here, or on a thread, or idle, never two of these.
  std::deque<std::size_t> ready_strands_;
  std::vector<bool> taken_;  // in ready_strands_ or on a thread
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace comicfetch::books
