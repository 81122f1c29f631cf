// One chapter as one .cbz: a zip of its pages, stored (not deflated), in reading order, with
// ComicInfo.xml as the last entry.
#pragma once

#include <filesystem>
#include <vector>

#include "storage/comic_info.hpp"

namespace comicfetch::storage {

// Packs the pages (and ComicInfo.xml) found in `folder` into `target`, under a temporary name that
// is renamed over `target` only once the archive is whole.
void pack_cbz(const std::filesystem::path& folder, const std::vector<page_entry>& pages,
              const std::filesystem::path& target);

// Whether `path` is a readable zip with at least one page and a ComicInfo.xml: the archive is
// only ever given its name once complete, so this is what "complete" means in cbz mode.
bool is_complete_cbz(const std::filesystem::path& path);

}  // namespace comicfetch::storage
