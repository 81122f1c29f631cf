// How many page transfers to keep in flight on a connection that multiplexes (HTTP/2): enough
// page bytes asked for to fill the line's bandwidth-delay product, both measured from the page
// transfers themselves. A count of transfers fixed in advance holds only a few small pages on a
// long line, and each page then costs a round trip of idle line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "http/rate_limiter.hpp"

namespace comicfetch::http {

// Bytes in flight as a multiple of the measured bandwidth-delay product: one product fills the
// line, the second keeps it full and lets the estimate grow (a window that only matched the rate
// it measured could never find the room the line has).
inline constexpr double window_gain = 2.0;
// Rate samples older than this are forgotten: many round trips of any real line, yet short enough
// to follow a line whose speed drops.
inline constexpr std::chrono::seconds rate_sample_span{10};

class flight_window {
 public:
  // Body bytes of pages, as they arrive.
  void received(std::uint64_t bytes) { delivered_ += bytes; }
  // Page bytes received so far: a page transfer notes it as it starts.
  std::uint64_t delivered() const { return delivered_; }

  // A page finished at `now`: it started at `started`, when delivered() was `delivered_then`; it
  // brought `bytes`, and its first byte came `first_byte` after its request went out.
  void finished(clock::time_point now, clock::time_point started, std::uint64_t delivered_then,
                std::uint64_t bytes, std::chrono::microseconds first_byte);

  // Page transfers to keep in flight now, from `least` (before anything is measured) to `most`.
  std::size_t pages(std::size_t least, std::size_t most) const;

 private:
  struct rate_sample {
    clock::time_point at;
    double bytes_per_second;
  };
  std::uint64_t delivered_ = 0;
  // Newest last; only samples that may still be the largest are kept.
  std::deque<rate_sample> rates_;
  // The shortest wait for a first byte seen in the run: the line's own round trip (later ones
  // may wait behind the queue a full window builds, and would make the window feed itself).
  std::chrono::microseconds round_trip_ = std::chrono::microseconds::max();
  std::uint64_t page_bytes_ = 0;
  std::uint64_t page_count_ = 0;
};

}  // namespace comicfetch::http
