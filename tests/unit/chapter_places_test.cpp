// A chapter left unfinished where another format receives pages moves to where this run receives
// them only when its marker says exactly whose pages they are, and never over anything.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <set>
#include <string>

#include "http/stop_request.hpp"
#include "storage/chapter_commit.hpp"
#include "storage/chapter_identity.hpp"
#include "storage/chapter_places.hpp"
#include "storage/manifest.hpp"
#include "storage/sha256.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace storage = comicfetch::storage;

const std::string chapter_id = "11111111-2222-3333-4444-555555555555";
const std::string page_bytes = "page one";
constexpr const char* name = "Ch. 0001";

enum class manifest_kind { none, missing_a_page, whole };
enum class destination { missing, empty_folder, holding_a_file };

struct move_case {
  std::string name;
  std::string from;                           // "" (title folder), ".staging" or ".chapters"
  std::optional<std::string> marker_quality;  // nullopt: no marker
  manifest_kind manifest = manifest_kind::none;
  std::string to;
  destination there = destination::missing;
  bool moves = false;
};

void PrintTo(const move_case& c, std::ostream* out) { *out << c.name; }

class unfinished_chapter_move : public testing::TestWithParam<move_case> {};

TEST_P(unfinished_chapter_move, only_exactly_this_chapter_and_only_into_nothing) {
  const auto& c = GetParam();
  test_support::temp_dir dir;
  const fs::path title = dir.path();
  const fs::path source = title / c.from / name;
  const fs::path target = title / c.to / name;
  fs::create_directories(source);
  test_support::write_file(source / "001.png", page_bytes);
  if (c.marker_quality) storage::mark_chapter_folder(source, {chapter_id, *c.marker_quality});
  if (c.manifest != manifest_kind::none) {
    storage::manifest m;
    m.manga_id = "manga";
    m.chapter.id = chapter_id;
    m.quality = "data";
    m.pages = {{"001.png", page_bytes.size(), ""}};
    if (c.manifest == manifest_kind::missing_a_page) m.pages.push_back({"002.png", 5, ""});
    test_support::write_file(source / storage::manifest_name, storage::manifest_json(m));
  }
  if (c.there != destination::missing) fs::create_directories(target);
  if (c.there == destination::holding_a_file) test_support::write_file(target / "002.png", "x");

  const auto index = storage::scan_album(title);
  EXPECT_EQ(storage::move_unfinished_chapter(title, index, {chapter_id, "data"}, target), c.moves);
  EXPECT_EQ(fs::exists(target / "001.png"), c.moves);
  EXPECT_EQ(fs::exists(source), !c.moves);
  if (c.moves) {
    EXPECT_EQ(test_support::read_file(target / "001.png"), page_bytes);
  }
  if (c.there == destination::holding_a_file) {
    EXPECT_EQ(test_support::read_file(target / "002.png"), "x");  // never replaced
  }
}

INSTANTIATE_TEST_SUITE_P(
    table, unfinished_chapter_move,
    testing::Values(
        move_case{"folder_to_kept", "", "data", manifest_kind::none, ".chapters",
                  destination::missing, true},
        move_case{"staging_to_folder", ".staging", "data", manifest_kind::none, "",
                  destination::missing, true},
        move_case{"kept_to_staging_over_an_empty_folder", ".chapters", "data",
                  manifest_kind::missing_a_page, ".staging", destination::empty_folder, true},
        move_case{"the_other_quality_stays", "", "data-saver", manifest_kind::none, ".chapters",
                  destination::missing, false},
        // The manifest names the chapter too, but only the marker says the pages are its.
        move_case{"a_manifest_without_a_marker_stays", "", std::nullopt,
                  manifest_kind::missing_a_page, ".chapters", destination::missing, false},
        move_case{"nothing_goes_over_pages_already_there", ".staging", "data", manifest_kind::none,
                  ".chapters", destination::holding_a_file, false},
        // A complete chapter is kept or packed as it is, never taken apart as unfinished.
        move_case{"a_complete_chapter_is_not_unfinished", "", "data", manifest_kind::whole,
                  ".chapters", destination::missing, false}),
    [](const testing::TestParamInfo<move_case>& info) { return info.param.name; });

}  // namespace

// A run stopped while it wrote a new chapter folder's marker leaves only the marker's `.part`:
// that folder holds nothing whole, so its name stays free for the chapter, where before it was
// taken for good and the chapter went under another name beside it.
TEST(scan_album, a_folder_of_unfinished_files_only_leaves_its_name_free) {
  test_support::temp_dir dir;
  const fs::path title = dir.path();
  test_support::write_file(title / "Ch. 0002" / ".comicfetch-chapter.json.part", "{\"chap");
  fs::create_directories(title / "Ch. 0003");
  test_support::write_file(title / "Ch. 0004" / "001.png.part", "half");
  test_support::write_file(title / "Ch. 0004" / "notes.txt", "someone's");
  const auto index = storage::scan_album(title);
  EXPECT_FALSE(index.taken.contains(storage::name_key("Ch. 0002")));
  EXPECT_FALSE(index.taken.contains(storage::name_key("Ch. 0003")));
  EXPECT_TRUE(index.taken.contains(storage::name_key("Ch. 0004")));  // a whole file of someone's
}

namespace {

// A kept chapter is committed without a sync; after a power cut its files can keep their sizes and
// lose their bytes. The next scan counts it complete only once every file matches its digest, and
// a chapter that does not match gives up only the files that differ.
enum class damage { none, a_page_rewritten, comic_info_lost };

struct unsynced_case {
  std::string name;
  damage done = damage::none;
  bool complete = true;
};

void PrintTo(const unsynced_case& c, std::ostream* out) { *out << c.name; }

class unsynced_kept_chapter : public testing::TestWithParam<unsynced_case> {};

const std::vector<std::string> unsynced_pages = {"page one", "page two"};

// A kept chapter of unsynced_pages committed without a sync; returns its folder.
fs::path commit_unsynced_kept_chapter(const fs::path& title) {
  const fs::path kept = title / storage::kept_chapters_folder / name;
  fs::create_directories(kept);
  const std::vector<std::string>& bytes = unsynced_pages;
  storage::manifest m;
  m.manga_id = "manga";
  m.chapter.id = chapter_id;
  m.quality = "data";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::string file = "00" + std::to_string(i + 1) + ".png";
    test_support::write_file(kept / file, bytes[i]);
    m.pages.push_back({file, bytes[i].size(), storage::sha256_hex(bytes[i])});
  }
  storage::mark_chapter_folder(kept, {chapter_id, "data"});
  storage::commit_chapter({kept, {}, m, "<ComicInfo/>", false});
  return kept;
}

TEST_P(unsynced_kept_chapter, counts_complete_only_once_its_digests_match) {
  const auto& c = GetParam();
  test_support::temp_dir dir;
  const fs::path title = dir.path();
  const fs::path kept = commit_unsynced_kept_chapter(title);
  const std::vector<std::string>& bytes = unsynced_pages;
  ASSERT_FALSE(storage::read_manifest(kept)->pages_synced);

  if (c.done == damage::a_page_rewritten) test_support::write_file(kept / "002.png", "page 2!!");
  if (c.done == damage::comic_info_lost) fs::remove(kept / storage::comic_info_name);

  const auto index = storage::scan_album(title);
  ASSERT_EQ(index.by_id.count(chapter_id), 1u);  // by its marker when not complete
  EXPECT_EQ(index.by_id.find(chapter_id)->second.complete, c.complete);
  const auto after = storage::read_manifest(kept);
  EXPECT_EQ(after.has_value(), c.complete);
  if (after) {
    EXPECT_TRUE(after->pages_synced);  // checked once, not at every run
  }
  EXPECT_EQ(test_support::read_file(kept / "001.png"), bytes[0]);
  EXPECT_EQ(fs::exists(kept / "002.png"), c.done != damage::a_page_rewritten);
}

INSTANTIATE_TEST_SUITE_P(
    table, unsynced_kept_chapter,
    testing::Values(unsynced_case{"untouched", damage::none, true},
                    unsynced_case{"a_page_rewritten_at_its_size", damage::a_page_rewritten, false},
                    unsynced_case{"comic_info_lost", damage::comic_info_lost, false}),
    [](const testing::TestParamInfo<unsynced_case>& info) { return info.param.name; });

// Checking kept chapters reads their pages through, which takes a while on a large album: a stop
// asked meanwhile (Ctrl-C) ends the scan before the next chapter, leaving it to the next run.
TEST(scan_album, a_stop_asked_ends_it_before_the_next_chapter_and_leaves_that_one_as_it_was) {
  test_support::temp_dir dir;
  const fs::path kept = commit_unsynced_kept_chapter(dir.path());
  {
    // The request is the process's: whatever happens here, the tests after it never see it.
    struct stop_for_this_scope {
      stop_for_this_scope() { http::request_stop(SIGINT); }
      ~stop_for_this_scope() { http::clear_stop(); }
    } const stop;
    try {
      storage::scan_album(dir.path());
      ADD_FAILURE() << "the scan went on after the stop";
    } catch (const error& stopped) {
      EXPECT_EQ(stopped.category(), error_category::interrupted) << stopped.what();
    }
  }
  EXPECT_FALSE(storage::read_manifest(kept)->pages_synced);
  const auto index = storage::scan_album(dir.path());
  ASSERT_EQ(index.by_id.count(chapter_id), 1u);
  EXPECT_TRUE(index.by_id.find(chapter_id)->second.complete);
}

// Once committed, synced or not, a chapter folder holds its pages, ComicInfo.xml, its manifest and
// its marker: a page of another upload and the part a stopped transfer left are gone.
TEST(committed_chapter, holds_its_own_files_only) {
  for (const bool synced : {true, false}) {
    SCOPED_TRACE(synced ? "synced" : "not synced");
    test_support::temp_dir dir;
    const fs::path folder = dir.path() / name;
    fs::create_directories(folder);
    storage::mark_chapter_folder(folder, {chapter_id, "data"});
    std::set<std::string> expected = {"001.png", "002.png", storage::comic_info_name,
                                      storage::manifest_name};
    for (const auto& entry : fs::directory_iterator(folder)) {
      expected.insert(entry.path().filename().string());  // the marker
    }
    storage::manifest m;
    m.manga_id = "manga";
    m.chapter.id = chapter_id;
    m.quality = "data";
    for (const std::string file : {"001.png", "002.png"}) {
      test_support::write_file(folder / file, page_bytes);
      m.pages.push_back({file, page_bytes.size(), storage::sha256_hex(page_bytes)});
    }
    test_support::write_file(folder / "003.png", "another upload's page");
    test_support::write_file(folder / "004.png.part", "half a page");
    storage::commit_chapter({folder, {}, m, "<ComicInfo/>", synced});
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) {
      left.insert(entry.path().filename().string());
    }
    EXPECT_EQ(left, expected);
  }
}

}  // namespace

namespace {

// Where each format receives a chapter's pages, and whether they are synced there: in view and
// synced for folders only; an archive's pages wait in staging, a book's in the kept chapters.
struct receiving_case {
  comicfetch::storage_format format;
  comicfetch::bundle_size bundle;
  std::string under;  // "" (the title folder), ".staging" or ".chapters"
  bool synced;
};

class receiving : public testing::TestWithParam<receiving_case> {};

TEST_P(receiving, each_format_receives_where_it_builds) {
  const auto& c = GetParam();
  comicfetch::option settings;
  settings.format = c.format;
  settings.bundle = c.bundle;
  const fs::path title = "/albums/Title";
  const fs::path expected = c.under.empty() ? title / name : title / c.under / name;
  EXPECT_EQ(storage::receiving_folder(settings, title, name), expected);
  EXPECT_EQ(storage::pages_synced_where_received(settings), c.synced);
}

using comicfetch::bundle_size;
using comicfetch::storage_format;
INSTANTIATE_TEST_SUITE_P(
    formats, receiving,
    testing::Values(receiving_case{storage_format::folder, bundle_size::chapter, "", true},
                    receiving_case{storage_format::cbz, bundle_size::chapter, ".staging", false},
                    receiving_case{storage_format::cbz, bundle_size::volume, ".chapters", false},
                    receiving_case{storage_format::epub, bundle_size::chapter, ".chapters", false},
                    receiving_case{storage_format::pdf, bundle_size::album, ".chapters", false}));

}  // namespace
