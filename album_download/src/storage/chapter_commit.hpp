// Makes a chapter complete on disk, durably: what marks it complete (its manifest, or its archive's
// name) appears only once every page and that mark itself are on stable storage, or, for a chapter
// kept only to make books of, once the mark holds what a later run checks the pages against.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storage/chapter_identity.hpp"
#include "storage/files.hpp"
#include "storage/manifest.hpp"

namespace comicfetch::storage {

struct chapter_commit {
  std::filesystem::path folder;   // where its pages were received
  std::filesystem::path archive;  // in cbz mode, the archive it becomes; empty for a folder
  manifest contents;
  std::string comic_info;  // ComicInfo.xml
  // False for a chapter kept only as the source of books: its pages are not synced (the books
  // are), and its manifest says so; read_durable_manifest checks them before another run uses them.
  bool sync_pages = true;
};

// A chapter folder whose files are written and whose mark waits for the sync that makes them
// durable: its pages, ComicInfo.xml and, last, its manifest under its part name.
using written_chapter = folder_files;

// A commit in two steps, so that chapters finished close together share one sync. First the
// chapter's ComicInfo.xml and its manifest are written (under the manifest's part name) and pages
// of another upload removed; a chapter that shares no sync is committed whole here and nothing is
// returned: an archive (the pages packed with ComicInfo.xml, the archive synced and renamed, the
// title folder synced, the pages' folder removed), or a chapter whose pages are not synced (the
// manifest then carries the digests to check). Throws error(storage).
std::optional<written_chapter> write_chapter(const chapter_commit& chapter);
// Then the chapters' files, names and folders are made durable by one sync of each file system,
// and each manifest takes its name (durable with the next sync; see rename_durable_later).
// Throws error(storage).
void mark_written(const std::vector<written_chapter>& chapters);
// Both steps for one chapter.
void commit_chapter(const chapter_commit& chapter);

// The manifest of a chapter complete in `folder`, as read_complete_manifest gives it, once its
// pages are known durable: a chapter committed without a sync has every page and ComicInfo.xml
// checked against the digests in its manifest, then synced, and its manifest rewritten to say so.
// A chapter that fails the check loses the files that differ and then its manifest (nullopt): it
// is unfinished again, and a download fetches only what is missing. Throws error(storage).
std::optional<manifest> read_durable_manifest(const std::filesystem::path& folder);

}  // namespace comicfetch::storage
