// Keeps calls under a count in every sliding window, so the service never has to refuse us.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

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

// One window kept in memory, for one process.
class rate_limiter {
 public:
  rate_limiter(double rate, clock::duration per) : rule_(rate, per) {}

  clock::time_point next_allowed(clock::time_point now);
  // Records a call starting now; returns its ticket for done().
  std::uint64_t start(clock::time_point now);
  // The call with this ticket has its answer (or failed) at `now`.
  void done(std::uint64_t ticket, clock::time_point now);

 private:
  window_rule rule_;
  std::vector<call_mark> recent_;
  std::vector<std::uint64_t> tickets_;  // beside recent_, one for one
  std::uint64_t next_ticket_ = 1;
};

}  // namespace comicfetch::http
