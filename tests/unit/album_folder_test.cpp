// The title folder a run claims: chosen, marked and locked as one step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <barrier>
#include <optional>
#include <set>
#include <thread>

#include "comicfetch/comicfetch.hpp"
#include "storage/album_folder.hpp"
#include "storage/names.hpp"
#include "support/temp_dir.hpp"

namespace {

using comicfetch::service::manga;
namespace storage = comicfetch::storage;

manga titled(std::string id, std::string title) {
  manga m;
  m.id = std::move(id);
  m.title = std::move(title);
  return m;
}

// Two titles whose names clean alike, claimed at the same instant, get a folder each; neither is
// told that another run holds its album. Repeated, as the two threads meet at different points.
TEST(album_folder, titles_that_clean_alike_claimed_at_once_get_a_folder_each) {
  const manga first = titled("11111111-aaaa-4aaa-8aaa-aaaaaaaaaaaa", "Twin: Title");
  const manga second = titled("22222222-bbbb-4bbb-8bbb-bbbbbbbbbbbb", "Twin/ Title");
  ASSERT_EQ(storage::portable_name(first.title, "x"), storage::portable_name(second.title, "x"));
  constexpr int rounds = 20;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    test_support::temp_dir dir;
    std::barrier start{2};
    std::optional<storage::claimed_folder> claimed[2];
    std::string failure[2];
    const auto claim = [&](int which, const manga& m) {
      start.arrive_and_wait();
      try {
        claimed[which].emplace(storage::claim_title_folder(dir.path(), m));
      } catch (const std::exception& e) {
        failure[which] = e.what();
      }
    };
    {
      std::jthread a{claim, 0, std::cref(first)};
      std::jthread b{claim, 1, std::cref(second)};
    }
    ASSERT_TRUE(claimed[0]) << failure[0];
    ASSERT_TRUE(claimed[1]) << failure[1];
    EXPECT_NE(claimed[0]->folder, claimed[1]->folder);
    // The same manga again, while its run holds it, is refused.
    EXPECT_THROW(storage::claim_title_folder(dir.path(), first), comicfetch::error);
  }
}

// Whether a title is here already is asked while its chapter list comes: a download folder that
// cannot be listed is taken to hold it (nothing is asked early), and claiming it then says why.
TEST(album_folder, a_download_folder_that_cannot_be_listed_is_taken_to_hold_the_title) {
  test_support::temp_dir dir;
  test_support::write_file(dir.path() / "a file", "not a folder");
  const manga m = titled("33333333-cccc-4ccc-8ccc-cccccccccccc", "A Title");
  EXPECT_TRUE(storage::has_title_folder(dir.path() / "a file", m));
  EXPECT_THROW(storage::claim_title_folder(dir.path() / "a file", m), comicfetch::error);
  EXPECT_FALSE(storage::has_title_folder(dir.path() / "not yet made", m));
}

// While another run is choosing its folder (it holds the download folder's lock), the wait is told
// through the hook, in words, and its end too. The other run lets go once the wait is told.
TEST(album_folder, a_wait_for_another_run_choosing_is_told) {
  test_support::temp_dir dir;
  const int other = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  std::vector<std::pair<std::chrono::seconds, std::string>> told;
  const auto claimed = storage::claim_title_folder(
      dir.path(), titled("33333333-cccc-4ccc-8ccc-cccccccccccc", "Waiting"),
      [&](std::chrono::seconds left, const std::string& why) {
        if (told.empty()) ::close(other);  // the other run is done choosing
        told.emplace_back(left, why);
      });
  EXPECT_EQ(claimed.folder, dir.path() / "Waiting");
  ASSERT_GE(told.size(), 2u);
  EXPECT_GT(told.front().first.count(), 0);
  EXPECT_LE(told.front().first, std::chrono::seconds(10));
  EXPECT_EQ(told.front().second,
            "another comicfetch run is choosing its title folder in " + dir.path().string());
  EXPECT_EQ(told.back(), std::make_pair(std::chrono::seconds(0), std::string{}));
}

}  // namespace
