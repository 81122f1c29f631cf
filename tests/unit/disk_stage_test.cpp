// The disk stage's results come back on the loop, typed; a failure on its threads is one of them.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "download/disk_stage.hpp"
#include "fake_service.hpp"
#include "storage/chapter_identity.hpp"
#include "storage/manifest.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using comicfetch::download::checked_page;
using comicfetch::download::disk_stage;
using comicfetch::download::prepared_folder;
using comicfetch::http::body_verdict;
using comicfetch::http::engine;
using comicfetch::http::owner;

const std::string chapter_id = "11111111-2222-3333-4444-555555555555";

std::string image(std::uint64_t seed) {
  return fake_service::generate_image(fake_service::image_format::png, 3000, seed);
}

class disk_stage_test : public testing::Test {
 protected:
  // Runs the loop until `ready`: every result arrives through it.
  void run_until(const bool& ready) {
    loop_.run([&] { return ready; });
    ASSERT_TRUE(ready);
  }

  test_support::temp_dir dir_;
  comicfetch::option settings_;
  engine loop_{settings_};
  owner results_{loop_};
  disk_stage disk_{results_, false};
};

// Pages an earlier run left are taken when they pass the checks against their names, and only
// those: a page whose bytes are not its name's, or not an image, is fetched again.
TEST_F(disk_stage_test, prepare_counts_the_pages_an_earlier_run_saved) {
  const fs::path folder = dir_.path() / "Ch. 0001";
  fs::create_directories(folder);
  const std::string good = image(1);
  test_support::write_file(folder / "001.png", good);
  test_support::write_file(folder / "002.png", image(2));
  test_support::write_file(folder / "003.png", "<html>not an image</html>");
  std::vector<comicfetch::download::page_place> places = {
      {"001.png", fake_service::sha256_hex(good)},
      {"002.png", fake_service::sha256_hex(image(3))},
      {"003.png", ""},
      {"004.png", ""}};
  bool ready = false;
  prepared_folder got;
  disk_.prepare(folder, {chapter_id, "data"}, places, [&](prepared_folder&& prepared) {
    got = std::move(prepared);
    ready = true;
  });
  run_until(ready);
  ASSERT_FALSE(got.failure);
  ASSERT_EQ(got.found.size(), 4u);
  ASSERT_TRUE(got.found[0].has_value());
  EXPECT_EQ(got.found[0]->sha256, fake_service::sha256_hex(good));
  EXPECT_FALSE(got.found[1].has_value());
  EXPECT_FALSE(got.found[2].has_value());
  EXPECT_FALSE(got.found[3].has_value());
  const auto marked = comicfetch::storage::folder_identity(folder);
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ(marked->chapter_id, chapter_id);
}

// A page checked: its verdict and digest, whether it was held whole (written on the check thread)
// or is read back; a page that cannot be written or read back, and a chapter that cannot be
// committed, come back as failures on the loop instead of ending the program.
TEST_F(disk_stage_test, checks_and_failures_come_back_as_results) {
  comicfetch::downloader hooks;
  const auto held = std::make_shared<comicfetch::storage::held_pages>(
      1 << 20, comicfetch::storage::grown_rooms_cap);
  const auto received = [&](const fs::path& final_path, const std::string& bytes) {
    auto sink = std::make_shared<comicfetch::storage::page_sink>(final_path, hooks, held);
    EXPECT_TRUE(sink->write(bytes.data(), bytes.size()));
    EXPECT_TRUE(sink->finish());
    return sink;
  };
  const std::string small = image(4);
  const std::string large = image(5) + std::string(comicfetch::storage::largest_held_page, 'x');
  auto small_sink = received(dir_.path() / "001.png", small);
  auto large_sink = received(dir_.path() / "002.png", large);
  auto unwritable = received(dir_.path() / "no such folder" / "003.png", small);
  auto unreadable = received(dir_.path() / "004.png", large);
  ASSERT_TRUE(small_sink->held_whole());
  ASSERT_FALSE(large_sink->held_whole());
  fs::remove(unreadable->part_path());
  std::map<std::string, checked_page> got;
  std::exception_ptr commit_failure;
  int ready = 0;
  const auto check = [&](std::string name, std::shared_ptr<comicfetch::storage::page_sink> sink,
                         std::string digest) {
    disk_.check(std::move(sink), std::move(digest), [&, name](checked_page&& checked) {
      got[name] = std::move(checked);
      ++ready;
    });
  };
  check("small", small_sink, fake_service::sha256_hex(small));
  // Not its name's digest, and an image that does not end where a PNG must.
  check("large", large_sink, "");
  check("unwritable", unwritable, "");
  check("unreadable", unreadable, "");
  comicfetch::storage::chapter_commit nowhere{dir_.path() / "no such folder", {}, {}, "", true};
  disk_.commit(std::move(nowhere), [&](std::exception_ptr failure) {
    commit_failure = failure;
    ++ready;
  });
  loop_.run([&] { return ready == 5; });
  ASSERT_EQ(ready, 5);
  EXPECT_FALSE(got["small"].failure);
  EXPECT_EQ(got["small"].judged.verdict, body_verdict::good) << got["small"].judged.reason;
  EXPECT_EQ(got["small"].digest, fake_service::sha256_hex(small));
  EXPECT_EQ(test_support::read_file(small_sink->part_path()), small);  // written whole
  EXPECT_FALSE(got["large"].failure);
  EXPECT_EQ(got["large"].judged.verdict, body_verdict::damaged);
  EXPECT_EQ(got["large"].digest, fake_service::sha256_hex(large));
  for (const char* failed : {"unwritable", "unreadable"}) {
    ASSERT_TRUE(got[failed].failure) << failed;
    try {
      std::rethrow_exception(got[failed].failure);
    } catch (const comicfetch::error& e) {
      EXPECT_EQ(e.category(), comicfetch::error_category::storage) << failed;
      EXPECT_NE(std::string(e.what()).find(std::string(
                    failed == std::string("unwritable") ? "003.png.part" : "004.png.part")),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_TRUE(commit_failure);
  // The pages let go, none leaves a part file, and the room they held is back.
  for (auto* sink : {&small_sink, &large_sink, &unwritable, &unreadable}) sink->reset();
  got.clear();
  EXPECT_TRUE(fs::is_empty(dir_.path())) << "a part file was left";
  EXPECT_EQ(held->held(), 0u);
}

// Chapters written while a sync is awaited share the next one, and each hears how it went: all of
// them are marked complete, or, when that pass fails, every one of them hears the failure (none
// is told it was saved).
TEST(disk_stage, chapters_written_together_share_a_pass_and_each_hears_how_it_went) {
  test_support::temp_dir dir;
  const comicfetch::option settings;
  engine loop{settings};
  owner results{loop};
  // Long enough that chapters committed together are surely written within it.
  disk_stage disk{results, true, std::chrono::milliseconds{1000}};
  const auto commit = [&](const std::string& name, std::vector<std::exception_ptr>& heard) {
    const fs::path folder = dir.path() / name;
    fs::create_directories(folder);
    comicfetch::storage::manifest contents;
    contents.chapter.id = chapter_id;
    disk.commit({folder, {}, contents, "<ComicInfo/>", true},
                [&heard](std::exception_ptr failure) { heard.push_back(failure); });
    return folder;
  };
  const auto heard_from = [&](const std::vector<std::exception_ptr>& heard, std::size_t count) {
    loop.run([&] { return heard.size() == count; });
    return heard.size() == count;
  };
  // The first pass ends a sync, so the next chapters wait for one pass together.
  std::vector<std::exception_ptr> first;
  const auto first_folder = commit("Ch. 0001", first);
  ASSERT_TRUE(heard_from(first, 1));
  EXPECT_FALSE(first[0]);
  EXPECT_TRUE(fs::exists(first_folder / "manifest.json"));

  std::vector<std::exception_ptr> together;
  const auto second = commit("Ch. 0002", together);
  const auto third = commit("Ch. 0003", together);
  ASSERT_TRUE(heard_from(together, 2));
  EXPECT_FALSE(together[0]);
  EXPECT_FALSE(together[1]);
  EXPECT_TRUE(fs::exists(second / "manifest.json"));
  EXPECT_TRUE(fs::exists(third / "manifest.json"));

  // A folder in the manifest's place: that chapter's mark cannot take its name.
  std::vector<std::exception_ptr> failing;
  fs::create_directories(dir.path() / "Ch. 0005" / "manifest.json" / "in the way");
  commit("Ch. 0004", failing);
  commit("Ch. 0005", failing);
  ASSERT_TRUE(heard_from(failing, 2));
  EXPECT_TRUE(failing[0]);
  EXPECT_TRUE(failing[1]);
}

}  // namespace
