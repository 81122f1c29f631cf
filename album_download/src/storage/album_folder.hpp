// The title folder of one manga: found or made under download.dir, marked with the manga it holds,
// and locked while a run works in it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "service/model.hpp"
#include "storage/files.hpp"

namespace comicfetch::storage {

inline constexpr const char* album_marker_name = ".comicfetch-album.json";
inline constexpr const char* album_lock_name = ".comicfetch-lock";

// One run per album at a time: held from acquisition to destruction. The kernel drops it when its
// process dies, so a killed run never blocks the next.
class album_lock {
 public:
  // Throws error(other) naming the process that holds it, at once, touching nothing.
  explicit album_lock(const std::filesystem::path& folder);

 private:
  file_descriptor fd_;
};

// A title folder chosen, marked and locked for this run.
struct claimed_folder {
  std::filesystem::path folder;
  album_lock lock;
};

// The title's folder under dir, found or made, marked as this manga's and locked for this run. The
// folder marked as this manga's is found whatever its name (the title may have changed since). A
// folder of the title's name that holds another manga (or whose marker cannot be read as ours) is
// left alone: the title then goes to "<title> [<id>]". Throws error(other) when another run holds
// this manga's folder.
// `waiting` hears of a wait for another run that is choosing its folder in dir (the time left
// before giving up, and why), and (0 s, "") when it is over.
using lock_wait_hook = std::function<void(std::chrono::seconds, const std::string&)>;
claimed_folder claim_title_folder(const std::filesystem::path& dir, const service::manga& manga,
                                  const lock_wait_hook& waiting = {});

// Whether a folder that claim_title_folder could take for this manga is already there: looked at
// only, nothing made or marked. A run before this one may have left chapters in it.
bool has_title_folder(const std::filesystem::path& dir, const service::manga& manga);

// Archives and books a stopped run was writing are incomplete by definition.
void remove_stale_archives(const std::filesystem::path& title);

// series.json in the layout comic servers read for a series (version 1.0.2 of that format),
// rewritten only when it changes.
void save_series_file(const service::manga& manga, const std::filesystem::path& title,
                      int chapters);

}  // namespace comicfetch::storage
