// Which chapters to fetch: one release per chapter number, in reading order.
#pragma once

#include <string>
#include <vector>

#include "service/model.hpp"

namespace comicfetch::plan {

struct planned_chapter {
  service::chapter chapter;
  std::string folder;  // unique within the title
};

struct skipped_chapter {
  service::chapter chapter;
  std::string reason;
};

struct album_plan {
  std::vector<planned_chapter> chapters;  // reading order
  std::vector<skipped_chapter> skipped;   // reading order
};

// For each chapter number (oneshots by title): the release in the most preferred language that has
// a downloadable one; among those, the one from a group that made the previous chosen chapter, then
// the group with the most chapters in that language, then the earliest published. Chapters that
// only link elsewhere, are unavailable or have no pages are skipped, with the reason, when no
// language has a downloadable release of them.
album_plan make_plan(const std::vector<service::chapter>& feed,
                     const std::vector<std::string>& languages);

}  // namespace comicfetch::plan
