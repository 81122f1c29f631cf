/*
 * Builds small catalogues for the fake service, runs the program with settings written afresh for
 * each run, and reads back what it left on disk. Expected bytes are taken from the same server
 * that served them, so pages_of and check_album need no stored samples. A session gathers lines
 * through set and unset; run calls environment, which calls write_option, so a change takes effect
 * at the next run. The session keeps a reference to its server, which must outlive it.
 */
#include "download_harness.hpp"

#include <nlohmann/json.hpp>

#include <zip.h>

#include <set>

namespace download_harness {

// Ids are made from the seed and a label, and the manga's label includes its title. Tests lean on
// this: small_manga(6, 5) and small_manga(7, 5) share their first six chapters, so a run that
// follows the first with the second has one chapter to fetch.
fake_service::catalogue small_manga(int chapters, int pages, std::uint64_t seed,
                                    std::string title) {
  fake_service::catalogue content;
  content.seed = seed;
  fake_service::manga m;
  m.id = fake_service::make_uuid(seed, "manga:" + title);
  // The same for any seed, so a catalogue that joins two of these mangas holds the number twice.
  m.legacy_id = 4242;
  m.title = {{"en", title}};
  m.description = {{"en", "A manga for tests."}};
  m.authors = {{fake_service::make_uuid(seed, "author"), "An Author"}};
  m.artists = {{fake_service::make_uuid(seed, "artist"), "An Artist"}};
  m.cover_id = fake_service::make_uuid(seed, "cover");
  m.cover_file = fake_service::make_uuid(seed, "cover file") + ".jpg";
  const fake_service::group g{fake_service::make_uuid(seed, "group"), "Test Scans"};
  for (int i = 1; i <= chapters; ++i) {
    // Five chapters a volume by integer division: chapter 1 gives 5 / 5 = 1, chapter 5 gives 9 / 5
    // = 1, chapter 6 gives 10 / 5 = 2.
    auto c = fake_service::make_chapter(seed, "c" + std::to_string(i), std::to_string((i + 4) / 5),
                                        std::to_string(i), pages);
    c.groups = {g};
    c.title = "Chapter " + std::to_string(i);
    c.page_size = 6000;
    // Odd chapters are PNG and even ones JPEG, so two chapters are enough to cover both.
    c.format = i % 2 ? fake_service::image_format::png : fake_service::image_format::jpeg;
    m.chapters.push_back(std::move(c));
  }
  content.titles.push_back(std::move(m));
  return content;
}

std::string first_manga_id(const fake_service::server& service) {
  return service.content().content().titles.at(0).id;
}

std::vector<std::string> pages_of(const fake_service::server& service,
                                  const std::vector<int>& chapters) {
  const auto& manga = service.content().content().titles.at(0);
  std::vector<std::string> pages;
  for (const int number : chapters) {
    // A number of 0 wraps to a huge index, and at() throws for it as for one past the last
    // chapter.
    const auto& c = manga.chapters.at(static_cast<std::size_t>(number - 1));
    for (int i = 0; i < c.pages; ++i) {
      pages.push_back(service.content().page_bytes(c.id, fake_service::quality::data,
                                                   static_cast<std::size_t>(i)));
    }
  }
  return pages;
}

// Works from the disk towards the service: a folder without a manifest is not counted, so callers
// compare the counts with what they expect. Differences are gathered in problems, while a missing
// root or a manifest without the expected keys throws.
album_check check_album(const fake_service::server& service, const std::filesystem::path& root) {
  album_check check;
  const auto canonical_root = std::filesystem::weakly_canonical(root);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const auto path = entry.path();
    const auto relative =
        std::filesystem::weakly_canonical(path).lexically_relative(canonical_root);
    // Links are resolved in both paths first, so an entry that leads elsewhere gives a relative
    // path starting with "..".
    if (relative.empty() || *relative.begin() == "..") {
      check.problems.push_back("outside the folder: " + path.string());
    }
    if (entry.is_symlink()) check.problems.push_back("a link: " + path.string());
    // Adds one problem for each such file; the test of a killed run counts on that when it
    // compares the two numbers.
    if (path.extension() == ".part") check.problems.push_back("left behind: " + path.string());
    if (path.filename() != "manifest.json") continue;
    const auto manifest = nlohmann::json::parse(test_support::read_file(path));
    const std::string chapter_id = manifest.at("chapter").at("id");
    // A repeated chapter is reported but still compared and counted, so chapters can exceed the
    // size of chapter_ids.
    if (!check.chapter_ids.insert(chapter_id).second) {
      check.problems.push_back("chapter saved twice: " + chapter_id);
    }
    const auto quality = manifest.at("quality") == "data-saver" ? fake_service::quality::data_saver
                                                                : fake_service::quality::data;
    const auto& pages = manifest.at("pages");
    const auto ref = service.content().find_chapter(chapter_id);
    if (!ref) {
      check.problems.push_back("unknown chapter " + chapter_id);
      continue;
    }
    if (pages.size() != static_cast<std::size_t>(ref->chap->pages)) {
      check.problems.push_back("wrong page count in " + path.string());
    }
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const auto file = path.parent_path() / pages[i].at("file").get<std::string>();
      if (!std::filesystem::exists(file)) {
        check.problems.push_back("missing " + file.string());
        continue;
      }
      if (test_support::read_file(file) != service.content().page_bytes(chapter_id, quality, i)) {
        check.problems.push_back("bytes differ: " + file.string());
      }
      // Counts pages compared, including those whose bytes differ; the number means little unless
      // problems is empty.
      ++check.pages;
    }
    if (!std::filesystem::exists(path.parent_path() / "ComicInfo.xml")) {
      check.problems.push_back("no ComicInfo.xml beside " + path.string());
    }
    ++check.chapters;
  }
  return check;
}

// out_ is built from dir_, so dir_ must stay declared before it in the class.
session::session(fake_service::server& service) : service_(service), out_(dir_.path() / "out") {}

// Lines are appended, and write_option lets the last one with a key win. Write "key = value" with
// a space after the key, since the key is taken as the text before the first space.
void session::set(const std::string& section, const std::string& line) {
  extra_[section].push_back(line);
}

void session::unset(const std::string& section, const std::string& key) {
  // Compares the whole key, so "width" leaves a longer key alone, and removes each line that set
  // it.
  std::erase_if(extra_[section],
                [&](const std::string& line) { return line.substr(0, line.find(' ')) == key; });
}

std::filesystem::path session::write_option() {
  std::map<std::string, std::vector<std::string>> sections = {
      {"service",
       {"api_url = \"" + service_.url() + "\"", "report_url = \"" + service_.url() + "/report\"",
        "uploads_url = \"" + service_.url() + "\""}},
      {"download", {"dir = \"" + out_.string() + "\""}},
      {"network", {"retries = 3", "stall_timeout = 3", "connect_timeout = 3"}},
      {"output", {"progress = \"lines\""}}};
  // Sections of the test's own, each key once too.
  for (const auto& [section, lines] : extra_) sections.try_emplace(section);
  std::string text;
  for (auto& [section, lines] : sections) {
    text += "[" + section + "]\n";
    std::map<std::string, std::string> by_key;
    // TOML refuses a key given twice, so lines are merged by key, defaults first: "retries = 3"
    // followed by the test's "retries = 1" leaves the latter alone.
    for (const auto& line : lines) by_key[line.substr(0, line.find(' '))] = line;
    if (const auto own = extra_.find(section); own != extra_.end()) {
      for (const auto& line : own->second) by_key[line.substr(0, line.find(' '))] = line;
    }
    for (const auto& [key, line] : by_key) text += line + "\n";
  }
  // The temporary name is shared, so writing and renaming must happen under one lock. It does not
  // cover extra_: call set and unset before starting runs in other threads.
  const std::lock_guard one_at_a_time{writing_option_};
  const auto path = dir_.path() / "option.toml";
  test_support::write_file(dir_.path() / "option.toml.new", text);
  std::filesystem::rename(dir_.path() / "option.toml.new", path);
  return path;
}

std::map<std::string, std::string> session::environment() {
  return {{"COMICFETCH_OPTION", write_option().string()},
          {"XDG_STATE_HOME", (state_.empty() ? dir_.path() / "state" : state_).string()}};
}

test_support::process_result session::run(
    const std::string& input, std::chrono::seconds deadline,
    std::function<int(const std::string&, const std::string&)> watch) {
  test_support::process_options options;
  options.input = input;
  options.env = environment();
  options.deadline = deadline;
  options.watch = std::move(watch);
  options.file_size_limit = file_size_limit_;
  return test_support::run_process(COMICFETCH_PROGRAM, options);
}

std::vector<zip_entry> read_zip(const std::filesystem::path& path) {
  int failed = 0;
  // ZIP_CHECKCONS makes libzip refuse an archive whose headers disagree, so that shows up here as
  // an exception.
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &failed);
  if (za == nullptr) throw std::runtime_error("cannot open " + path.string());
  std::vector<zip_entry> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &stat);
    // The bytes are read unpacked, so how the entry was kept in the archive has to be noted
    // separately.
    zip_entry e{stat.name, std::string(stat.size, '\0'), stat.comp_method == ZIP_CM_STORE};
    zip_file_t* file = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(file, e.bytes.data(), stat.size);
    zip_fclose(file);
    entries.push_back(std::move(e));
  }
  // Closes the archive without writing anything back.
  zip_discard(za);
  return entries;
}

std::filesystem::path title_folder(const session& run) { return run.out() / "Test Manga"; }

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace download_harness
