// The flight window: pages kept in flight on connections that multiplex, from the rate and round
// trip the pages themselves show.
#include <gtest/gtest.h>

#include "http/flight_window.hpp"

namespace {

using comicfetch::http::clock;
using comicfetch::http::flight_window;
using namespace std::chrono_literals;

constexpr std::uint64_t page_size = 50'000;
constexpr std::size_t least = 8;
constexpr std::size_t most = 160;

// `pages` pages of page_size start together at `at` and all end `lasting` later; the first byte
// of each came `first_byte` after its request.
clock::time_point round_of(flight_window& window, clock::time_point at, std::size_t pages,
                           clock::duration lasting, std::chrono::microseconds first_byte) {
  const auto then = window.delivered();
  window.received(pages * page_size);
  for (std::size_t i = 0; i < pages; ++i) {
    window.finished(at + lasting, at, then, page_size, first_byte);
  }
  return at + lasting;
}

TEST(flight_window, fills_the_line_and_no_more) {
  const auto start = clock::now();
  {
    SCOPED_TRACE("nothing measured yet");
    const flight_window window;
    EXPECT_EQ(window.pages(least, most), least);
  }
  {
    // Pages that wait only for the round trip (the line has room): the window doubles each
    // round trip, up to the most it may hold.
    flight_window window;
    auto at = round_of(window, start, least, 80ms, 80ms);
    EXPECT_EQ(window.pages(least, most), 2 * least);
    at = round_of(window, at, 2 * least, 80ms, 80ms);
    EXPECT_EQ(window.pages(least, most), 4 * least);
    for (int i = 0; i < 5; ++i) at = round_of(window, at, window.pages(least, most), 80ms, 80ms);
    EXPECT_EQ(window.pages(least, most), most);
  }
  {
    // A line of 12.5 MB/s (100 Mbit/s) and 80 ms: 1 MB in flight fills it, twice that is kept,
    // 40 pages of 50 KB, however long the queue that builds makes later first bytes wait.
    flight_window window;
    auto at = round_of(window, start, 20, 80ms, 80ms);
    for (int i = 0; i < 10; ++i) at = round_of(window, at, 40, 160ms, 160ms);
    EXPECT_EQ(window.pages(least, most), 40u);
  }
  {
    // Loopback: a round trip of a fraction of a millisecond is filled by the least already.
    flight_window window;
    round_of(window, start, least, 2ms, 200us);
    EXPECT_EQ(window.pages(least, most), least);
  }
}

TEST(flight_window, follows_a_line_that_slows_down) {
  flight_window window;
  auto at = clock::now();
  for (int i = 0; i < 5; ++i) at = round_of(window, at, 40, 160ms, 80ms);  // 12.5 MB/s
  EXPECT_EQ(window.pages(least, most), 40u);
  // The line drops to a quarter: once the faster samples are older than the span they go.
  const auto slow_until = at + comicfetch::http::rate_sample_span + 1s;
  while (at < slow_until) at = round_of(window, at, 10, 160ms, 80ms);
  EXPECT_EQ(window.pages(least, most), 10u);
}

}  // namespace
