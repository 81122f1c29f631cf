// download_album called as a library: its optional parameters and what it promises callers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <comicfetch/comicfetch.hpp>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "download_harness.hpp"

namespace {

using namespace download_harness;
using fake_service::route;

class recording_downloader : public comicfetch::downloader {
 public:
  bool want_chapter(const comicfetch::chapter_info& chapter) override {
    return chapter.number != skip_number;
  }
  void album_resolved(const comicfetch::album_info&) override { ++resolved; }
  void chapter_done(const comicfetch::chapter_info&, bool complete) override {
    complete ? ++chapters_complete : ++chapters_incomplete;
  }
  void page_saved(const comicfetch::chapter_info&, int, std::uint64_t) override { ++pages; }
  void finished(const comicfetch::result&) override { ++finished_calls; }

  std::string skip_number;
  int resolved = 0, chapters_complete = 0, chapters_incomplete = 0, pages = 0, finished_calls = 0;
};

comicfetch::option settings_for(const fake_service::server& service,
                                const std::filesystem::path& dir) {
  comicfetch::option o;
  o.api_url = service.url();
  o.report_url = "";  // no reports: none may be sent
  o.dir = dir;
  o.retries = 1;
  o.stall_timeout = std::chrono::seconds(3);
  o.progress = comicfetch::progress_mode::none;
  return o;
}

TEST(download_album_call, hooks_filter_and_callback_once) {
  comicfetch::initialise();
  fake_service::server service{small_manga(4, 3)};
  service.start();
  test_support::temp_dir dir;
  recording_downloader hooks;
  hooks.skip_number = "2";
  int callbacks = 0;
  const auto outcome =
      comicfetch::download_album(first_manga_id(service), settings_for(service, dir.path()), &hooks,
                                 [&](const comicfetch::result& r, comicfetch::downloader& d) {
                                   ++callbacks;
                                   EXPECT_EQ(&d, &hooks);
                                   EXPECT_EQ(r.chapters_saved, 3);
                                 });
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(hooks.resolved, 1);
  EXPECT_EQ(hooks.finished_calls, 1);
  EXPECT_EQ(hooks.chapters_complete, 3);
  EXPECT_EQ(hooks.pages, 9);
  EXPECT_TRUE(outcome.complete());
  EXPECT_EQ(outcome.album.title, "Test Manga");
  EXPECT_EQ(outcome.pages_saved, 9);
  EXPECT_EQ(service.count(route::at_home), 3u);  // the filtered chapter cost nothing
  EXPECT_EQ(service.count(route::report), 0u);
  EXPECT_EQ(check_album(service, dir.path()).chapters, 3u);
  // and it is listed, not lost
  ASSERT_EQ(outcome.skipped.size(), 1u);
  EXPECT_EQ(outcome.skipped[0].chapter.number, "2");
  EXPECT_EQ(outcome.skipped[0].reason, "left out by the downloader");
}

// Started with standard error closed (2>&-), no file of a download may take its number, where a
// progress line would land in it: initialise opens the closed descriptor on /dev/null.
TEST(download_album_call, a_closed_standard_descriptor_is_opened_on_dev_null) {
  EXPECT_EXIT(
      {
        ::close(STDERR_FILENO);
        comicfetch::initialise();
        struct stat got {};
        struct stat null {};
        const bool on_null = ::fstat(STDERR_FILENO, &got) == 0 && ::stat("/dev/null", &null) == 0 &&
                             S_ISCHR(got.st_mode) && got.st_rdev == null.st_rdev;
        std::_Exit(on_null ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The option of a library call is checked as the option file is, before anything is asked.
TEST(download_album_call, an_unsound_option_is_refused_naming_the_field) {
  comicfetch::initialise();
  fake_service::server service{small_manga(1, 1)};
  service.start();
  test_support::temp_dir dir;
  const std::vector<std::pair<std::function<void(comicfetch::option&)>, std::string>> cases = {
      {[](auto& o) { o.connections = 0; }, "network.connections must be from 1 to 64, not 0"},
      {[](auto& o) { o.api_rate = 0; }, "service.api_rate must be from 0.1"},
      {[](auto& o) { o.at_home_rate = -3; }, "service.at_home_rate"},
      {[](auto& o) { o.stall_timeout = std::chrono::seconds(0); }, "network.stall_timeout"},
      {[](auto& o) { o.retries = -1; }, "network.retries"},
      {[](auto& o) { o.languages.clear(); }, "download.languages"},
      {[](auto& o) { o.api_url = "file:///etc"; }, "service.api_url"},
      {[](auto& o) { o.quality = "best"; }, "download.quality"}};
  for (const auto& [spoil, expected] : cases) {
    auto settings = settings_for(service, dir.path());
    spoil(settings);
    try {
      comicfetch::download_album(first_manga_id(service), settings);
      ADD_FAILURE() << "accepted: " << expected;
    } catch (const comicfetch::error& failure) {
      EXPECT_EQ(failure.category(), comicfetch::error_category::option);
      EXPECT_NE(std::string(failure.what()).find(expected), std::string::npos) << failure.what();
    }
  }
  EXPECT_EQ(service.count(route::any), 0u);
}

// The feed is paged by what each answer says it holds, not by the limit asked for.
TEST(download_album_call, a_feed_served_in_smaller_pages_than_asked_is_read_whole) {
  comicfetch::initialise();
  fake_service::settings options;
  options.feed_limit_cap = 7;
  fake_service::server service{small_manga(20, 1), options};
  service.start();
  test_support::temp_dir dir;
  const auto outcome =
      comicfetch::download_album(first_manga_id(service), settings_for(service, dir.path()));
  EXPECT_EQ(outcome.chapters_saved, 20);
  EXPECT_EQ(service.count(route::feed), 3u);  // 7 + 7 + 6
  EXPECT_EQ(check_album(service, dir.path()).chapters, 20u);
}

// The feed's first page is asked together with the manga, not after its answer: with the manga's
// first answer a 500 (asked again after a pause), the feed is in before its second try, once.
TEST(download_album_call, the_feed_is_asked_with_the_manga_not_after_it) {
  comicfetch::initialise();
  fake_service::server service{small_manga(2, 1)};
  service.add_fault(fake_service::faults::status(route::manga, 500).times(1));
  service.start();
  test_support::temp_dir dir;
  const auto outcome =
      comicfetch::download_album(first_manga_id(service), settings_for(service, dir.path()));
  EXPECT_EQ(outcome.chapters_saved, 2);
  std::vector<route> asked;
  for (const auto& request : service.log()) {
    if (request.kind == route::manga || request.kind == route::feed) asked.push_back(request.kind);
  }
  ASSERT_EQ(std::count(asked.begin(), asked.end(), route::manga), 2);
  ASSERT_EQ(std::count(asked.begin(), asked.end(), route::feed), 1);
  EXPECT_NE(asked.back(), route::feed);  // in before the manga's second try, not after
}

// Over plain HTTP no transfer waits for another's answer to learn whether the connection could
// be shared: with the first page held 2 s, the chapter's other pages are asked meanwhile. The
// node is a host of its own ("localhost" beside the API's 127.0.0.1), met first by those pages.
TEST(download_album_call, pages_are_asked_while_the_first_answer_is_held) {
  comicfetch::initialise();
  fake_service::settings options;
  options.node_base_url = "http://localhost:{port}/node/{token}";
  fake_service::server service{small_manga(1, 4), options};
  constexpr auto held = std::chrono::seconds(2);
  service.add_fault(fake_service::faults::delay(route::page, held).on_page(0).times(1));
  service.start();
  test_support::temp_dir dir;
  const auto outcome =
      comicfetch::download_album(first_manga_id(service), settings_for(service, dir.path()));
  EXPECT_EQ(outcome.pages_saved, 4);
  std::vector<std::chrono::steady_clock::time_point> asked;
  for (const auto& request : service.log()) {
    if (request.kind == route::page) asked.push_back(request.time);
  }
  ASSERT_EQ(asked.size(), 4u);
  // Half the hold is a wide margin: waiting for the held answer would put them a whole hold later.
  for (const auto at : asked) EXPECT_LT(at - asked.front(), held / 2);
}

// A run that ends with an error still tells the downloader and the callback how it ended.
TEST(download_album_call, a_stopped_run_still_reports_its_end) {
  comicfetch::initialise();
  fake_service::server service{small_manga(2, 2)};
  service.start();
  service.add_fault(fake_service::faults::ban_page(route::at_home).forever());
  test_support::temp_dir dir;
  recording_downloader hooks;
  int callbacks = 0;
  std::string stopped;
  try {
    comicfetch::download_album(first_manga_id(service), settings_for(service, dir.path()), &hooks,
                               [&](const comicfetch::result& r, comicfetch::downloader&) {
                                 ++callbacks;
                                 stopped = r.stopped;
                               });
    ADD_FAILURE() << "a ban was reported as success";
  } catch (const comicfetch::error& failure) {
    EXPECT_EQ(failure.category(), comicfetch::error_category::network);
    EXPECT_EQ(stopped, failure.what());
  }
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(hooks.finished_calls, 1);
}

TEST(download_album_call, incomplete_throws_by_default_and_returns_the_list_when_asked) {
  comicfetch::initialise();
  auto content = small_manga(2, 3);
  const std::string broken = content.titles[0].chapters[0].id;
  fake_service::server service{content};
  service.start();
  service.add_fault(fake_service::faults::status(route::page, 500).on_chapter(broken).forever());
  for (const bool check_exception : {true, false}) {
    SCOPED_TRACE(check_exception);
    test_support::temp_dir dir;
    recording_downloader hooks;
    int callbacks = 0;
    auto call = [&] {
      return comicfetch::download_album(
          first_manga_id(service), settings_for(service, dir.path()), &hooks,
          [&](const comicfetch::result&, comicfetch::downloader&) { ++callbacks; },
          check_exception);
    };
    if (check_exception) {
      try {
        call();
        ADD_FAILURE() << "an incomplete album was reported as success";
      } catch (const comicfetch::error& failure) {
        EXPECT_EQ(failure.category(), comicfetch::error_category::incomplete);
        EXPECT_NE(std::string(failure.what()).find("chapter 1: 3 pages missing"), std::string::npos)
            << failure.what();
      }
    } else {
      const auto outcome = call();
      EXPECT_FALSE(outcome.complete());
      ASSERT_EQ(outcome.failed.size(), 1u);
      EXPECT_EQ(outcome.failed[0].chapter.id, broken);
      EXPECT_EQ(outcome.failed[0].pages_missing, 3);
      EXPECT_EQ(outcome.chapters_saved, 1);
    }
    EXPECT_EQ(callbacks, 1);  // also when the call then throws
    EXPECT_EQ(hooks.chapters_incomplete, 1);
    EXPECT_EQ(check_album(service, dir.path()).chapters, 1u);
  }
}

}  // namespace

// One query reaches at most 10,000 chapters: past that the feed is read one language at a time.
TEST(download_album_call, a_feed_past_the_window_is_read_per_language) {
  comicfetch::initialise();
  fake_service::catalogue content = small_manga(1, 1);
  auto& manga = content.titles[0];
  const auto model = manga.chapters[0];
  manga.chapters.clear();
  for (int i = 1; i <= 10200; ++i) {
    auto c = fake_service::make_chapter(content.seed, "w" + std::to_string(i), std::nullopt,
                                        std::to_string((i + 1) / 2), 1, i % 2 ? "en" : "ja");
    c.groups = model.groups;
    manga.chapters.push_back(std::move(c));
  }
  fake_service::settings no_limits;
  no_limits.rate_limit = false;
  fake_service::server service{content, no_limits};
  service.start();
  test_support::temp_dir dir;
  auto settings = settings_for(service, dir.path());
  settings.languages = {"en", "ja"};
  settings.api_rate = 1000;
  // The fake builds each page of a 10,200-chapter feed in seconds under the race checker, with
  // other tests beside it: its silence meanwhile is not a stalled line.
  settings.stall_timeout = std::chrono::seconds(60);
  class only_first : public recording_downloader {
   public:
    bool want_chapter(const comicfetch::chapter_info& c) override { return c.number == "1"; }
  } first_only;
  const auto outcome = comicfetch::download_album(first_manga_id(service), settings, &first_only);
  // Every chapter number was seen (5,100 of them), though each language alone is under the window.
  EXPECT_EQ(outcome.album.chapters_planned, 5100);
  EXPECT_TRUE(outcome.failed.empty());
  const auto log = service.log();
  std::size_t single_language_queries = 0;
  for (const auto& request : log) {
    if (request.kind == route::feed && request.query_values("translatedLanguage[]").size() == 1) {
      ++single_language_queries;
    }
  }
  EXPECT_GE(single_language_queries, 2u * 11u);  // 5,100 chapters a language, 500 a page
}
