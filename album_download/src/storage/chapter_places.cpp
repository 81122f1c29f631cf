#include "storage/chapter_places.hpp"

#include "option.hpp"
#include "storage/cbz.hpp"
#include "storage/chapter_commit.hpp"
#include "storage/comic_info.hpp"
#include "storage/files.hpp"
#include "storage/manifest.hpp"

namespace comicfetch::storage {

std::filesystem::path receiving_folder(const option& settings,
                                       const std::filesystem::path& title_folder,
                                       const std::string& folder) {
  // Books are made after the download from complete chapter folders kept out of sight; an
  // archive's pages wait out of sight until it is whole.
  if (builds_books(settings)) return title_folder / kept_chapters_folder / folder;
  if (settings.format == storage_format::cbz) return title_folder / staging_folder / folder;
  return title_folder / folder;
}

bool pages_synced_where_received(const option& settings) {
  return settings.format == storage_format::folder;
}
namespace {

// Nothing there, or an empty folder: a folder left by a run stopped before its first page.
bool holds_nothing(const std::filesystem::path& folder) {
  std::error_code failed;
  const auto status = std::filesystem::symlink_status(folder, failed);
  if (status.type() == std::filesystem::file_type::not_found) return true;
  return status.type() == std::filesystem::file_type::directory && list_folder(folder).empty();
}

}  // namespace

bool holds_complete(const std::filesystem::path& folder, const std::string& chapter_id) {
  const auto m = read_complete_manifest(folder);
  return m && m->chapter.id == chapter_id;
}

std::filesystem::path folder_of_place(const std::filesystem::path& title,
                                      const chapter_on_disk& where) {
  switch (where.place) {
    case chapter_place::folder:
      return title / where.name;
    case chapter_place::staging:
      return title / staging_folder / where.name;
    case chapter_place::kept:
      return title / kept_chapters_folder / where.name;
    case chapter_place::archive:
      break;
  }
  return {};
}

bool keep_complete_chapter(const std::filesystem::path& title, const chapter_to_keep& c) {
  const auto kept = title / kept_chapters_folder / c.name;
  const std::string& id = c.chapter.id;
  if (holds_complete(kept, id)) return true;
  for (const auto& source : {title / c.name, title / staging_folder / c.name}) {
    if (holds_complete(source, id)) {
      make_folder(kept.parent_path());
      std::error_code ignored;  // an unfinished copy there loses to the complete one
      std::filesystem::remove_all(kept, ignored);
      rename_durably(source, kept);
      return true;
    }
  }
  const auto archive = title / (c.name + ".cbz");
  const auto identity = complete_cbz_identity(archive);
  if (!identity || identity->chapter_id != id) return false;
  std::error_code ignored;  // pages of an unfinished fetch are replaced by the archive's
  std::filesystem::remove_all(kept, ignored);
  make_folder(kept);
  const auto pages = unpack_cbz_pages(archive, kept);
  const std::string quality = identity->quality.empty() ? c.quality : identity->quality;
  commit_chapter({kept,
                  {},
                  {c.manga.id, c.chapter, quality, pages},
                  comic_info_xml({c.manga, c.chapter, pages, c.series_count, c.web})});
  return true;  // the archive stays readable until a book holding the chapter is published
}

bool move_unfinished_chapter(const std::filesystem::path& title, const album_index& index,
                             const chapter_identity& wanted, const std::filesystem::path& to) {
  if (!holds_nothing(to)) return false;  // what is there is the download's to judge
  const auto [first, last] = index.by_id.equal_range(wanted.chapter_id);
  for (auto it = first; it != last; ++it) {
    const chapter_on_disk& where = it->second;
    const auto from = folder_of_place(title, where);
    if (where.complete || from.empty() || from == to) continue;
    // The marker alone says whose pages these are: a manifest of another quality, or a folder
    // named like the chapter, is not enough to take them.
    const auto marked = marker_identity(from);
    if (!marked || marked->chapter_id != wanted.chapter_id || marked->quality != wanted.quality) {
      continue;
    }
    make_folder(to.parent_path());
    rename_durably(from, to);  // replaces an empty folder there
    return true;
  }
  return false;
}

chapter_info info_of(const named_chapter& named) {
  chapter_info info;
  const auto& c = named.chapter;
  info.id = c.id;
  info.number = c.number.value_or("");
  info.volume = c.volume.value_or("");
  info.title = c.title.value_or("");
  info.language = c.language;
  for (const auto& g : c.groups) info.groups.push_back(g.name.empty() ? g.id : g.name);
  info.folder = named.folder;
  info.pages = c.pages;
  return info;
}

}  // namespace comicfetch::storage
