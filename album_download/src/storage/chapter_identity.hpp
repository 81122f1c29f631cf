// Which chapter a folder or archive on disk holds: known by the chapter's id and the quality of its
// pages, never by its name alone, so a rerun neither loses a chapter nor fetches one twice.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace comicfetch::storage {

// Beside the pages of a chapter being received: which chapter they belong to.
inline constexpr const char* chapter_marker_name = ".comicfetch-chapter.json";
// In cbz mode, where pages of unfinished chapters wait inside the title folder.
inline constexpr const char* staging_folder = ".staging";
// When books are made (EPUB, PDF, archives of more than one chapter), where complete chapters are
// kept, as folders, for the books to be made again from them without a download.
inline constexpr const char* kept_chapters_folder = ".chapters";

struct chapter_identity {
  std::string chapter_id;
  std::string quality;  // "" when an older run did not say
};

std::string identity_json(const chapter_identity& identity);
std::optional<chapter_identity> parse_identity(std::string_view text);

// Writes the marker into a chapter's folder (not synced: losing it only costs a re-fetch).
void mark_chapter_folder(const std::filesystem::path& folder, const chapter_identity& identity);
// The marker's identity; nullopt when the folder has no readable marker.
std::optional<chapter_identity> marker_identity(const std::filesystem::path& folder);
// The marker's identity, else the manifest's; nullopt when the folder says neither.
std::optional<chapter_identity> folder_identity(const std::filesystem::path& folder);

enum class chapter_place { folder, staging, archive, kept };

struct chapter_on_disk {
  std::string name;  // the folder's name, or the archive's without ".cbz"
  chapter_place place = chapter_place::folder;
  bool complete = false;  // a readable manifest with every page, or a whole archive
  std::string quality;
};

// What a title folder holds.
struct album_index {
  std::multimap<std::string, chapter_on_disk> by_id;  // chapter id -> where it is
  std::set<std::string> taken;                        // name_key of every name in use
};

// Reads the title folder (and its staging and kept chapters folders). A chapter committed without a
// sync counts complete only once read_durable_manifest has checked and synced it; one that fails
// the check is listed unfinished. Throws error(storage) when the folder cannot be listed or read,
// and error(interrupted) before the next folder once a stop is asked.
album_index scan_album(const std::filesystem::path& title);

// A chapter folder holding nothing of a chapter: empty, or only `.part` files a run left when it
// was stopped before any file in it was whole (its marker among them). It holds no name.
bool holds_nothing_whole(const std::filesystem::path& folder);

// Names compared as a file system that ignores case would: two names with the same key collide.
std::string name_key(std::string_view name);

}  // namespace comicfetch::storage
