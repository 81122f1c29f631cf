// The page pipeline: at-home calls for upcoming chapters overlap page transfers, every page is
// checked before it takes its name, and a chapter is marked complete, durably and off the loop,
// only when all of it is in.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "comicfetch/comicfetch.hpp"
#include "download/chapter_jobs.hpp"
#include "download/look_ahead.hpp"
#include "download/page_judge.hpp"
#include "download/page_list.hpp"
#include "http/engine.hpp"
#include "plan/plan.hpp"
#include "service/client.hpp"

namespace comicfetch::download {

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
  // A page list asked before the plan (nullptr: none): its chapter's first call, if it is fetched.
  early_page_list* early = nullptr;
};

// Throws error(network) when the service refuses us or the network is gone for longer than a
// retry cycle, error(storage) when the disk fails, error(interrupted) when a stop is asked; what
// was saved by then stays, and `outcome` says so whichever way the run ends.
void run_pipeline(http::engine& engine, service::client& client, const pipeline_input& input,
                  pipeline_outcome& outcome);

}  // namespace comicfetch::download
