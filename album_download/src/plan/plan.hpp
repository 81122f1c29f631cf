// Which chapters to fetch: one release per chapter number, in reading order.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "comicfetch/comicfetch.hpp"
#include "plan/ranges.hpp"
#include "service/model.hpp"
#include "storage/chapter_places.hpp"

namespace comicfetch::plan {

using planned_chapter = storage::named_chapter;
using storage::info_of;

// Why a chapter is not fetched at all.
enum class skip_cause {
  external,     // only on another site
  unavailable,  // marked unavailable by the service
  no_pages,     // listed with no pages
  excluded,     // every release is by an excluded group or uploader
  filtered,     // outside the chapter or volume ranges, or a oneshot left out
};
std::string_view to_string(skip_cause cause);

struct skipped_chapter {
  service::chapter chapter;
  std::string reason;
  skip_cause cause = skip_cause::no_pages;
};

// The rule of the release choice that decided a chapter's release (see make_plan), in the order
// they are applied.
enum class release_rule {
  only_release,      // the one downloadable release in the wanted languages
  language,          // the only one in the most preferred language that has a downloadable one
  complete_on_disk,  // already complete on disk
  preferred_group,   // by the most preferred group of download.groups
  previous_group,    // by a group that made the chapter before
  most_chapters,     // by the group with the most chapters in that language
  earliest,          // published first
  lowest_id,         // a tie on everything else: the lowest id, so the choice stays put
  all_releases,      // one more release of the chapter kept with download.all_releases
};
std::string_view to_string(release_rule rule);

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
  std::map<std::string, release_rule> chosen_by;  // chapter id -> the rule that chose it
  // Chapters and skipped ones together in reading order: (skipped?, index into its list).
  std::vector<std::pair<bool, std::size_t>> reading_order;
};

// One chapter number (or oneshot) as decided without the disk.
struct chapter_releases {
  std::vector<service::chapter> candidates;  // downloadable, one language, in feed order
  bool other_languages = false;  // downloadable releases in less preferred languages too
};

// What the feed offers once languages, exclusions and ranges are applied: everything the plan
// decides that does not depend on what is on disk. The disk changes which release is chosen,
// never whether one exists, so an empty `chapters` means nothing to download.
struct release_choices {
  std::vector<chapter_releases> chapters;  // reading order
  std::vector<skipped_chapter> skipped;
  std::vector<std::pair<bool, std::size_t>> reading_order;  // as in album_plan
  std::vector<std::string> unmatched;
  std::map<std::pair<std::string, std::string>, int> group_size;  // (language, group id) -> count
  release_rules rules;
};

release_choices gather_releases(const std::vector<service::chapter>& feed,
                                const std::vector<std::string>& languages,
                                const release_rules& rules = {}, const chapter_filter& filter = {});

// The release of each chapter, with what is on disk, and the names.
album_plan choose_releases(const release_choices& choices, const on_disk& existing = {});

// Releases outside the filter are dropped first, then those by an excluded group or uploader; a
// chapter left with none is skipped, with the reason (filtered or excluded).
// For each chapter number (oneshots by title): the release in the most preferred language that has
// a downloadable one; among those, one already complete on disk, then the one from the most
// preferred group of rules.groups, then the one from a group that made the previous chosen chapter,
// then the group with the most chapters in that language, then the earliest published. Chapters
// that only link elsewhere, are unavailable or have no pages are skipped, with the reason, when no
// language has a downloadable release of them. Names: a chapter keeps the name it has on disk; a
// new one takes its plain name when free, else one told apart by its id, never a name in use. With
// rules.all_releases every downloadable release in that language is kept, best first, each named
// with its groups ("Ch. 0001 - Title [Group]").
// make_plan is gather_releases then choose_releases.
album_plan make_plan(const std::vector<service::chapter>& feed,
                     const std::vector<std::string>& languages, const on_disk& existing = {},
                     const release_rules& rules = {}, const chapter_filter& filter = {});

}  // namespace comicfetch::plan
