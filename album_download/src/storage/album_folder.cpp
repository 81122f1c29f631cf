#include "storage/album_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "storage/files.hpp"
#include "storage/names.hpp"

namespace comicfetch::storage {
namespace {

// Far larger than the marker and the lock ever are; a larger file is not ours.
constexpr std::size_t most_marker_bytes = 64 * 1024;
constexpr std::size_t most_series_bytes = 1 << 20;
// The title keeps most of a name's 255 bytes; " [" + 8 characters of the id + "]" follow it.
constexpr std::size_t most_title_bytes_with_id = 240;
constexpr std::size_t id_prefix_length = 8;
// A run chooses, locks and marks its title folder in milliseconds (the marker is synced); one
// still at it after this long is stopped (Ctrl-Z) or stuck on a dying disk.
constexpr auto longest_choosing_wait = std::chrono::seconds(10);
constexpr auto choosing_retry_every = std::chrono::milliseconds(2);
// Another run chooses in milliseconds: a person hears of the wait only once it lasts this long.
constexpr auto choosing_wait_told_after = std::chrono::seconds(1);

std::string text_of(const nlohmann::json& document) {
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The manga a marker names; "" when the file is missing, damaged or not ours.
std::string marked_manga(const std::filesystem::path& folder) {
  const auto document = nlohmann::json::parse(
      read_small_file(folder / album_marker_name, most_marker_bytes), nullptr, false);
  if (!document.is_object()) return {};
  const auto manga = document.find("manga");
  return manga != document.end() && manga->is_string() ? manga->get<std::string>() : "";
}

// The title's folder under dir: the one marked as this manga's, whatever its name (titles are
// edited upstream, and a rerun must find what the runs before saved); else its plain name, or
// "<title> [<id>]" when a folder of the plain name holds another manga (or a marker that cannot
// be read as ours), which is left alone.
std::filesystem::path chosen_title_folder(const std::filesystem::path& dir,
                                          const service::manga& manga) {
  const std::string id_prefix = manga.id.substr(0, id_prefix_length);
  const std::filesystem::path plain = dir / portable_name(manga.title, "manga " + id_prefix);
  const std::filesystem::path with_id =
      dir /
      (portable_name(manga.title, "manga", most_title_bytes_with_id) + " [" + id_prefix + "]");
  if (marked_manga(plain) == manga.id) return plain;
  if (marked_manga(with_id) == manga.id) return with_id;
  // Looked for only when neither name holds it: a title new here, or one renamed since.
  std::vector<std::string> names = folder_names(dir);
  std::sort(names.begin(), names.end());  // of two copies, the same one every run
  for (const auto& name : names) {
    if (marked_manga(dir / name) == manga.id) return dir / name;
  }
  std::error_code failed;
  const bool there = std::filesystem::exists(plain / album_marker_name, failed);
  return there ? with_id : plain;
}

// The title's folder under dir, made if missing.
std::filesystem::path title_folder(const std::filesystem::path& dir, const service::manga& manga) {
  auto folder = chosen_title_folder(dir, manga);
  make_folder(folder);
  return folder;
}

// Writes the marker that says which manga the folder holds, when it is not there yet.
void mark_title_folder(const std::filesystem::path& folder, const service::manga& manga) {
  if (marked_manga(folder) == manga.id) return;
  write_file_atomically(folder / album_marker_name,
                        text_of({{"manga", manga.id}, {"title", manga.title}}));
}

// Held while a run chooses its title folder under dir, so two runs never pick one folder for two
// manga. The lock is on dir itself (flock takes a folder's descriptor): no file of ours lands
// among the titles.
class choosing_lock {
 public:
  choosing_lock(const std::filesystem::path& dir, const lock_wait_hook& waiting) {
    const int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw < 0) throw storage_failure("open the folder", dir, errno);
    fd_ = file_descriptor{raw};
    const auto began = std::chrono::steady_clock::now();
    const auto give_up = began + longest_choosing_wait;
    bool told = false;
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) throw storage_failure("lock the folder", dir, errno);
      const auto now = std::chrono::steady_clock::now();
      if (waiting && now - began >= choosing_wait_told_after) {
        told = true;
        waiting(std::chrono::ceil<std::chrono::seconds>(give_up - now),
                "another comicfetch run is choosing its title folder in " + dir.string());
      }
      if (now >= give_up) {
        throw error(error_category::other,
                    "another comicfetch run has been choosing its title folder in " + dir.string() +
                        " for over 10 seconds; if it is stopped, resume or end it, " +
                        "then run again");
      }
      std::this_thread::sleep_for(choosing_retry_every);
    }
    if (told) waiting(std::chrono::seconds(0), {});
  }

 private:
  file_descriptor fd_;  // closing it lets go of the lock
};

}  // namespace

album_lock::album_lock(const std::filesystem::path& folder) {
  const auto path = folder / album_lock_name;
  const int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (raw < 0) throw storage_failure("open the lock file", path, errno);
  fd_ = file_descriptor{raw};
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) throw storage_failure("lock", path, errno);
    std::string holder = read_small_file(path, most_marker_bytes);
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    throw error(error_category::other,
                "another comicfetch run" +
                    (holder.empty() || holder.find_first_not_of("0123456789") != std::string::npos
                         ? std::string{}
                         : " (process " + holder + ")") +
                    " is downloading this album into " + folder.string() +
                    "; wait for it to finish, or stop it, then run again");
  }
  // Who holds it, for the message a second run shows; the lock itself is what counts.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_.get(), 0) != 0 ||
      ::pwrite(fd_.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    throw storage_failure("write", path, errno);
  }
}

claimed_folder claim_title_folder(const std::filesystem::path& dir, const service::manga& manga,
                                  const lock_wait_hook& waiting) {
  make_folder(dir);
  // Chosen, locked and marked as one step: a folder another run has just chosen is marked as its
  // manga's before this run looks at it, so it is taken for ours only when it is.
  const choosing_lock choosing{dir, waiting};
  auto folder = title_folder(dir, manga);
  album_lock lock{folder};
  mark_title_folder(folder, manga);
  return {std::move(folder), std::move(lock)};
}

bool has_title_folder(const std::filesystem::path& dir, const service::manga& manga) {
  // A folder that cannot be looked at, or listed, is taken to be there: claiming it says why.
  try {
    std::error_code failed;
    const bool there = std::filesystem::exists(chosen_title_folder(dir, manga), failed);
    return there || failed;
  } catch (const error& failure) {
    if (failure.category() != error_category::storage) throw;
    return true;
  }
}

void remove_stale_archives(const std::filesystem::path& title) {
  for (const auto& entry : list_folder(title)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".cbz" + std::string{part_suffix}) ||
        name.ends_with(".epub" + std::string{part_suffix}) ||
        name.ends_with(".pdf" + std::string{part_suffix})) {
      std::error_code ignored;  // one left behind is removed by the next run
      std::filesystem::remove(entry.path(), ignored);
    }
  }
}

void save_series_file(const service::manga& manga, const std::filesystem::path& title,
                      int chapters) {
  const bool ended = manga.status == "completed" || manga.status == "cancelled";
  const nlohmann::json document = {
      {"version", "1.0.2"},
      {"metadata",
       {{"type", "comicSeries"},
        {"publisher", ""},
        {"imprint", nullptr},
        {"name", manga.title},
        {"comicid", nullptr},
        {"year", manga.year ? nlohmann::json(*manga.year) : nlohmann::json()},
        {"description_text", manga.description},
        {"description_formatted", nullptr},
        {"volume", nullptr},
        {"booktype", "Print"},
        {"age_rating", nullptr},
        {"collects", nullptr},
        {"ComicImage", nullptr},
        {"total_issues", chapters},
        {"publication_run", ""},
        {"status", ended ? "Ended" : "Continuing"}}}};
  const std::string text = text_of(document);
  if (read_small_file(title / "series.json", most_series_bytes) != text) {
    write_file_atomically(title / "series.json", text);
  }
}

}  // namespace comicfetch::storage
