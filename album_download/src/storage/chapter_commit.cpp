#include "storage/chapter_commit.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "storage/cbz.hpp"
#include "storage/files.hpp"
#include "storage/names.hpp"
#include "storage/page_sink.hpp"
#include "storage/sha256.hpp"

namespace comicfetch::storage {
namespace {

// What a chapter folder holds besides its manifest.
std::vector<std::filesystem::path> chapter_files(const std::filesystem::path& folder,
                                                 const std::vector<page_entry>& pages) {
  std::vector<std::filesystem::path> files;
  files.reserve(pages.size() + 1);
  for (const auto& page : pages) files.push_back(folder / page.file);
  files.push_back(folder / comic_info_name);
  return files;
}

// Pages a stopped transfer left: only clutter once the chapter is marked.
void remove_parts(const std::filesystem::path& folder) {
  for (const auto& name : folder_names(folder)) {
    if (is_part_name(name)) {
      std::error_code ignored;  // clutter either way
      std::filesystem::remove(folder / name, ignored);
    }
  }
}

}  // namespace

std::optional<written_chapter> write_chapter(const chapter_commit& chapter) {
  const auto& pages = chapter.contents.pages;
  const chapter_identity identity{chapter.contents.chapter.id, chapter.contents.quality};
  // The archive, once synced, holds everything: its sources need no sync of their own.
  write_file_atomically(chapter.folder / comic_info_name, chapter.comic_info,
                        durability::not_needed);
  if (!chapter.archive.empty()) {
    pack_cbz(chapter.folder, pages, chapter.archive, identity);
    std::error_code ignored;  // a staging folder left behind is only clutter; a rerun skips it
    std::filesystem::remove_all(chapter.folder, ignored);
    return std::nullopt;
  }
  manifest contents = chapter.contents;
  contents.pages_synced = chapter.sync_pages;
  contents.comic_info_sha256 = chapter.sync_pages ? "" : sha256_hex(chapter.comic_info);
  // Pages of another quality (or upload) a run before left here would be read as this chapter's:
  // they go before the mark, and the folder's sync makes that durable.
  bool removed = false;
  std::vector<std::string_view> listed;
  listed.reserve(pages.size());
  for (const auto& page : pages) listed.push_back(page.file);
  std::sort(listed.begin(), listed.end());
  for (const auto& name : folder_names(chapter.folder)) {
    if (is_page_file_name(name) && !std::binary_search(listed.begin(), listed.end(), name)) {
      const auto path = chapter.folder / name;
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw storage_failure("remove", path, errno);
      }
      removed = true;
    }
  }
  // Written last: its presence is what marks the chapter complete.
  const auto manifest_path = chapter.folder / manifest_name;
  if (!chapter.sync_pages) {
    if (removed) sync_folder(chapter.folder);
    write_file_atomically(manifest_path, manifest_json(contents));
    remove_parts(chapter.folder);
    return std::nullopt;
  }
  // The manifest's bytes go to the disk with the pages, in the same sync.
  written_chapter written{chapter.folder, chapter_files(chapter.folder, pages)};
  written.files.push_back(write_part(manifest_path, manifest_json(contents)));
  return written;
}

void mark_written(const std::vector<written_chapter>& chapters) {
  sync_together(chapters);
  for (const auto& c : chapters) {
    // Its new name goes to the disk with the next sync, or the run's last.
    rename_durable_later(c.files.back(), c.folder / manifest_name);
    remove_parts(c.folder);
  }
}

void commit_chapter(const chapter_commit& chapter) {
  if (auto written = write_chapter(chapter)) mark_written({std::move(*written)});
}

std::optional<manifest> read_durable_manifest(const std::filesystem::path& folder) {
  auto m = read_complete_manifest(folder);
  if (!m || m->pages_synced) return m;
  // After a power cut, a file not synced may have its size and not its bytes. Each is read
  // while it is written back, since it is synced next when whole.
  std::vector<std::filesystem::path> differing;
  const auto check = [&](const std::filesystem::path& path, const std::string& digest) {
    std::error_code failed;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, failed)) ||
        examine_page_file(path, true).digest != digest) {
      differing.push_back(path);
    }
  };
  for (const auto& page : m->pages) check(folder / page.file, page.sha256);
  const auto comic_info = folder / comic_info_name;
  check(comic_info, m->comic_info_sha256);
  if (!differing.empty()) {
    // The files first: should this stop halfway, the manifest still names a file now missing,
    // which no run counts complete.
    for (const auto& path : differing) remove_durably(path);
    remove_durably(folder / manifest_name);
    return std::nullopt;
  }
  sync_together(folder, chapter_files(folder, m->pages));
  m->pages_synced = true;
  m->comic_info_sha256.clear();
  write_file_atomically(folder / manifest_name, manifest_json(*m));
  return m;
}

}  // namespace comicfetch::storage
