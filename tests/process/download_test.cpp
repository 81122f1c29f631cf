// The real program against the fake service: whole albums, reruns, identifiers, plans and names.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "download_harness.hpp"

namespace {

using namespace download_harness;
using fake_service::route;
using namespace std::chrono_literals;

TEST(download, whole_album_byte_for_byte_then_a_rerun_costs_no_page_request) {
  fake_service::server service{small_manga(6, 5)};
  service.start();
  session run{service};
  const auto first = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(first.status(), 0) << first.err;
  EXPECT_EQ(first.out, prompt);  // standard output carries the prompt alone
  const auto check = check_album(service, run.out());
  EXPECT_EQ(check.chapters, 6u);
  EXPECT_EQ(check.pages, 30u);
  EXPECT_EQ(check.problems, std::vector<std::string>{});
  EXPECT_TRUE(contains(first.err, "credits:  MangaDex")) << first.err;
  EXPECT_TRUE(contains(first.err, "Test Scans")) << first.err;

  // How it spoke to the service.
  EXPECT_EQ(service.rate_limited(), 0u);
  EXPECT_EQ(service.count(route::page), 30u);  // nothing fetched twice
  // Reports are fire and forget: the run does not wait long for the last ones, so on a loaded
  // machine a few may be dropped; never more than one per page fetched.
  std::set<std::string> reported;
  for (const auto& request : service.log()) {
    if (request.kind == route::report) {
      EXPECT_TRUE(reported.insert(nlohmann::json::parse(request.body).at("url")).second);
    }
  }
  EXPECT_GE(reported.size(), 1u);
  EXPECT_LE(reported.size(), 30u);
  for (const auto& request : service.log()) {
    EXPECT_TRUE(request.header("User-Agent").starts_with("comicfetch/")) << request.path;
    // Pages, API calls and reports alike (each has its own way to its headers).
    EXPECT_EQ(request.header("Accept"), "application/json, image/*;q=0.9, */*;q=0.5")
        << request.path;
    EXPECT_FALSE(request.has_header("Authorization") || request.has_header("Cookie") ||
                 request.has_header("Via"))
        << request.path;
    if (request.kind == route::feed) {
      EXPECT_EQ(request.query_values("contentRating[]"),
                (std::vector<std::string>{"safe", "suggestive", "erotica", "pornographic"}));
    }
    if (request.kind == route::report) {
      const auto body = nlohmann::json::parse(request.body);
      EXPECT_TRUE(body.at("success").get<bool>());
      EXPECT_GT(body.at("bytes").get<int>(), 0);
      EXPECT_TRUE(body.at("url").get<std::string>().starts_with(service.url() + "/node/"));
    }
  }

  service.clear_log();
  const auto second = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(second.status(), 0) << second.err;
  EXPECT_EQ(service.count(route::at_home), 0u);
  EXPECT_EQ(service.count(route::page), 0u);
  EXPECT_TRUE(contains(second.err, "6 already complete")) << second.err;

  // A chapter published since is added; the rest stay as they are.
  fake_service::server grown{small_manga(7, 5)};
  grown.start();
  session again{grown};
  std::filesystem::copy(run.out(), again.out(), std::filesystem::copy_options::recursive);
  const auto third = again.run(first_manga_id(grown) + "\n");
  ASSERT_EQ(third.status(), 0) << third.err;
  EXPECT_EQ(grown.count(route::at_home), 1u);
  EXPECT_EQ(grown.count(route::page), 5u);
  EXPECT_EQ(check_album(grown, again.out()).chapters, 7u);
}

TEST(download, a_killed_run_is_finished_by_the_next) {
  fake_service::server service{small_manga(8, 6)};
  service.start();
  session run{service};
  const auto killed = run.run(first_manga_id(service) + "\n", std::chrono::seconds(60),
                              [&](const std::string&, const std::string&) {
                                return service.count(route::page) >= 20 ? SIGKILL : 0;
                              });
  ASSERT_EQ(killed.signal, SIGKILL);
  // Whatever the kill left, nothing on disk claims to be more than it is.
  EXPECT_EQ(check_album(service, run.out()).problems.size(), [&] {
    std::size_t parts = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(run.out())) {
      parts += e.path().extension() == ".part";
    }
    return parts;
  }());
  // The pages the kill left whole on disk (complete chapters and unfinished ones alike); pages
  // in flight or not yet written when it came are the rerun's to fetch.
  const auto served = pages_of(service, {1, 2, 3, 4, 5, 6, 7, 8});
  const std::set<std::string> page_bytes(served.begin(), served.end());
  std::set<std::string> kept;
  for (const auto& e : std::filesystem::recursive_directory_iterator(run.out())) {
    if (!e.is_regular_file() || e.path().extension() == ".part") continue;
    auto bytes = test_support::read_file(e.path());
    if (page_bytes.count(bytes)) kept.insert(std::move(bytes));
  }
  service.clear_log();
  const auto rerun = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(rerun.status(), 0) << rerun.err;
  const auto check = check_album(service, run.out());
  EXPECT_EQ(check.chapters, 8u);
  EXPECT_EQ(check.problems, std::vector<std::string>{});
  EXPECT_LE(service.count(route::page), page_bytes.size() - kept.size())
      << "pages already saved were fetched again";
}

struct identifier_case {
  std::string name;
  std::string input;  // {id} stands for the manga's UUID
  int status;
  std::string err_has;
  bool no_request;  // rejected before anything is sent
};

class identifiers : public testing::TestWithParam<identifier_case> {};

TEST_P(identifiers, each_kind_is_understood_or_refused) {
  const auto& c = GetParam();
  fake_service::server service{small_manga(2, 2)};
  service.start();
  session run{service};
  std::string input = c.input;
  if (const auto at = input.find("{id}"); at != std::string::npos) {
    input.replace(at, 4, first_manga_id(service));
  }
  if (const auto at = input.find("{ID}"); at != std::string::npos) {
    std::string upper = first_manga_id(service);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    input.replace(at, 4, upper);
  }
  const auto result = run.run(input);
  EXPECT_EQ(result.status(), c.status) << result.err;
  EXPECT_EQ(result.out, prompt);
  EXPECT_TRUE(contains(result.err, c.err_has)) << result.err;
  if (c.no_request) {
    EXPECT_EQ(service.count(route::any), 0u);
  }
  if (c.status == 0) {
    EXPECT_EQ(check_album(service, run.out()).chapters, 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    table, identifiers,
    testing::Values(
        identifier_case{"uuid", "{id}\n", 0, "done", false},
        identifier_case{"uuid_upper_case_with_spaces_and_cr", "  {ID} \r\n", 0, "done", false},
        identifier_case{"title_link", "https://mangadex.org/title/{id}/test-manga?tab=chapters\n",
                        0, "done", false},
        identifier_case{"www_link_trailing_slash", "https://www.mangadex.org/title/{id}/\n", 0,
                        "done", false},
        identifier_case{"old_numeric_id", "4242\n", 0, "done", false},
        identifier_case{"old_numeric_link", "https://mangadex.org/title/4242/test-manga\n", 0,
                        "done", false},
        identifier_case{"unknown_old_id", "999999\n", 3, "old numeric id 999999", false},
        identifier_case{"unknown_uuid", "0b5e3a4c-1111-4222-8333-944455556666\n", 3,
                        "no manga has the id", false},
        identifier_case{"chapter_link", "https://mangadex.org/chapter/{id}\n", 3, "chapter", true},
        identifier_case{"other_host", "https://example.org/title/{id}\n", 3, "mangadex.org", true},
        identifier_case{"file_scheme", "file:///etc/passwd\n", 3, "", true},
        identifier_case{"path_tricks", "https://mangadex.org/title/../../admin\n", 3, "", true},
        identifier_case{"empty_line", "\n", 2, "", true}),
    [](const testing::TestParamInfo<identifier_case>& info) { return info.param.name; });

TEST(download, nothing_in_the_wanted_languages_names_the_ones_there_are) {
  fake_service::server service{small_manga(2, 2)};
  service.start();
  session run{service};
  run.set("download", "languages = [\"fr\", \"de\"]");
  const auto result = run.run(first_manga_id(service) + "\n");
  EXPECT_EQ(result.status(), 3) << result.err;
  EXPECT_TRUE(contains(result.err, "nothing to download in fr, de")) << result.err;
  EXPECT_TRUE(contains(result.err, "translated into en")) << result.err;
  EXPECT_EQ(service.count(route::at_home), 0u);
}

// The program keeps under the service's limits by itself. Scaled down on both sides, a run whose
// at-home calls alone need several API windows never meets a 429. (The per-minute at-home window
// uses the same limiter; its arithmetic is checked in the unit tests.)
TEST(download, stays_under_the_rate_limits) {
  fake_service::settings limits;
  limits.api_rate = 3;
  limits.api_window = std::chrono::milliseconds(1000);
  limits.at_home_rate = 1000;
  fake_service::server service{small_manga(10, 2), limits};
  service.start();
  session run{service};
  run.set("service", "api_rate = 3");
  run.set("service", "at_home_rate = 1000");
  const auto result = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(result.status(), 0) << result.err;
  EXPECT_EQ(service.rate_limited(), 0u);
  EXPECT_EQ(check_album(service, run.out()).chapters, 10u);
}

// Titles and chapter titles from the service never steer a path: every name is portable and
// everything lands inside the download folder.
TEST(download, hostile_names_stay_portable_and_inside) {
  fake_service::server service{fake_service::make_catalogue("demo")};
  service.start();
  for (const auto& manga : service.content().content().titles) {
    session run{service};
    const auto result = run.run(manga.id + "\n");
    SCOPED_TRACE(manga.title.begin()->second);
    // Some demo titles have nothing in English, or only chapters that cannot be downloaded.
    EXPECT_TRUE(result.status() == 0 || result.status() == 3 || result.status() == 5) << result.err;
    if (!std::filesystem::exists(run.out())) continue;
    EXPECT_EQ(check_album(service, run.out()).problems, std::vector<std::string>{});
    for (const auto& entry : std::filesystem::recursive_directory_iterator(run.out())) {
      const std::string name = entry.path().filename().string();
      EXPECT_LE(name.size(), 255u) << name;
      EXPECT_EQ(name.find_first_of("\\:*?\"<>|"), std::string::npos) << name;
      EXPECT_NE(name.back(), '.') << name;
      EXPECT_NE(name.back(), ' ') << name;
    }
  }
}

// The chapter is uploaded again while it is fetched: a page list of the same length with other
// names comes when a node fails. The chapter starts over: every page and the manifest are of the
// new upload, never a mix of the two.
TEST(download, a_chapter_uploaded_again_during_the_download_is_all_of_the_new_upload) {
  auto content = small_manga(1, 3);
  // The new upload: served by the image node under its own hash, never listed in the feed.
  content.titles[0].chapters.push_back(
      fake_service::make_chapter(content.seed, "uploaded again", "1", "1", 3, "fr"));
  fake_service::server service{content};
  service.start();
  const auto& first = service.content().chapter_at(0);
  const auto& again = service.content().chapter_at(1);
  nlohmann::json names = nlohmann::json::array();
  for (const auto& page : service.content().pages(again, fake_service::quality::data)) {
    names.push_back(page.name);
  }
  const nlohmann::json list = {
      {"result", "ok"},
      {"baseUrl", service.base_url_for(service.permanent_token())},
      {"chapter", {{"hash", again.chap->hash}, {"data", names}, {"dataSaver", names}}}};
  // Page 2 fails once after page 1 is saved: the page list asked again is the new upload's.
  service.add_fault(
      fake_service::faults::status(route::page, 500).on_chapter(first.chap->id).on_page(1));
  service.add_fault(
      fake_service::faults::status(route::at_home, 200, list.dump(), "application/json")
          .on_chapter(first.chap->id)
          .after(1)
          .forever());
  session run{service};
  run.set("network", "connections = 1");
  const auto result = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(result.status(), 0) << result.err;

  const auto& new_pages = service.content().pages(again, fake_service::quality::data);
  std::size_t manifests = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(run.out())) {
    if (entry.path().filename() != "manifest.json") continue;
    ++manifests;
    const auto manifest = nlohmann::json::parse(test_support::read_file(entry.path()));
    ASSERT_EQ(manifest.at("pages").size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& page = manifest.at("pages").at(i);
      EXPECT_EQ(page.at("sha256").get<std::string>(), new_pages.at(i).sha256) << page.dump();
      const auto bytes =
          test_support::read_file(entry.path().parent_path() / page.at("file").get<std::string>());
      EXPECT_EQ(fake_service::sha256_hex(bytes), new_pages.at(i).sha256) << page.dump();
    }
  }
  EXPECT_EQ(manifests, 1u);
}

TEST(download, a_page_that_keeps_failing_makes_the_album_incomplete_and_a_rerun_completes_it) {
  auto content = small_manga(3, 4);
  const std::string broken = content.titles[0].chapters[1].id;
  fake_service::server service{content};
  service.start();
  service.add_fault(fake_service::faults::service_unavailable(route::page)
                        .on_chapter(broken)
                        .on_page(2)
                        .forever());
  session run{service};
  run.set("network", "retries = 1");
  const auto failed = run.run(first_manga_id(service) + "\n");
  EXPECT_EQ(failed.status(), 5) << failed.err;
  EXPECT_TRUE(contains(failed.err, "incomplete")) << failed.err;
  EXPECT_TRUE(contains(failed.err, "page 3")) << failed.err;
  EXPECT_TRUE(contains(failed.err, "run again")) << failed.err;
  EXPECT_EQ(failed.out, prompt);
  auto check = check_album(service, run.out());
  EXPECT_EQ(check.chapters, 2u);  // the broken chapter has no manifest
  EXPECT_EQ(check.problems, std::vector<std::string>{});

  service.clear_faults();
  service.clear_log();
  const auto rerun = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(rerun.status(), 0) << rerun.err;
  EXPECT_EQ(service.count(route::at_home), 1u);
  EXPECT_EQ(service.count(route::page), 1u);  // only the missing page
  EXPECT_EQ(check_album(service, run.out()).chapters, 3u);
}

// A chapter on disk is known by its id: a second untitled oneshot published later is added under a
// name of its own, and the first is neither lost nor fetched again, whatever order they plan in.
TEST(download, a_new_oneshot_beside_an_old_one_is_added_and_the_old_one_kept) {
  auto content = small_manga(1, 3);
  auto& chapters = content.titles[0].chapters;
  chapters[0].number.reset();
  chapters[0].title.reset();
  chapters[0].volume.reset();
  const std::string old_id = chapters[0].id;
  fake_service::server before{content};
  before.start();
  session run{before};
  ASSERT_EQ(run.run(first_manga_id(before) + "\n").status(), 0);

  // The new one sorts first, where it would once have taken the old one's name.
  fake_service::chapter added;
  for (int key = 0; added.id.empty() || added.id > old_id; ++key) {
    added = fake_service::make_chapter(content.seed, "oneshot" + std::to_string(key), std::nullopt,
                                       std::nullopt, 2);
  }
  added.groups = chapters[0].groups;
  added.page_size = 6000;
  chapters.push_back(added);
  fake_service::server after{content};
  after.start();
  session again{after};
  again.set("download", "dir = \"" + run.out().string() + "\"");
  const auto rerun = again.run(first_manga_id(after) + "\n");
  ASSERT_EQ(rerun.status(), 0) << rerun.err;
  EXPECT_EQ(after.count(route::at_home), 1u);
  EXPECT_EQ(after.count(route::page), 2u);  // the new one's pages, and nothing else
  const auto check = check_album(after, run.out());
  EXPECT_EQ(check.chapters, 2u);
  EXPECT_EQ(check.problems, std::vector<std::string>{});
  const auto title = run.out() / "Test Manga";
  EXPECT_TRUE(std::filesystem::exists(title / "Oneshot" / "manifest.json"));
  EXPECT_TRUE(contains(test_support::read_file(title / "Oneshot" / "manifest.json"), old_id));
}

// A reader shows every image in a chapter folder: after a switch of quality the folder holds the
// new pages alone, not both sets.
TEST(download, a_quality_switch_leaves_one_set_of_pages_in_each_chapter_folder) {
  auto content = small_manga(2, 3);
  for (auto& c : content.titles.at(0).chapters) {
    c.format = fake_service::image_format::png;
    c.saver_format = fake_service::image_format::jpeg;
  }
  fake_service::server service{std::move(content)};
  service.start();
  session run{service};
  ASSERT_EQ(run.run(first_manga_id(service) + "\n").status(), 0);
  run.set("download", "quality = \"data-saver\"");
  const auto switched = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(switched.status(), 0) << switched.err;
  const auto check = check_album(service, run.out());
  EXPECT_EQ(check.chapters, 2u);
  EXPECT_EQ(check.problems, std::vector<std::string>{});
  for (const auto& folder : std::filesystem::directory_iterator(run.out() / "Test Manga")) {
    if (!folder.is_directory() || folder.path().filename().string().starts_with('.')) continue;
    std::set<std::string> images;
    for (const auto& file : std::filesystem::directory_iterator(folder.path())) {
      const auto extension = file.path().extension();
      if (extension == ".png" || extension == ".jpg") images.insert(file.path().filename());
    }
    EXPECT_EQ(images, (std::set<std::string>{"001.jpg", "002.jpg", "003.jpg"})) << folder.path();
  }
}

// Some encoders leave bytes after the image's end; the SHA-256 in the page's name vouches for them.
TEST(download, pages_with_bytes_after_their_end_that_match_their_digest_are_saved_at_once) {
  auto content = small_manga(2, 3);
  for (auto& c : content.titles[0].chapters) c.trailing_bytes = 11;
  fake_service::server service{content};
  service.start();
  session run{service};
  const auto result = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(result.status(), 0) << result.err;
  EXPECT_EQ(service.count(route::page), 6u);  // no page asked for twice
  EXPECT_EQ(service.count(route::at_home), 2u);
  const auto check = check_album(service, run.out());
  EXPECT_EQ(check.chapters, 2u);
  EXPECT_EQ(check.problems, std::vector<std::string>{});
}

// Titles are edited upstream: the album on disk is known by its manga, not by its folder's name,
// so a rerun after a rename finds it where it is and fetches nothing again.
TEST(download, a_title_renamed_upstream_keeps_its_folder_and_costs_no_page_request) {
  auto content = small_manga(2, 2, 7, "Old Name");
  fake_service::server before{content};
  before.start();
  session run{before};
  ASSERT_EQ(run.run(first_manga_id(before) + "\n").status(), 0);

  content.titles.at(0).title = {{"en", "New Name"}};
  fake_service::server after{content};
  after.start();
  session again{after};
  again.set("download", "dir = \"" + run.out().string() + "\"");
  const auto rerun = again.run(first_manga_id(after) + "\n");
  ASSERT_EQ(rerun.status(), 0) << rerun.err;
  EXPECT_EQ(after.count(route::at_home), 0u);
  EXPECT_EQ(after.count(route::page), 0u);
  EXPECT_TRUE(contains(rerun.err, "folder:   " + (run.out() / "Old Name").string())) << rerun.err;
  std::set<std::string> folders;
  for (const auto& entry : std::filesystem::directory_iterator(run.out())) {
    folders.insert(entry.path().filename().string());
  }
  EXPECT_EQ(folders, std::set<std::string>{"Old Name"});
  const auto check = check_album(after, run.out());
  EXPECT_EQ(check.chapters, 2u);
  EXPECT_EQ(check.problems, std::vector<std::string>{});
}

// Two titles whose names clean alike, downloaded at the same time into one folder: each run gets
// a folder of its own, and neither is told that another run holds its album.
TEST(download, two_titles_that_clean_alike_at_once_get_a_folder_each) {
  fake_service::catalogue content = small_manga(2, 2, 31, "Twin: Title");
  content.titles.push_back(small_manga(2, 2, 32, "Twin/ Title").titles.at(0));
  fake_service::server service{content};
  service.start();
  session first{service};
  session second{service};
  second.set("download", "dir = \"" + first.out().string() + "\"");
  const auto& titles = service.content().content().titles;
  auto a = std::async(std::launch::async, [&] { return first.run(titles.at(0).id + "\n"); });
  auto b = std::async(std::launch::async, [&] { return second.run(titles.at(1).id + "\n"); });
  const auto first_result = a.get();
  const auto second_result = b.get();
  EXPECT_EQ(first_result.status(), 0) << first_result.err;
  EXPECT_EQ(second_result.status(), 0) << second_result.err;
  std::set<std::string> folders;
  for (const auto& entry : std::filesystem::directory_iterator(first.out())) {
    if (entry.is_directory()) folders.insert(entry.path().filename().string());
  }
  EXPECT_EQ(folders.size(), 2u);
  const auto check = check_album(service, first.out());
  EXPECT_EQ(check.chapters, 4u);
  EXPECT_EQ(check.problems, std::vector<std::string>{});
}

// One run per album: a second run on the same album says who holds it and touches nothing.
// A title whose chapter list takes two pages: `first` leads the first page, 500 chapters that are
// only on another site fill it (numbered 1.100 on, in volume 1), and `rest` come after them.
fake_service::catalogue two_page_list(fake_service::catalogue first,
                                      const std::vector<fake_service::chapter>& rest) {
  constexpr int filling = 500;
  auto& chapters = first.titles.at(0).chapters;
  for (int i = 0; i < filling; ++i) {
    auto c = fake_service::make_chapter(first.seed, "elsewhere" + std::to_string(i), "1",
                                        "1." + std::to_string(100 + i), 0);
    c.external_url = "https://example.org/read/" + std::to_string(i);
    chapters.insert(chapters.begin() + 1 + i, std::move(c));
  }
  chapters.insert(chapters.end(), rest.begin(), rest.end());
  return first;
}

std::vector<fake_service::request_record> of_route(const fake_service::server& service,
                                                   route kind) {
  std::vector<fake_service::request_record> found;
  for (const auto& r : service.log()) {
    if (r.kind == kind) found.push_back(r);
  }
  return found;
}

// The first chapter's page list is asked as soon as the list's first page names it, while the
// rest of the list comes (held here until it is asked again), and that answer is the chapter's
// first call: one at-home call a chapter. A rerun, with the chapters on disk, asks none.
TEST(download, a_long_chapter_list_has_its_first_page_list_asked_while_the_rest_comes) {
  const auto content = two_page_list(small_manga(3, 2), {});
  const std::string first_chapter = content.titles[0].chapters.front().id;
  fake_service::server service{content};
  service.start();
  service.add_fault(fake_service::faults::hang(route::feed).after(1).times(1));
  session run{service};
  // A first page of 500 chapters takes a slow machine seconds to write and to read.
  run.set("network", "stall_timeout = 8");
  const auto result = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(result.status(), 0) << result.err;
  EXPECT_EQ(check_album(service, run.out()).chapters, 3u);

  const auto feed = of_route(service, route::feed);
  const auto at_home = of_route(service, route::at_home);
  ASSERT_EQ(feed.size(), 3u);  // the first page, the second held, the second again
  ASSERT_EQ(at_home.size(), 3u);
  EXPECT_TRUE(at_home[0].path.ends_with(first_chapter)) << at_home[0].path;
  EXPECT_LT(at_home[0].seq, feed[2].seq);

  const auto again = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(again.status(), 0) << again.err;
  EXPECT_EQ(of_route(service, route::at_home).size(), 3u);
}

// The list's first page names a release of chapter 1 that the whole list overturns (another
// group made more chapters): the early answer goes unused, the chosen release is fetched, and
// the guess cost that one call and no page.
TEST(download, a_first_page_list_the_whole_list_overturns_costs_one_call_and_no_page) {
  auto content = small_manga(1, 2);
  const auto& guessed = content.titles[0].chapters.front();
  const std::string guessed_id = guessed.id;
  const std::string guessed_hash = guessed.hash;
  const fake_service::group more{fake_service::make_uuid(content.seed, "other group"),
                                 "Busier Scans"};
  std::vector<fake_service::chapter> rest;
  for (int i = 1; i <= 3; ++i) {
    auto c = fake_service::make_chapter(content.seed, "busier" + std::to_string(i), "2",
                                        std::to_string(i), 2);
    c.groups = {more};
    rest.push_back(std::move(c));
  }
  fake_service::server service{two_page_list(std::move(content), rest)};
  service.start();
  session run{service};
  run.set("network", "stall_timeout = 8");
  const auto result = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(result.status(), 0) << result.err;
  const auto check = check_album(service, run.out());
  EXPECT_EQ(check.chapters, 3u);
  EXPECT_FALSE(check.chapter_ids.contains(guessed_id));
  const auto at_home = of_route(service, route::at_home);
  ASSERT_EQ(at_home.size(), 4u);
  EXPECT_TRUE(at_home[0].path.ends_with(guessed_id)) << at_home[0].path;
  for (const auto& page : of_route(service, route::page)) {
    EXPECT_EQ(page.path.find(guessed_hash), std::string::npos) << page.path;
  }
}

TEST(download, a_second_run_on_the_same_album_stops_at_once_and_the_first_finishes) {
  fake_service::server service{small_manga(2, 4)};
  service.start();
  // Pages that take a while: the first run is surely still at work when the second starts.
  service.add_fault(fake_service::faults::delay(route::page, 6s).forever());
  session first{service};
  first.set("network", "stall_timeout = 30");
  session second{service};
  second.set("download", "dir = \"" + first.out().string() + "\"");
  std::optional<test_support::process_result> refused;
  const auto finished = first.run(first_manga_id(service) + "\n", std::chrono::seconds(120),
                                  [&](const std::string&, const std::string& err) {
                                    // The first run says what it downloads once it holds the album.
                                    if (!refused && contains(err, " chapters (")) {
                                      refused = second.run(first_manga_id(service) + "\n");
                                    }
                                    return 0;
                                  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status(), 1) << refused->err;
  EXPECT_TRUE(contains(refused->err, "another comicfetch run (process ")) << refused->err;
  EXPECT_TRUE(contains(refused->err, "is downloading this album")) << refused->err;
  // The refusal, and no summary of a run that did nothing.
  EXPECT_FALSE(contains(refused->err, "STOPPED")) << refused->err;
  EXPECT_FALSE(contains(refused->err, "credits:")) << refused->err;
  EXPECT_EQ(refused->out, prompt);
  ASSERT_EQ(finished.status(), 0) << finished.err;
  EXPECT_EQ(service.count(route::page), 8u);  // the second run fetched nothing
  const auto check = check_album(service, first.out());
  EXPECT_EQ(check.chapters, 2u);
  EXPECT_EQ(check.problems, std::vector<std::string>{});
}

}  // namespace
