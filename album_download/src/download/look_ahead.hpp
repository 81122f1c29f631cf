// The look-ahead: how many pages are lined up before the next chapter's page list is asked for,
// measured in time at the rate pages are being saved.
#pragma once

#include <chrono>

#include "http/engine.hpp"

namespace comicfetch::download {

// Pages lined up before the next chapter's page list is asked for, never fewer than this per
// page in flight: a slow start or a short chapter still keeps every place on the wire busy.
inline constexpr int least_pages_ahead_per_place = 4;
// An at-home answer can come late; the pages lined up cover this many of its round trips.
inline constexpr double round_trips_covered = 2.0;
// A bound on what waits in memory, whatever the link's speed: each page lined up holds its state
// (its name and record, about a hundred bytes) and waits in the pipeline's line, not in the loop.
inline constexpr int most_pages_ahead = 2000;

// The look-ahead, measured in time: enough pages to keep the wire busy while the next chapter's
// page list is on its way, at the rate pages are being saved. `places`: the pages the loop
// keeps in flight (http::engine::page_places).
int pages_ahead(int places, double pages_per_second, std::chrono::milliseconds at_home_round_trip);

// How fast pages are saved, over the last second or so: how long the pages lined up will last.
class page_meter {
 public:
  void saved(http::clock::time_point now);
  double per_second() const { return rate_; }

  // Long enough to average over many pages, short enough to follow a link that changes speed.
  static constexpr std::chrono::seconds measured_span{1};

 private:
  http::clock::time_point since_{};
  int count_ = 0;
  double rate_ = 0;
};

}  // namespace comicfetch::download
