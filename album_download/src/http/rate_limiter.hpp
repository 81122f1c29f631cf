// Keeps calls under a count in every sliding window, so the service never has to refuse us.
#pragma once

#include <chrono>
#include <deque>

namespace comicfetch::http {

using clock = std::chrono::steady_clock;

class rate_limiter {
 public:
  // `rate` calls per `per`; e.g. (5, 1 s) or (40, 60 s). Fractional rates stretch the window.
  rate_limiter(double rate, clock::duration per);

  // Earliest moment the next call may go.
  clock::time_point next_allowed(clock::time_point now) const;
  // Records a call made at `now` (call only when next_allowed(now) <= now).
  void record(clock::time_point now);

 private:
  std::size_t count_;
  clock::duration window_;
  std::deque<clock::time_point> recent_;
};

}  // namespace comicfetch::http
