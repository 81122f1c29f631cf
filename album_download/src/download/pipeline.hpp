// The page pipeline: at-home calls for upcoming chapters overlap page transfers, every page is
// checked before it takes its name, and a chapter is marked complete, durably and off the loop,
// only when all of it is in.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "comicfetch/comicfetch.hpp"
#include "http/engine.hpp"
#include "plan/plan.hpp"
#include "service/client.hpp"

namespace comicfetch::download {

// Larger than any real page; a body past this is refused.
inline constexpr std::size_t max_page_size = 64 * 1024 * 1024;
// A baseUrl is good for about 15 minutes; ask again a little before.
inline constexpr auto base_url_lifetime = std::chrono::minutes(14);

struct pipeline_input {
  const option& settings;
  const service::manga& manga;
  std::filesystem::path title_folder;
  std::vector<plan::planned_chapter> chapters;  // not yet complete on disk, reading order
  int series_count = 0;                         // chapters in the series, for ComicInfo
  downloader& hooks;
  // Told on the loop when a chapter is complete and durable, so books can be made meanwhile.
  std::function<void(const plan::planned_chapter&)> chapter_committed = {};
};

struct pipeline_outcome {
  int chapters_saved = 0;
  int pages_saved = 0;
  std::uint64_t bytes_saved = 0;
  std::vector<failed_chapter> failed;
};

// Pages lined up before the next chapter's page list is asked for, never fewer than this per
// connection: a slow start or a short chapter still keeps every connection busy.
inline constexpr int least_pages_ahead_per_connection = 4;
// An at-home answer can come late; the pages lined up cover this many of its round trips.
inline constexpr double round_trips_covered = 2.0;
// A bound on what waits in memory (a few hundred bytes a page), whatever the link's speed.
inline constexpr int most_pages_ahead = 2000;

// The look-ahead, measured in time: enough pages to keep the wire busy while the next chapter's
// page list is on its way, at the rate pages are being saved.
int pages_ahead(int connections, double pages_per_second,
                std::chrono::milliseconds at_home_round_trip);

// Throws error(network) when the service refuses us or the network is gone for longer than a
// retry cycle, error(storage) when the disk fails; what was saved by then stays.
pipeline_outcome run_pipeline(http::engine& engine, service::client& client,
                              const pipeline_input& input);

}  // namespace comicfetch::download
