// A chapter's manifest: written last, it is what marks the chapter complete on disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "service/model.hpp"
#include "storage/comic_info.hpp"

namespace comicfetch::storage {

inline constexpr const char* manifest_name = "manifest.json";
inline constexpr const char* comic_info_name = "ComicInfo.xml";

struct manifest {
  std::string manga_id;
  service::chapter chapter;
  std::string quality;
  std::vector<page_entry> pages;
  // False where the pages (and ComicInfo.xml) were committed without a sync: a chapter kept only as
  // the source of books, which are synced themselves. Such a chapter is checked against the
  // digests here before a later run counts it complete.
  bool pages_synced = true;
  std::string comic_info_sha256 = {};  // ComicInfo.xml's digest, for that check; empty when synced
};

std::string manifest_json(const manifest& m);

// The manifest in `folder` when it is there and readable; nullopt otherwise.
std::optional<manifest> read_manifest(const std::filesystem::path& folder);

// The same, when every page it lists is also present with its size; nullopt otherwise (the
// chapter then counts as not complete).
std::optional<manifest> read_complete_manifest(const std::filesystem::path& folder);

}  // namespace comicfetch::storage
