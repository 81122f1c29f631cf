#include "storage/chapter_identity.hpp"

#include <nlohmann/json.hpp>

#include "http/stop_request.hpp"
#include "storage/cbz.hpp"
#include "storage/chapter_commit.hpp"
#include "storage/files.hpp"
#include "storage/manifest.hpp"
#include "text/utf8.hpp"

namespace comicfetch::storage {
namespace {

// Far more than the two short fields it holds; a larger file is not ours.
constexpr std::size_t max_marker_bytes = 64 * 1024;
constexpr std::string_view archive_suffix = ".cbz";

}  // namespace

std::string identity_json(const chapter_identity& identity) {
  const nlohmann::json document = {{"chapter", identity.chapter_id}, {"quality", identity.quality}};
  return document.dump() + "\n";
}

std::optional<chapter_identity> parse_identity(std::string_view text) {
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  const auto chapter = document.find("chapter");
  if (chapter == document.end() || !chapter->is_string()) return std::nullopt;
  chapter_identity identity{chapter->get<std::string>(), {}};
  if (const auto quality = document.find("quality");
      quality != document.end() && quality->is_string()) {
    identity.quality = quality->get<std::string>();
  }
  if (identity.chapter_id.empty()) return std::nullopt;
  return identity;
}

void mark_chapter_folder(const std::filesystem::path& folder, const chapter_identity& identity) {
  write_file_atomically(folder / chapter_marker_name, identity_json(identity),
                        durability::not_needed);
}

std::optional<chapter_identity> marker_identity(const std::filesystem::path& folder) {
  return parse_identity(read_small_file(folder / chapter_marker_name, max_marker_bytes));
}

std::optional<chapter_identity> folder_identity(const std::filesystem::path& folder) {
  if (auto marked = marker_identity(folder)) return marked;
  if (const auto m = read_manifest(folder)) return chapter_identity{m->chapter.id, m->quality};
  return std::nullopt;
}

std::string name_key(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  for (const char c : name) key += ascii_lower(c);
  return key;
}

bool holds_nothing_whole(const std::filesystem::path& folder) {
  for (const auto& entry : list_folder(folder)) {
    if (!is_part_name(entry.path().filename().string())) return false;
  }
  return true;
}

album_index scan_album(const std::filesystem::path& title) {
  album_index index;
  const auto add_folders = [&](const std::filesystem::path& where, chapter_place place) {
    for (const auto& entry : list_folder(where)) {
      // Making a kept chapter durable reads its pages through: a large album takes a while, and
      // a stop asked meanwhile ends the run here, each chapter left as it was or made durable.
      http::stop_point();
      const std::string name = entry.path().filename().string();
      if (name.starts_with('.')) continue;  // our own files, and the staging folder
      std::error_code failed;
      const bool folder = entry.is_directory(failed) && !entry.is_symlink(failed);
      // A run stopped right after making a folder, or while writing its marker, leaves the name
      // free.
      if (folder && holds_nothing_whole(entry.path())) continue;
      index.taken.insert(name_key(name));
      if (folder) {
        if (const auto complete = read_durable_manifest(entry.path())) {
          index.by_id.emplace(complete->chapter.id,
                              chapter_on_disk{name, place, true, complete->quality});
        } else if (const auto identity = folder_identity(entry.path())) {
          index.by_id.emplace(identity->chapter_id,
                              chapter_on_disk{name, place, false, identity->quality});
        }
      } else if (place == chapter_place::folder && name.ends_with(archive_suffix) &&
                 name.size() > archive_suffix.size()) {
        const std::string stem = name.substr(0, name.size() - archive_suffix.size());
        index.taken.insert(name_key(stem));
        if (const auto identity = complete_cbz_identity(entry.path())) {
          index.by_id.emplace(identity->chapter_id, chapter_on_disk{stem, chapter_place::archive,
                                                                    true, identity->quality});
        }
      }
    }
  };
  add_folders(title, chapter_place::folder);
  add_folders(title / staging_folder, chapter_place::staging);
  add_folders(title / kept_chapters_folder, chapter_place::kept);
  return index;
}

}  // namespace comicfetch::storage
