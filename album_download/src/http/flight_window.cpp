#include "http/flight_window.hpp"

#include <algorithm>
#include <cmath>

namespace comicfetch::http {

void flight_window::finished(clock::time_point now, clock::time_point started,
                             std::uint64_t delivered_then, std::uint64_t bytes,
                             std::chrono::microseconds first_byte) {
  ++page_count_;
  page_bytes_ += bytes;
  if (first_byte.count() > 0) round_trip_ = std::min(round_trip_, first_byte);
  // What every page brought while this one was in flight, over its time: the line's rate then.
  const std::chrono::duration<double> span = now - started;
  if (span.count() > 0 && delivered_ >= delivered_then) {
    const double rate = static_cast<double>(delivered_ - delivered_then) / span.count();
    while (!rates_.empty() && rates_.back().bytes_per_second <= rate) rates_.pop_back();
    rates_.push_back({now, rate});
  }
  while (!rates_.empty() && now - rates_.front().at > rate_sample_span) rates_.pop_front();
}

std::size_t flight_window::pages(std::size_t least, std::size_t most) const {
  most = std::max(least, most);
  if (rates_.empty() || page_count_ == 0 || page_bytes_ == 0 ||
      round_trip_ == std::chrono::microseconds::max()) {
    return least;
  }
  const double product =
      rates_.front().bytes_per_second * std::chrono::duration<double>(round_trip_).count();
  const double mean_page = static_cast<double>(page_bytes_) / static_cast<double>(page_count_);
  const double wanted = std::ceil(window_gain * product / mean_page);
  return static_cast<std::size_t>(
      std::clamp(wanted, static_cast<double>(least), static_cast<double>(most)));
}

}  // namespace comicfetch::http
