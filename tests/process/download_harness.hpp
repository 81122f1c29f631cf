// Runs the real program against the fake service and checks what it left on disk.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_service.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace download_harness {

inline const std::string prompt = "Input comicfetch Car_ID\n";

// A small manga of `chapters` chapters of `pages` pages each, every page a different image.
fake_service::catalogue small_manga(int chapters, int pages, std::uint64_t seed = 7,
                                    std::string title = "Test Manga");

struct album_check {
  std::size_t chapters = 0;           // complete chapter folders found
  std::size_t pages = 0;              // pages compared byte for byte
  std::set<std::string> chapter_ids;  // of the complete chapter folders
  std::vector<std::string> problems;
};

// Every chapter folder with a manifest is compared page by page with what the service holds;
// nothing may look like a page unless it is one, and no file may sit outside `root`.
album_check check_album(const fake_service::server& service, const std::filesystem::path& root);

class session {
 public:
  explicit session(fake_service::server& service);
  // Extra TOML lines per section, e.g. {"network", "retries = 1"}.
  void set(const std::string& section, const std::string& line);
  // Drops the key the test set in that section: it takes its default again.
  void unset(const std::string& section, const std::string& key);
  // Runs keep the user's shared rate budget in `folder` (XDG_STATE_HOME); by default in the
  // session's own folder, so that tests running side by side do not share one.
  void share_state(std::filesystem::path folder) { state_ = std::move(folder); }
  // Runs from now on cannot grow any file past `bytes` (nullopt: no limit).
  void set_file_size_limit(std::optional<std::uint64_t> bytes) { file_size_limit_ = bytes; }
  // Writes the option file runs use, and says where it is. Runs started together from several
  // threads each write it whole under a new name, then put it in place: none reads half of one.
  std::filesystem::path write_option();
  // What a run of the program gets in its environment: that option file, this session's state.
  std::map<std::string, std::string> environment();
  test_support::process_result run(
      const std::string& input, std::chrono::seconds deadline = std::chrono::seconds(120),
      std::function<int(const std::string&, const std::string&)> watch = {});
  const std::filesystem::path& out() const { return out_; }
  const std::filesystem::path& home() const { return dir_.path(); }

 private:
  fake_service::server& service_;
  test_support::temp_dir dir_;
  std::filesystem::path out_;
  std::map<std::string, std::vector<std::string>> extra_;
  std::mutex writing_option_;
  std::optional<std::uint64_t> file_size_limit_;
  std::filesystem::path state_;
};

std::string first_manga_id(const fake_service::server& service);

// The folder of small_manga's default title in a session's output folder.
std::filesystem::path title_folder(const session& run);

bool contains(const std::string& text, const std::string& part);

// The pages of the given chapters (1-based numbers), in reading order, as the service holds them.
std::vector<std::string> pages_of(const fake_service::server& service,
                                  const std::vector<int>& chapters);

// One entry of a zip archive (cbz, epub), in the order it was written.
struct zip_entry {
  std::string name;
  std::string bytes;
  bool stored = false;
};
std::vector<zip_entry> read_zip(const std::filesystem::path& path);

}  // namespace download_harness
