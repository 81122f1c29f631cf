// Which chapters to fetch: one release per chapter number, in reading order.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "comicfetch/comicfetch.hpp"
#include "service/model.hpp"
#include "storage/chapter_places.hpp"

namespace comicfetch::plan {

using planned_chapter = storage::named_chapter;
using storage::info_of;

struct skipped_chapter {
  service::chapter chapter;
  std::string reason;
};

// What the title folder already holds, as the plan needs it.
struct on_disk {
  std::map<std::string, std::string> names;  // chapter id -> the name it was given on disk
  std::set<std::string> complete;            // ids complete on disk in the chosen quality
  std::set<std::string> taken;               // storage::name_key of every name in use
};

// Which releases a person wants, from the option file.
struct release_rules {
  std::vector<std::string> groups;             // names or ids, most preferred first
  std::vector<std::string> exclude_groups;     // names or ids
  std::vector<std::string> exclude_uploaders;  // user ids
  bool all_releases = false;
};

struct album_plan {
  std::vector<planned_chapter> chapters;  // reading order
  std::vector<skipped_chapter> skipped;   // reading order
  std::vector<std::string> unmatched;     // rule entries that matched no release, for warnings
};

// Releases by an excluded group or uploader are dropped first; a chapter left with none is skipped,
// with the reason.
// For each chapter number (oneshots by title): the release in the most preferred language that has
// a downloadable one; among those, one already complete on disk, then the one from the most
// preferred group of rules.groups, then the one from a group that made the previous chosen chapter,
// then the group with the most chapters in that language, then the earliest published. Chapters
// that only link elsewhere, are unavailable or have no pages are skipped, with the reason, when no
// language has a downloadable release of them. Names: a chapter keeps the name it has on disk; a
// new one takes its plain name when free, else one told apart by its id, never a name in use. With
// rules.all_releases every downloadable release in that language is kept, best first, each named
// with its groups ("Ch. 0001 - Title [Group]").
album_plan make_plan(const std::vector<service::chapter>& feed,
                     const std::vector<std::string>& languages, const on_disk& existing = {},
                     const release_rules& rules = {});

}  // namespace comicfetch::plan
