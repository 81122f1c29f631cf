// Keeps calls under a count in every sliding window, so the service never has to refuse us.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

namespace comicfetch::http {

using clock = std::chrono::steady_clock;

// The service counts a call when it arrives, which we cannot see: somewhere between our start and
// the answer. So a call in flight counts as arriving "now", and a finished one as arriving when
// its answer came; whatever the latency, the service's count never exceeds ours.
struct call_mark {
  clock::time_point at;  // its start while in flight, its answer once finished
  bool finished = false;
  std::uint32_t calls = 1;  // finished calls answered by `at` may be kept as one mark
};

// `rate` calls per `per`; e.g. (5, 1 s) or (40, 60 s). Fractional rates stretch the window.
struct window_rule {
  window_rule(double rate, clock::duration per);
  std::size_t count;
  clock::duration length;

  // Whether the call still takes a place in the window at `now`.
  bool holds_place(const call_mark& call, clock::time_point now) const;
  // Earliest moment the next call may go, given the calls made so far (a guess to check again
  // while calls are in flight).
  clock::time_point next_allowed(std::span<const call_mark> calls, clock::time_point now) const;
};

}  // namespace comicfetch::http
