// Makes a chapter complete on disk, durably: what marks it complete (its manifest, or its archive's
// name) appears only once every page and that mark itself are on stable storage.
#pragma once

#include <filesystem>
#include <string>

#include "storage/chapter_identity.hpp"
#include "storage/manifest.hpp"

namespace comicfetch::storage {

struct chapter_commit {
  std::filesystem::path folder;   // where its pages were received
  std::filesystem::path archive;  // in cbz mode, the archive it becomes; empty for a folder
  manifest contents;
  std::string comic_info;  // ComicInfo.xml
};

// Folder: ComicInfo.xml written, every page and it synced, the folder synced, then the manifest
// written, synced and renamed into place and the folder synced again. Archive: the pages packed
// with ComicInfo.xml, the archive synced and renamed, the title folder synced, the pages' folder
// removed. Throws error(storage).
void commit_chapter(const chapter_commit& chapter);

}  // namespace comicfetch::storage
