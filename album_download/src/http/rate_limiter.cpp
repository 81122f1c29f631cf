#include "http/rate_limiter.hpp"

#include <algorithm>
#include <cmath>

namespace comicfetch::http {

namespace {
// The service counts arrivals, we count departures: latency jitter can bring two of our calls
// closer together on its side. A small margin keeps us under its count anyway.
constexpr double window_margin = 1.02;
constexpr auto jitter_allowance = std::chrono::milliseconds(10);
}  // namespace

rate_limiter::rate_limiter(double rate, clock::duration per)
    : count_(std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(rate)))) {
  const double seconds = std::chrono::duration<double>(per).count() * static_cast<double>(count_) /
                         rate * window_margin;
  window_ = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds)) +
            jitter_allowance;
}

clock::time_point rate_limiter::next_allowed(clock::time_point now) const {
  if (recent_.size() < count_) return now;
  return std::max(now, recent_.front() + window_);
}

void rate_limiter::record(clock::time_point now) {
  while (!recent_.empty() && recent_.front() + window_ <= now) recent_.pop_front();
  recent_.push_back(now);
  while (recent_.size() > count_) recent_.pop_front();
}

}  // namespace comicfetch::http
