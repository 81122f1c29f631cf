// Keeps calls under a count in every sliding window, so the service never has to refuse us.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace comicfetch::http {

using clock = std::chrono::steady_clock;

// The service counts a call when it arrives, which we cannot see: somewhere between our start and
// the answer. So a call in flight counts as arriving "now", and a finished one as arriving when
// its answer came; whatever the latency, the service's count never exceeds ours.
class rate_limiter {
 public:
  // `rate` calls per `per`; e.g. (5, 1 s) or (40, 60 s). Fractional rates stretch the window.
  rate_limiter(double rate, clock::duration per);

  // Earliest moment the next call may go (a guess to check again while calls are in flight).
  clock::time_point next_allowed(clock::time_point now);
  // Records a call starting now; returns its ticket for done().
  std::uint64_t start(clock::time_point now);
  // The call with this ticket has its answer (or failed) at `now`.
  void done(std::uint64_t ticket, clock::time_point now);

 private:
  struct call {
    std::uint64_t ticket;
    clock::time_point at;
    bool finished;
  };
  void prune(clock::time_point now);

  std::size_t count_;
  clock::duration window_;
  std::deque<call> recent_;
  std::uint64_t next_ticket_ = 1;
};

}  // namespace comicfetch::http
