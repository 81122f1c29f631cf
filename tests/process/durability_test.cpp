// Durability, proved without trusting the program's own word: the file system calls of a real run
// are recorded with strace, then replayed. At the moment a chapter is marked complete (its
// manifest, or its archive, takes its name) everything it holds must already be on stable storage,
// so a power cut at any point of the run leaves no complete-looking chapter with a bad page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "download_harness.hpp"

namespace {

using namespace download_harness;
namespace fs = std::filesystem;

struct file_state {
  bool data_synced = false;   // every byte written is on stable storage
  bool entry_synced = false;  // its name in its folder is on stable storage
  bool folder = false;        // made by the run as a folder
};

// Replays a trace, keeping what a power cut would have left of each path.
class replay {
 public:
  void call(const std::string& name, const std::vector<std::string>& args,
            const std::string& result) {
    if (result.starts_with("-1")) return;  // a failed call changes nothing
    if (name == "openat" && args.size() >= 3 && args[2].find("O_TRUNC") != std::string::npos) {
      files_[unquote(args[1], args[0])] = {};
    } else if (name == "mkdir" || name == "mkdirat") {
      const bool at = name == "mkdirat";
      files_[at ? unquote(args[1], args[0]) : unquote(args[0], "")] = {true, false, true};
    } else if (name == "write" || name == "pwrite64" || name == "writev") {
      files_[fd_path(args[0])].data_synced = false;
    } else if (name == "fsync" || name == "fdatasync") {
      const std::string path = fd_path(args[0]);
      files_[path].data_synced = true;
      // A folder's sync makes the names in it durable.
      for (auto& [file, state] : files_) {
        if (fs::path(file).parent_path() == path) state.entry_synced = true;
      }
    } else if (name == "syncfs") {
      // A sync of the whole file system (every path here is on one) makes all of it durable.
      for (auto& [file, state] : files_) state.data_synced = state.entry_synced = true;
    } else if (name == "rename" || name == "renameat" || name == "renameat2") {
      const bool at = name != "rename";
      const std::string from = at ? unquote(args[1], args[0]) : unquote(args[0], "");
      const std::string to = at ? unquote(args[3], args[2]) : unquote(args[1], "");
      file_state moved = files_[from];
      moved.entry_synced = false;
      files_.erase(from);
      check_mark(to, moved);
      files_[to] = moved;
    }
  }

  // Folders the run made under `root` that are still there at its end, yet whose names a power
  // cut could lose (with everything in them).
  std::vector<std::string> folders_not_synced(const fs::path& root) const {
    std::vector<std::string> lost;
    for (const auto& [path, state] : files_) {
      const bool under = !fs::path(path).lexically_relative(root).string().starts_with("..");
      if (state.folder && under && fs::is_directory(path) && !state.entry_synced) {
        lost.push_back(path);
      }
    }
    return lost;
  }

  // Chapter marks still there at the end whose names a power cut could lose: the run's exit
  // status said they were saved.
  std::vector<std::string> marks_not_synced(const fs::path& root) const {
    std::vector<std::string> lost;
    for (const auto& [path, state] : files_) {
      const fs::path file{path};
      const bool mark = file.filename() == "manifest.json" || file.extension() == ".cbz";
      const bool under = !file.lexically_relative(root).string().starts_with("..");
      if (mark && under && fs::exists(file) && !state.entry_synced) lost.push_back(path);
    }
    return lost;
  }

  std::vector<std::string> problems;
  int chapters_marked = 0;

 private:
  static std::string fd_path(const std::string& arg) {
    const auto open = arg.find('<');
    return open == std::string::npos ? "" : arg.substr(open + 1, arg.rfind('>') - open - 1);
  }

  // "\"name\"" relative to the folder of the directory descriptor, or absolute.
  static std::string unquote(const std::string& arg, const std::string& dir_fd) {
    const std::string path = arg.substr(1, arg.size() - 2);
    if (path.starts_with('/') || dir_fd.empty()) return path;
    const std::string base = fd_path(dir_fd);
    return base.empty() ? path : base + "/" + path;
  }

  // A chapter takes its mark: what it holds must be durable already.
  void check_mark(const std::string& to, const file_state& mark) {
    const fs::path target{to};
    if (target.filename() == "manifest.json") {
      ++chapters_marked;
      if (!mark.data_synced) problems.push_back("manifest not synced before its rename: " + to);
      const auto manifest = nlohmann::json::parse(test_support::read_file(target), nullptr, false);
      if (!manifest.is_object()) return;
      for (const auto& page : manifest.at("pages")) {
        const std::string file =
            (target.parent_path() / page.at("file").get<std::string>()).string();
        const auto found = files_.find(file);
        if (found == files_.end() || !found->second.data_synced) {
          problems.push_back("page data not synced when its chapter was marked: " + file);
        } else if (!found->second.entry_synced) {
          problems.push_back("page name not synced when its chapter was marked: " + file);
        }
      }
    } else if (target.extension() == ".cbz") {
      ++chapters_marked;
      if (!mark.data_synced) problems.push_back("archive not synced before its rename: " + to);
    }
  }

  std::map<std::string, file_state> files_;
};

// One strace line ("PID name(args) = result"), its arguments split at top-level commas.
bool parse_line(const std::string& line, std::string& name, std::vector<std::string>& args,
                std::string& result) {
  static const std::regex shape{R"(^\d+\s+(\w+)\((.*)\)\s+=\s+(.*)$)"};
  std::smatch match;
  if (!std::regex_match(line, match, shape)) return false;
  name = match[1];
  result = match[3];
  args.clear();
  std::string current;
  int depth = 0;
  bool quoted = false;
  const std::string text = match[2];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted && c == '\\' && i + 1 < text.size()) {
      current += c;
      current += text[++i];
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == '<' || c == '[' || c == '{')) ++depth;
    if (!quoted && (c == '>' || c == ']' || c == '}')) --depth;
    if (!quoted && depth == 0 && c == ',') {
      args.push_back(current);
      current.clear();
      if (i + 1 < text.size() && text[i + 1] == ' ') ++i;
      continue;
    }
    current += c;
  }
  args.push_back(current);
  return true;
}

// Joins "<unfinished ...>" halves with their "<... resumed>" ends, pid by pid.
std::vector<std::string> whole_lines(const std::string& trace) {
  std::vector<std::string> lines;
  std::map<std::string, std::string> pending;
  std::istringstream in{trace};
  for (std::string line; std::getline(in, line);) {
    const std::string pid = line.substr(0, line.find(' '));
    if (const auto cut = line.find(" <unfinished ...>"); cut != std::string::npos) {
      pending[pid] = line.substr(0, cut);
      continue;
    }
    if (const auto resumed = line.find(" resumed>"); resumed != std::string::npos) {
      line = pending[pid] + line.substr(resumed + 9);
      pending.erase(pid);
    }
    lines.push_back(line);
  }
  return lines;
}

class durability : public testing::TestWithParam<std::string> {};

TEST_P(durability, every_chapter_is_on_stable_storage_before_it_is_marked_complete) {
  fake_service::server service{small_manga(3, 4)};
  service.start();
  session run{service};
  run.set("download", "format = \"" + GetParam() + "\"");
  const auto trace = run.home() / "trace.txt";
  test_support::process_options options;
  options.args = {
      "-f",
      "-y",
      "-qq",
      "-o",
      trace.string(),
      "-e",
      "trace=openat,write,pwrite64,writev,fsync,fdatasync,syncfs,rename,renameat,renameat2,"
      "mkdir,mkdirat",
      COMICFETCH_PROGRAM};
  options.input = first_manga_id(service) + "\n";
  options.env = run.environment();
  // LeakSanitizer cannot run under ptrace; the sanitizer builds check leaks in every other test.
  options.env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1";
  const auto result = test_support::run_process("/usr/bin/strace", options);
  ASSERT_EQ(result.status(), 0) << result.err;

  replay disk;
  std::string name, outcome;
  std::vector<std::string> args;
  for (const auto& line : whole_lines(test_support::read_file(trace))) {
    if (parse_line(line, name, args, outcome)) disk.call(name, args, outcome);
  }
  // Chapters kept for books are not synced one by one (the books are), but their folders are.
  if (GetParam() != "epub") {
    EXPECT_EQ(disk.chapters_marked, 3);
    EXPECT_EQ(disk.problems, std::vector<std::string>{});
  }
  // The title folder, chapter folders, staging and kept chapters alike.
  EXPECT_EQ(disk.folders_not_synced(fs::weakly_canonical(run.out())), std::vector<std::string>{});
  EXPECT_EQ(disk.marks_not_synced(fs::weakly_canonical(run.out())), std::vector<std::string>{});
  EXPECT_EQ(check_album(service, run.out()).problems, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(formats, durability, testing::Values("folder", "cbz", "epub"));

}  // namespace
