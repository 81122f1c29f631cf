// The book threads: each book's work in the order handed over and never two of its tasks at once,
// whatever the other books' work does, and all of it done by stop.
#include "books/book_strands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace {

TEST(book_strands, run_each_strands_work_in_order_one_task_at_a_time) {
  constexpr std::size_t strands = 5, tasks_each = 400, threads = 4;
  std::vector<std::vector<std::size_t>> ran(strands);
  std::vector<std::atomic<int>> running(strands);
  std::atomic<bool> overlapped{false};
  {
    comicfetch::books::book_strands pool{strands, threads};
    // Interleaved, as chapters of several books come in.
    for (std::size_t k = 0; k < tasks_each; ++k) {
      for (std::size_t s = 0; s < strands; ++s) {
        pool.submit(s, [&, s, k] {
          if (running[s].fetch_add(1) != 0) overlapped = true;
          ran[s].push_back(k);  // unguarded: only ever touched by one task of strand s at a time
          running[s].fetch_sub(1);
        });
      }
    }
    pool.stop();
  }
  EXPECT_FALSE(overlapped);
  for (std::size_t s = 0; s < strands; ++s) {
    ASSERT_EQ(ran[s].size(), tasks_each) << "strand " << s;
    for (std::size_t k = 0; k < tasks_each; ++k) ASSERT_EQ(ran[s][k], k) << "strand " << s;
  }
}

}  // namespace
