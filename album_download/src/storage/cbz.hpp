// One chapter as one .cbz: a zip of its pages, stored (not deflated), in reading order, with
// ComicInfo.xml as the last entry.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "storage/chapter_identity.hpp"
#include "storage/comic_info.hpp"

namespace comicfetch::storage {

// Packs the pages (and ComicInfo.xml) found in `folder` into `target`, with the chapter's identity
// as the archive comment, under a temporary name that is synced and renamed over `target` only
// once the archive is whole.
void pack_cbz(const std::filesystem::path& folder, const std::vector<page_entry>& pages,
              const std::filesystem::path& target, const chapter_identity& identity);

// The chapter a complete archive holds: a readable zip with at least one page and a ComicInfo.xml
// (an archive only takes its name once whole, so this is what "complete" means), known by its
// comment, or for archives of older runs by the chapter link in its ComicInfo.xml. nullopt when it
// is not complete or does not say.
std::optional<chapter_identity> complete_cbz_identity(const std::filesystem::path& path);

}  // namespace comicfetch::storage
