// The title's cover: cover.<ext> in the title folder is the one the service shows now; covers it
// showed before are kept in .covers/ under the service's own file names, and .cover-record says
// which cover is in view.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace comicfetch::storage {

inline constexpr const char* covers_folder = ".covers";

struct cover_record {
  std::string current;  // the service's file name of the cover in view
  // The cover books recorded without one were made with (they came before covers were
  // recorded); "" for none.
  std::string before;
};

// The cover in view (a file named cover.<ext>), if any.
std::optional<std::filesystem::path> cover_in_view(const std::filesystem::path& title);

// What books show now: the cover in view by its name upstream ("" for none), and the one books
// made before covers were recorded show.
cover_record cover_shown(const std::filesystem::path& title);

// nullopt when there is none (or it is not one).
std::optional<cover_record> read_cover_record(const std::filesystem::path& title);
void write_cover_record(const std::filesystem::path& title, const cover_record& record);

// A cover fetched to go in view.
struct new_cover {
  std::string file_name;  // cover.<ext>
  std::string bytes;
  std::string replaces;  // the cover in view before, by its name upstream ("" for none)
  cover_record record;   // what is recorded once it is in view
};

// Puts the cover in view, the one in view before kept in .covers/ under its name upstream, and
// then records it. Throws error(storage).
void save_cover(const std::filesystem::path& title, const new_cover& cover);

}  // namespace comicfetch::storage
