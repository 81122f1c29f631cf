// One chapter as one .cbz: a zip of its pages, stored (not deflated), in reading order, with
// ComicInfo.xml as the last entry.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "storage/chapter_identity.hpp"
#include "storage/comic_info.hpp"
#include "storage/files.hpp"

namespace comicfetch::storage {

// Packs the pages (and ComicInfo.xml) found in `folder` into `target`, with the chapter's identity
// as the archive comment, under a temporary name that is synced and renamed over `target` only
// once the archive is whole.
void pack_cbz(const std::filesystem::path& folder, const std::vector<page_entry>& pages,
              const std::filesystem::path& target, const chapter_identity& identity);

// Several chapters as one archive: each chapter's pages in reading order, named
// "<chapter>-<page>.<ext>" (both zero-padded) so a plain listing is the reading order, then
// `comic_info` as ComicInfo.xml, with `comment` as the archive comment; temporary name, synced,
// renamed, as pack_cbz.
struct cbz_chapter {
  std::filesystem::path folder;
  std::vector<page_entry> pages;
};
// Given up, as error(interrupted), once `stopping` says the run is stopping.
void pack_cbz_book(const std::vector<cbz_chapter>& chapters, const std::string& comic_info,
                   const std::string& comment, const std::filesystem::path& target,
                   const stop_check& stopping = {});

// The pages of a one-chapter archive written into `folder` (not synced: the caller commits them),
// in reading order, with their sizes and digests. Throws error(storage).
std::vector<page_entry> unpack_cbz_pages(const std::filesystem::path& archive_path,
                                         const std::filesystem::path& folder);

// The chapter a complete archive holds: a readable zip with at least one page and a ComicInfo.xml
// (an archive only takes its name once whole, so this is what "complete" means), known by its
// comment, or for archives of older runs by the chapter link in its ComicInfo.xml. nullopt when it
// is not complete or does not say.
std::optional<chapter_identity> complete_cbz_identity(const std::filesystem::path& path);

}  // namespace comicfetch::storage
