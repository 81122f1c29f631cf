// How many pages are lined up before the next chapter's page list is asked for.
#include <gtest/gtest.h>

#include <chrono>

#include "download/pipeline.hpp"

using comicfetch::download::pages_ahead;
using std::chrono::milliseconds;

TEST(look_ahead, covers_an_at_home_round_trip_at_the_current_page_rate) {
  struct row {
    int places;  // pages in flight
    double pages_per_second;
    milliseconds round_trip;
    int expected;
  };
  const row rows[] = {
      {8, 0, milliseconds(0), 32},         // nothing measured yet: a few pages per place
      {8, 500, milliseconds(2), 32},       // loopback: the floor covers the round trip many times
      {8, 400, milliseconds(200), 160},    // a fast far link: twice 80 pages in flight a trip
      {2, 40, milliseconds(80), 8},        // a slow link: still every place busy
      {8, 5000, milliseconds(900), 2000},  // never more than memory allows
  };
  for (const auto& r : rows) {
    EXPECT_EQ(pages_ahead(r.places, r.pages_per_second, r.round_trip), r.expected)
        << r.places << " places, " << r.pages_per_second << " pages/s, " << r.round_trip.count()
        << " ms";
  }
}

// The page rate is measured over a span of at least a second, and a slower stretch replaces a
// faster one; nothing is known before the first span ends.
TEST(look_ahead, the_page_rate_follows_the_last_full_second) {
  using comicfetch::download::page_meter;
  const auto t0 = comicfetch::http::clock::time_point{} + std::chrono::hours(1);
  page_meter meter;
  for (int i = 0; i < 50; ++i) meter.saved(t0 + milliseconds(10 * i));
  EXPECT_EQ(meter.per_second(), 0);  // 490 ms measured: not yet a span
  meter.saved(t0 + milliseconds(1000));
  EXPECT_DOUBLE_EQ(meter.per_second(), 51.0);
  meter.saved(t0 + milliseconds(1500));
  meter.saved(t0 + milliseconds(2500));
  EXPECT_DOUBLE_EQ(meter.per_second(), 2.0);
}
