#include "http/rate_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace comicfetch::http {

namespace {
// A little slack for clocks that tick differently on the two sides.
constexpr double window_margin = 1.01;
// How soon to look again when only calls still waiting for their answer fill the window.
constexpr auto recheck_while_in_flight = std::chrono::milliseconds(20);
}  // namespace

window_rule::window_rule(double rate, clock::duration per)
    : count(std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(rate)))) {
  const double seconds = std::chrono::duration<double>(per).count() * static_cast<double>(count) /
                         rate * window_margin;
  length = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
}

bool window_rule::holds_place(const call_mark& call, clock::time_point now) const {
  return !call.finished || call.at + length > now;
}

clock::time_point window_rule::next_allowed(std::span<const call_mark> calls,
                                            clock::time_point now) const {
  std::size_t taken = 0;
  std::size_t finished = 0;
  std::vector<std::pair<clock::time_point, std::size_t>> frees;  // when finished calls leave
  frees.reserve(calls.size());
  for (const auto& c : calls) {
    if (!holds_place(c, now)) continue;
    taken += c.calls;
    if (!c.finished) continue;
    frees.emplace_back(c.at + length, c.calls);
    finished += c.calls;
  }
  if (taken < count) return now;
  // One place must free up, or more when several processes together went over; calls in flight
  // hold theirs until their answer comes.
  const std::size_t needed = taken - count + 1;
  if (finished < needed) return now + recheck_while_in_flight;
  std::sort(frees.begin(), frees.end());
  std::size_t freed = 0;
  for (const auto& [at, leaving] : frees) {
    freed += leaving;
    if (freed >= needed) return at;
  }
  return frees.back().first;  // not reached: `finished` counts every call in `frees`
}

}  // namespace comicfetch::http
