// The title folder's ledger, ranges and plans, through the real program: the ledger read back and
// checked against the fake's request log and the disk.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "download_harness.hpp"

namespace {

using namespace download_harness;
using fake_service::route;
using json = nlohmann::json;

const char* const ledger_file = ".comicfetch-ledger.json";

json read_ledger(const session& run) {
  return json::parse(test_support::read_file(run.out() / "Test Manga" / ledger_file));
}

// Chapter id -> its ledger entry.
std::map<std::string, json> by_id(const json& ledger) {
  std::map<std::string, json> entries;
  for (const auto& c : ledger.at("chapters")) entries[c.at("id")] = c;
  return entries;
}

std::set<std::string> with_state(const json& ledger, const std::string& state) {
  std::set<std::string> ids;
  for (const auto& c : ledger.at("chapters")) {
    if (c.at("state") == state) ids.insert(c.at("id"));
  }
  return ids;
}

// Chapter ids whose page list was asked for, and pages fetched per chapter (by the page's hash).
struct asked {
  std::set<std::string> page_lists;
  std::map<std::string, int> pages;
};

asked from_log(const fake_service::server& service) {
  std::map<std::string, std::string> by_hash;
  for (const auto& c : service.content().content().titles.at(0).chapters) by_hash[c.hash] = c.id;
  asked seen;
  for (const auto& r : service.log()) {
    if (r.kind == route::at_home) seen.page_lists.insert(r.path.substr(r.path.rfind('/') + 1));
    if (r.kind != route::page) continue;
    for (const auto& [hash, id] : by_hash) {
      if (contains(r.path, "/" + hash + "/")) ++seen.pages[id];
    }
  }
  return seen;
}

// Five chapters of three pages (volumes 1: 1-5, 2: 6), and one only on another site.
fake_service::catalogue album_with_an_external_chapter() {
  auto content = small_manga(6, 3);
  auto external = fake_service::make_chapter(content.seed, "elsewhere", std::nullopt, "7", 0);
  external.external_url = "https://elsewhere.example/read/7";
  external.groups = content.titles[0].chapters[0].groups;
  content.titles[0].chapters.push_back(std::move(external));
  return content;
}

TEST(ledger, a_whole_run_then_a_rerun_agree_with_the_request_log_and_the_disk) {
  fake_service::server service{album_with_an_external_chapter()};
  service.start();
  session run{service};
  const auto first = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(first.status(), 0) << first.err;
  EXPECT_TRUE(contains(first.err, std::string{"ledger:   "})) << first.err;

  const json ledger = read_ledger(run);
  EXPECT_EQ(ledger.at("kind"), "run");
  EXPECT_EQ(ledger.at("finished"), true);
  EXPECT_EQ(ledger.at("exit_status"), 0);
  EXPECT_EQ(ledger.at("album").at("id"), first_manga_id(service));
  const auto saved = with_state(ledger, "saved");
  const auto seen = from_log(service);
  const auto check = check_album(service, run.out());
  EXPECT_EQ(saved.size(), 6u);
  EXPECT_EQ(saved, seen.page_lists);    // saved = asked for, and nothing else was
  EXPECT_EQ(saved, check.chapter_ids);  // = complete and correct on disk
  for (const auto& [id, entry] : by_id(ledger)) {
    if (entry.at("state") != "saved") continue;
    EXPECT_EQ(seen.pages.at(id), entry.at("pages").get<int>()) << id;
    EXPECT_TRUE(std::filesystem::exists(run.out() / "Test Manga" /
                                        entry.at("folder").get<std::string>() / "manifest.json"));
    EXPECT_EQ(entry.at("release").at("rule"), "only_release");
    EXPECT_EQ(entry.at("release").at("groups").at(0).at("name"), "Test Scans");
    EXPECT_EQ(entry.at("release").at("language"), "en");
  }
  const auto skipped = with_state(ledger, "skipped");
  ASSERT_EQ(skipped.size(), 1u);
  const auto external = by_id(ledger).at(*skipped.begin());
  EXPECT_EQ(external.at("cause"), "external");
  EXPECT_EQ(external.at("number"), "7");
  EXPECT_TRUE(contains(external.at("reason"), "elsewhere.example")) << external.dump();
  EXPECT_EQ(ledger.at("totals").at("saved"), 6);
  EXPECT_EQ(ledger.at("totals").at("skipped"), 1);
  EXPECT_EQ(ledger.at("totals").at("pages_saved"), 18);
  // Written under a temporary name and renamed: nothing of it is left beside.
  EXPECT_FALSE(
      std::filesystem::exists(run.out() / "Test Manga" / (std::string{ledger_file} + ".part")));

  service.clear_log();
  const auto second = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(second.status(), 0) << second.err;
  EXPECT_EQ(service.count(route::at_home), 0u);
  const json again = read_ledger(run);
  EXPECT_EQ(with_state(again, "already_complete"), saved);
  EXPECT_EQ(with_state(again, "saved"), std::set<std::string>{});
}

TEST(ledger, a_failed_chapter_says_why_and_that_a_rerun_mends_it) {
  auto content = small_manga(3, 3);
  const std::string broken = content.titles[0].chapters[1].id;
  fake_service::server service{content};
  service.start();
  service.add_fault(fake_service::faults::service_unavailable(route::page)
                        .on_chapter(broken)
                        .on_page(1)
                        .forever());
  session run{service};
  run.set("network", "retries = 1");
  const auto failed = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(failed.status(), 5) << failed.err;
  const json ledger = read_ledger(run);
  EXPECT_EQ(ledger.at("exit_status"), 5);
  EXPECT_EQ(with_state(ledger, "failed"), std::set<std::string>{broken});
  const auto entry = by_id(ledger).at(broken);
  EXPECT_EQ(entry.at("rerun_mends"), true);
  EXPECT_GE(entry.at("pages_missing").get<int>(), 1);
  EXPECT_FALSE(entry.at("reason").get<std::string>().empty());
  // The summary's reason is the ledger's.
  EXPECT_TRUE(contains(failed.err, entry.at("reason").get<std::string>())) << failed.err;
  EXPECT_EQ(with_state(ledger, "saved"), check_album(service, run.out()).chapter_ids);
  EXPECT_EQ(ledger.at("totals").at("failed"), 1);
}

// Ctrl-C (or SIGTERM) once the first chapter is saved, while the second one's pages hang: the run
// still ends through its own path, so its summary and ledger say what was kept, with the status
// the signal gives, and the next run finishes.
TEST(ledger, an_interrupted_run_says_what_it_kept_and_a_rerun_finishes) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal_number));
    fake_service::server service{small_manga(2, 3)};
    service.start();
    const auto& chapters = service.content().content().titles.at(0).chapters;
    service.add_fault(fake_service::faults::hang(route::page).on_chapter(chapters[1].id).forever());
    session run{service};
    bool sent = false;
    const auto stopped = run.run(first_manga_id(service) + "\n", std::chrono::seconds(120),
                                 [&](const std::string&, const std::string& err) {
                                   if (sent || !contains(err, "comicfetch: saved ")) return 0;
                                   sent = true;
                                   return signal_number;
                                 });
    ASSERT_EQ(stopped.status(), 128 + signal_number) << stopped.err;
    EXPECT_TRUE(contains(stopped.err, "chapters: 1 saved")) << stopped.err;
    EXPECT_TRUE(contains(stopped.err, "pages:    3 saved")) << stopped.err;
    EXPECT_TRUE(contains(stopped.err, "comicfetch: interrupted; complete chapters")) << stopped.err;
    const json ledger = read_ledger(run);
    EXPECT_EQ(ledger.at("finished"), true);
    EXPECT_EQ(ledger.at("exit_status"), 128 + signal_number);
    EXPECT_TRUE(contains(ledger.at("stopped").get<std::string>(), "interrupted")) << ledger.dump();
    EXPECT_EQ(with_state(ledger, "saved"), std::set<std::string>{chapters[0].id});
    EXPECT_EQ(with_state(ledger, "not_reached"), std::set<std::string>{chapters[1].id});
    EXPECT_EQ(by_id(ledger).at(chapters[1].id).at("rerun_mends"), true);
    EXPECT_EQ(ledger.at("totals").at("pages_saved"), 3);

    service.clear_faults();
    const auto again = run.run(first_manga_id(service) + "\n");
    ASSERT_EQ(again.status(), 0) << again.err;
    EXPECT_EQ(check_album(service, run.out()).chapters, 2u);
    EXPECT_EQ(from_log(service).pages.at(chapters[0].id), 3);  // nothing kept was fetched again
    EXPECT_EQ(with_state(read_ledger(run), "saved"), std::set<std::string>{chapters[1].id});
  }
}

TEST(ledger, ranges_filter_before_the_release_rule_and_a_wider_range_fetches_only_the_new) {
  // Chapters 1-10 (volume 1: 1-5, volume 2: 6-10), and a oneshot without a volume.
  auto content = small_manga(10, 2);
  auto oneshot = fake_service::make_chapter(content.seed, "oneshot", std::nullopt, std::nullopt, 2);
  oneshot.title = "A Oneshot";
  oneshot.groups = content.titles[0].chapters[0].groups;
  content.titles[0].chapters.push_back(std::move(oneshot));
  const auto& chapters = content.titles[0].chapters;
  const auto ids = [&](std::initializer_list<int> numbers) {
    std::set<std::string> out;
    for (const int n : numbers) out.insert(chapters[static_cast<std::size_t>(n - 1)].id);
    return out;
  };
  fake_service::server service{content};
  service.start();
  session run{service};
  run.set("download", "chapters = \"2-3, 9-\"");
  run.set("download", "volumes = \"2, none\"");
  run.set("download", "oneshots = false");
  const auto narrow = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(narrow.status(), 0) << narrow.err;
  EXPECT_EQ(from_log(service).page_lists, ids({9, 10}));
  json ledger = read_ledger(run);
  EXPECT_EQ(with_state(ledger, "saved"), ids({9, 10}));
  const auto entries = by_id(ledger);
  EXPECT_EQ(entries.at(chapters[1].id).at("reason"), "outside download.volumes = \"2, none\"");
  EXPECT_EQ(entries.at(chapters[4].id).at("reason"), "outside download.chapters = \"2-3, 9-\"");
  EXPECT_EQ(entries.at(chapters[10].id).at("reason"), "a oneshot, and download.oneshots = false");
  EXPECT_EQ(with_state(ledger, "filtered").size(), 9u);
  EXPECT_EQ(ledger.at("settings").at("chapters"), "2-3, 9-");

  service.clear_log();
  run.set("download", "chapters = \"1-\"");
  run.set("download", "volumes = \"\"");
  run.set("download", "oneshots = true");
  const auto wide = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(wide.status(), 0) << wide.err;
  EXPECT_EQ(from_log(service).page_lists, ids({1, 2, 3, 4, 5, 6, 7, 8, 11}));
  ledger = read_ledger(run);
  EXPECT_EQ(with_state(ledger, "already_complete"), ids({9, 10}));
  EXPECT_EQ(with_state(ledger, "filtered"), std::set<std::string>{});
  EXPECT_EQ(check_album(service, run.out()).chapters, 11u);
}

TEST(ledger, a_malformed_range_is_an_option_error_and_a_range_that_leaves_nothing_says_so) {
  fake_service::server service{small_manga(1, 1)};
  service.start();
  session run{service};
  run.set("download", "chapters = \"1-3, 7-5\"");
  const auto refused = run.run(first_manga_id(service) + "\n");
  EXPECT_EQ(refused.status(), 7) << refused.err;
  EXPECT_TRUE(contains(refused.err, "download.chapters: \"7-5\" starts past its end"))
      << refused.err;
  EXPECT_EQ(service.count(route::any), 0u);

  // A range that leaves nothing is found before any folder is made.
  run.set("download", "chapters = \"100-\"");
  const auto nothing = run.run(first_manga_id(service) + "\n");
  EXPECT_EQ(nothing.status(), 3) << nothing.err;
  EXPECT_TRUE(contains(nothing.err, "1 chapter is left out by download.chapters")) << nothing.err;
  EXPECT_FALSE(contains(nothing.err, "download.languages")) << nothing.err;
  EXPECT_FALSE(std::filesystem::exists(run.out() / "Test Manga"));

  // One of a thing is said as one.
  run.set("download", "chapters = \"1\"");
  run.set("download", "plan_only = true");
  const auto one = run.run(first_manga_id(service) + "\n");
  EXPECT_EQ(one.status(), 0) << one.err;
  EXPECT_TRUE(contains(one.err, "to fetch: 1 chapter, 1 page\n")) << one.err;
}

TEST(ledger, a_plan_fetches_no_page_list_and_no_page_and_makes_only_the_ledger) {
  fake_service::server service{album_with_an_external_chapter()};
  service.start();
  session run{service};
  run.set("download", "plan_only = true");
  run.set("download", "format = \"epub\"");
  run.set("download", "bundle = \"volume\"");
  const auto planned = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(planned.status(), 0) << planned.err;
  EXPECT_TRUE(contains(planned.err, "plan (nothing fetched)")) << planned.err;
  EXPECT_TRUE(contains(planned.err, "to fetch: 6 chapters, 18 pages")) << planned.err;
  for (const auto& r : service.log()) {
    EXPECT_TRUE(r.kind == route::manga || r.kind == route::feed) << r.path;
  }
  // The title folder holds the ledger beside its own marker and lock, and nothing else.
  std::set<std::string> made;
  for (const auto& e : std::filesystem::recursive_directory_iterator(run.out())) {
    made.insert(e.path().lexically_relative(run.out()).string());
  }
  EXPECT_EQ(made, (std::set<std::string>{"Test Manga", "Test Manga/.comicfetch-ledger.json",
                                         "Test Manga/.comicfetch-album.json",
                                         "Test Manga/.comicfetch-lock"}));
  const json ledger = read_ledger(run);
  EXPECT_EQ(ledger.at("kind"), "plan");
  EXPECT_EQ(ledger.at("exit_status"), 0);
  EXPECT_EQ(with_state(ledger, "to_fetch").size(), 6u);
  ASSERT_EQ(ledger.at("books").size(), 2u);  // volumes 1 and 2
  EXPECT_EQ(ledger.at("books").at(0).at("chapters").size(), 5u);
  EXPECT_EQ(ledger.at("books").at(0).at("state"), "planned");

  // After a run of part of it, the plan knows what is complete.
  run.set("download", "plan_only = false");
  run.set("download", "chapters = \"1-2\"");
  ASSERT_EQ(run.run(first_manga_id(service) + "\n").status(), 0);
  service.clear_log();
  run.set("download", "plan_only = true");
  run.set("download", "chapters = \"1-\"");
  const auto replanned = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(replanned.status(), 0) << replanned.err;
  EXPECT_EQ(service.count(route::at_home) + service.count(route::page), 0u);
  const json after = read_ledger(run);
  EXPECT_EQ(after.at("totals").at("already_complete"), 2);
  EXPECT_EQ(after.at("totals").at("to_fetch"), 4);
}

}  // namespace
