#include "http/rate_limiter.hpp"

#include <algorithm>
#include <cmath>

namespace comicfetch::http {

namespace {
// A little slack for clocks that tick differently on the two sides.
constexpr double window_margin = 1.01;
constexpr auto recheck_while_in_flight = std::chrono::milliseconds(20);
}  // namespace

rate_limiter::rate_limiter(double rate, clock::duration per)
    : count_(std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(rate)))) {
  const double seconds = std::chrono::duration<double>(per).count() * static_cast<double>(count_) /
                         rate * window_margin;
  window_ = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
}

void rate_limiter::prune(clock::time_point now) {
  std::erase_if(recent_, [&](const call& c) { return c.finished && c.at + window_ <= now; });
}

clock::time_point rate_limiter::next_allowed(clock::time_point now) {
  prune(now);
  if (recent_.size() < count_) return now;
  // The window frees up when the earliest finished call leaves it; calls in flight hold theirs.
  clock::time_point earliest = clock::time_point::max();
  for (const auto& c : recent_) {
    if (c.finished) earliest = std::min(earliest, c.at + window_);
  }
  return earliest == clock::time_point::max() ? now + recheck_while_in_flight : earliest;
}

std::uint64_t rate_limiter::start(clock::time_point now) {
  recent_.push_back({next_ticket_, now, false});
  return next_ticket_++;
}

void rate_limiter::done(std::uint64_t ticket, clock::time_point now) {
  for (auto& c : recent_) {
    if (c.ticket == ticket) {
      c.at = now;
      c.finished = true;
    }
  }
}

}  // namespace comicfetch::http
