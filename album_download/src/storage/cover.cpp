#include "storage/cover.hpp"

#include "storage/files.hpp"

namespace comicfetch::storage {
namespace {

// Beside the cover, so a title whose cover never changed has no .covers folder.
constexpr const char* record_name = ".cover-record";
// Two file names and two words.
constexpr std::size_t largest_record = 4096;

}  // namespace

std::optional<std::filesystem::path> cover_in_view(const std::filesystem::path& title) {
  for (const auto& entry : list_folder(title)) {
    if (entry.path().stem() == "cover" && entry.is_regular_file()) return entry.path();
  }
  return std::nullopt;
}

std::optional<cover_record> read_cover_record(const std::filesystem::path& title) {
  const auto file = title / record_name;
  std::error_code missing;
  if (!std::filesystem::is_regular_file(file, missing)) return std::nullopt;
  const std::string text = read_small_file(file, largest_record);
  // "current <name>\nbefore <name>\n"; names are plain (checked before any is asked for).
  cover_record record;
  const auto line = [&](const std::string& key) -> std::optional<std::string> {
    const auto at = text.find(key + " ");
    if (at != 0 && (at == std::string::npos || text[at - 1] != '\n')) return std::nullopt;
    const auto start = at + key.size() + 1;
    const auto end = text.find('\n', start);
    if (end == std::string::npos) return std::nullopt;
    return text.substr(start, end - start);
  };
  const auto current = line("current");
  const auto before = line("before");
  if (!current || current->empty() || !before) return std::nullopt;
  return cover_record{*current, *before};
}

cover_record cover_shown(const std::filesystem::path& title) {
  auto record = read_cover_record(title);
  if (record && cover_in_view(title)) return *record;
  return {"", record ? record->before : std::string{}};
}

void write_cover_record(const std::filesystem::path& title, const cover_record& record) {
  write_file_atomically(title / record_name,
                        "current " + record.current + "\nbefore " + record.before + "\n");
}

void save_cover(const std::filesystem::path& title, const new_cover& cover) {
  if (const auto old = cover_in_view(title)) {
    if (!cover.replaces.empty()) {
      std::filesystem::create_directories(title / covers_folder);
      rename_durably(*old, title / covers_folder / cover.replaces);
    } else if (old->filename() != cover.file_name) {
      remove_durably(*old);  // of unknown origin, and never two covers in view
    }
  }
  write_file_atomically(title / cover.file_name, cover.bytes);
  // Last: a stop before it leaves the old record, and the next run fetches the cover again.
  write_cover_record(title, cover.record);
}

}  // namespace comicfetch::storage
