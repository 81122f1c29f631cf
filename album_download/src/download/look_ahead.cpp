#include "download/look_ahead.hpp"

#include <algorithm>
#include <cmath>

namespace comicfetch::download {

int pages_ahead(int places, double pages_per_second, std::chrono::milliseconds at_home_round_trip) {
  const double covering = pages_per_second *
                          std::chrono::duration<double>(at_home_round_trip).count() *
                          round_trips_covered;
  const int floor = least_pages_ahead_per_place * places;
  return static_cast<int>(std::clamp(std::ceil(covering), static_cast<double>(floor),
                                     static_cast<double>(most_pages_ahead)));
}

void page_meter::saved(http::clock::time_point now) {
  if (count_ == 0) since_ = now;
  ++count_;
  const std::chrono::duration<double> span = now - since_;
  if (span >= measured_span) {
    rate_ = count_ / span.count();
    count_ = 0;
  }
}

}  // namespace comicfetch::download
