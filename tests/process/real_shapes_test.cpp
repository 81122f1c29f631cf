// The real program against answers in the untidy shapes the real service gives: every hosted
// chapter saved byte for byte under clean names, none skipped, however the feed is paged.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "download_harness.hpp"
#include "support/process.hpp"

namespace {

using namespace download_harness;
using fake_service::route;

std::set<std::string> folders_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory() && !name.starts_with('.')) names.insert(name);
  }
  return names;
}

// The most chapters one feed answer holds, whatever the client asks for.
class real_shapes : public testing::TestWithParam<int> {};

TEST_P(real_shapes, every_hosted_chapter_is_saved_under_a_clean_name) {
  fake_service::settings options;
  options.real_shapes = true;
  options.feed_limit_cap = GetParam();
  fake_service::server service{fake_service::make_catalogue("real_shapes"), options};
  service.start();
  session run{service};
  const auto result = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(result.status(), 0) << result.err;

  const auto& chapters = service.content().content().titles.at(0).chapters;
  std::set<std::string> hosted;
  for (const auto& c : chapters) {
    if (c.pages > 0) hosted.insert(c.id);
  }
  const auto check = check_album(service, run.out());
  EXPECT_EQ(check.problems, std::vector<std::string>{});
  EXPECT_EQ(check.chapter_ids, hosted);
  // The external-only release of chapter 6 gives way to the hosted one: nothing is skipped, and
  // the external one is never asked for pages.
  EXPECT_TRUE(contains(result.err, " 0 skipped, 0 failed")) << result.err;
  EXPECT_EQ(service.count(route::at_home), hosted.size());
  const auto cap = static_cast<std::size_t>(GetParam());
  EXPECT_EQ(service.count(route::feed), (chapters.size() + cap - 1) / cap);
  EXPECT_EQ(service.rate_limited(), 0u);

  // The title has only a ja-ro name; chapter titles lose the white space around them, quotes
  // and slashes become '_', right-to-left text stays without its direction mark.
  const auto title = run.out() / "Kagami no Mori no Ojousama";
  ASSERT_TRUE(std::filesystem::is_directory(title)) << result.err;
  auto folders = folders_in(title);
  // Untitled oneshots are chapters of their own: one takes the plain name, the others are told
  // apart by their ids.
  std::set<std::string> untitled;
  for (const auto& c : chapters) {
    if (!c.number && c.title.value_or("").find_first_not_of(' ') == std::string::npos) {
      untitled.insert("Oneshot [" + c.id.substr(0, 8) + "]");
    }
  }
  ASSERT_EQ(untitled.size(), 3u);
  ASSERT_EQ(folders.erase("Oneshot"), 1u) << testing::PrintToString(folders);
  std::size_t told_apart = 0;
  for (const auto& name : untitled) told_apart += folders.erase(name);
  EXPECT_EQ(told_apart, untitled.size() - 1) << testing::PrintToString(folders);
  EXPECT_EQ(folders,
            (std::set<std::string>{"Ch. 0001 - The Mirror", "Ch. 0002", "Ch. 0003",
                                   "Ch. 0004 - _Quoted_ Words", "Ch. 0005 - مرآة الغابة",
                                   "Ch. 0006 - The Other Side", "Ch. 0007 - Part 1 Part 2",
                                   "Ch. 0007.5 - Before_After", "Oneshot - Volume 2 Extras"}));

  const auto info = [&](const std::string& folder) {
    return test_support::read_file(title / folder / "ComicInfo.xml");
  };
  EXPECT_TRUE(contains(info("Ch. 0001 - The Mirror"), "<Title>The Mirror</Title>"));
  EXPECT_TRUE(contains(info("Ch. 0002"),
                       "<ScanInformation>Moonlit Mirror Scans, Hare &amp; Tortoise</"
                       "ScanInformation>"))
      << info("Ch. 0002");
  // Its group came without a name; chapter 7 names it.
  EXPECT_TRUE(contains(info("Ch. 0005 - مرآة الغابة"), "<ScanInformation>Quiet Glade<"))
      << info("Ch. 0005 - مرآة الغابة");
  EXPECT_FALSE(contains(info("Ch. 0003"), "<ScanInformation>")) << info("Ch. 0003");
  EXPECT_TRUE(contains(result.err, "Quiet Glade")) << result.err;
}

INSTANTIATE_TEST_SUITE_P(feed_pages, real_shapes, testing::Values(500, 2),
                         [](const testing::TestParamInfo<int>& info) {
                           return "at_most_" + std::to_string(info.param);
                         });

}  // namespace
