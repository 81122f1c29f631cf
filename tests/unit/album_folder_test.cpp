// The title folder a run claims: chosen, marked and locked as one step.
#include <gtest/gtest.h>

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

}  // namespace
