// The places a chapter's pages live in, one per format, and moving a chapter between them when the
// format changes between runs: its pages follow it, so none is fetched twice or kept twice.
#pragma once

#include <filesystem>
#include <string>

#include "comicfetch/comicfetch.hpp"
#include "service/model.hpp"
#include "storage/chapter_identity.hpp"

namespace comicfetch::storage {

// A chapter of the feed and the name it has in the title folder (unique within the title).
struct named_chapter {
  service::chapter chapter;
  std::string folder;
};

// Where this run receives a chapter's pages (`folder` is its name in the title folder): out of
// sight until an archive or book is made of them, in view for folders.
std::filesystem::path receiving_folder(const option& settings,
                                       const std::filesystem::path& title_folder,
                                       const std::string& folder);

// Whether a chapter's pages are synced where they are received. Folders in view are what the
// person reads, so yes; staged pages become an archive and kept chapters become books, each synced
// itself, so syncing their pages too would write every byte to the disk twice over. A kept
// chapter's manifest says its pages were not synced, and a later run checks them before using it.
bool pages_synced_where_received(const option& settings);

// What the downloader's hooks are told of a chapter.
chapter_info info_of(const named_chapter& named);

// Where the index saw a folder of the chapter's pages: in the title folder, its staging folder or
// its kept chapters folder. Empty for an archive, which is no folder of pages.
std::filesystem::path folder_of_place(const std::filesystem::path& title,
                                      const chapter_on_disk& where);

// Whether the folder holds the chapter complete: a manifest of it with every page.
bool holds_complete(const std::filesystem::path& folder, const std::string& chapter_id);

// A complete chapter to be kept, as a folder, for books made from it.
struct chapter_to_keep {
  const service::manga& manga;
  const service::chapter& chapter;
  std::string name;     // its folder's name (its archive's without ".cbz")
  std::string quality;  // the chosen one, for an archive of an older run that does not say
  int series_count = 0;
  std::string web;  // link to the chapter on the site, for its ComicInfo.xml
};

// Makes `<title>/.chapters/<name>` the chapter's complete folder without a download, when it is
// complete there or anywhere else in the title folder: a complete folder (shown, or in staging) is
// moved, a complete one-chapter archive unpacked and its pages committed as in folder mode. The
// archive stays, readable, until the book maker removes it once a book holding the chapter is
// published. Returns false, touching nothing, when the chapter is complete nowhere. Throws
// error(storage).
bool keep_complete_chapter(const std::filesystem::path& title, const chapter_to_keep& chapter);

// Pages of an unfinished chapter that a run in another format received (in the title folder, its
// staging folder or its kept chapters folder) move to `to`, where this run receives them, so the
// download keeps those that pass its checks: only from a folder whose chapter marker names exactly
// this chapter and quality, and only when `to` holds nothing yet (missing or empty). Returns
// whether pages moved. Throws error(storage).
bool move_unfinished_chapter(const std::filesystem::path& title, const album_index& index,
                             const chapter_identity& wanted, const std::filesystem::path& to);

}  // namespace comicfetch::storage
