// The fake service's faults, one table, each through the real program: its exit status, the last
// line on standard error, how many requests the faulty route took (retries, never a storm), and
// what is left on disk (every page-named file holds exactly the bytes the service serves).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include "download_harness.hpp"
#include "support/socks_proxy.hpp"

namespace {

using namespace download_harness;
using namespace std::chrono_literals;
using fake_service::fault;
using fake_service::route;
namespace faults = fake_service::faults;
using steady = std::chrono::steady_clock;

// Every row runs with these unless it says otherwise: few retries and short timeouts keep each row
// to a few seconds, and make "1 + retries attempts" easy to read in the table.
constexpr int retries = 2;
constexpr int attempts = 1 + retries;
constexpr auto stall_timeout = 2s;
// For rows whose answers are large or whose point is a stall: a loaded machine can keep an
// answer's first byte back for more than stall_timeout, which would be taken for a stall and
// retried, adding requests the row does not expect. Still well below the default of 30 s.
constexpr auto slow_machine_stall_timeout = 8s;

struct bound {
  route kind;
  std::size_t fewest;
  std::size_t most;
};

struct fault_row {
  std::string name{};
  // The faults to add, given the catalogue (for chapter ids); each must fire at least once.
  std::function<std::vector<fault>(const fake_service::catalogue&)> faults{};
  int status = 0;
  std::vector<std::string> message_has{};  // in the last line of standard error
  std::vector<bound> requests{};           // requests per route, as the service logged them
  std::size_t chapters_complete = 2;
  // Pages saved with bytes the service's file name disowns but its node serves consistently.
  std::size_t pages_disowned = 0;
  std::chrono::milliseconds within = 30s;  // wall time of the whole run
  std::vector<std::string> network{};      // [network] lines replacing the defaults
  std::vector<std::string> service{};      // [service] lines
  int chapters = 2;
  int pages = 3;
  int external = 0;  // external-only chapters between the first and the rest, to page the feed
  std::function<void(fake_service::settings&)> server{};
  // Called while the program runs, until it returns true.
  std::function<bool(fake_service::server&)> during{};
  std::function<void(const fake_service::server&)> also{};
};

void PrintTo(const fault_row& row, std::ostream* out) { *out << row.name; }

fake_service::catalogue content_of(const fault_row& row) {
  auto content = small_manga(row.chapters, row.pages);
  auto& chapters = content.titles[0].chapters;
  for (int i = 0; i < row.external; ++i) {
    // Numbered 1.100, 1.101, ...: in the feed's order they sit between chapter 1 and chapter 2.
    auto c = fake_service::make_chapter(content.seed, "external" + std::to_string(i), "1",
                                        "1." + std::to_string(100 + i), 0);
    c.external_url = "https://example.org/read/" + std::to_string(i);
    chapters.insert(chapters.begin() + 1 + i, std::move(c));
  }
  return content;
}

const std::string& chapter_id(const fake_service::catalogue& content, std::size_t index) {
  return content.titles.at(0).chapters.at(index).id;
}

std::string last_line(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') + 1);  // npos + 1 == 0
}

// From the first request the first fault took to the next request for the same file (a page's
// path changes with the node's token, its file name does not).
steady::duration retry_gap(const fake_service::server& service) {
  const auto log = service.log();
  const auto file = [](const std::string& path) { return path.substr(path.rfind('/')); };
  const auto faulted = std::find_if(log.begin(), log.end(), [](const auto& request) {
    return request.note.starts_with("fault #1 ");
  });
  if (faulted == log.end()) return steady::duration::max();
  for (auto next = faulted + 1; next != log.end(); ++next) {
    if (next->kind == faulted->kind && file(next->path) == file(faulted->path)) {
      return next->time - faulted->time;
    }
  }
  return steady::duration::max();
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A 429 with the given rate-limit headers, as the service sends it.
fault limited(route kind, std::string header, std::string value) {
  return faults::status(kind, 429, R"({"result":"error","errors":[{"status":429}]})",
                        "application/json")
      .with_header(std::move(header), std::move(value));
}

// A 429 from a service whose clock is `skew` from ours, naming a time `wait` ahead on its clock.
fault limited_on_a_clock(route kind, std::chrono::seconds skew, std::chrono::seconds wait) {
  const std::time_t service_now = unix_now() + skew.count();
  std::tm parts{};
  gmtime_r(&service_now, &parts);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return limited(kind, "X-RateLimit-Retry-After", std::to_string(service_now + wait.count()))
      .with_header("Date", date);
}

fault shape(route kind, std::string body) { return faults::wrong_shape(kind, std::move(body)); }

struct disk_facts {
  std::size_t pages = 0;       // page-named files whose bytes the service serves for that page
  std::uint64_t bytes = 0;     // their bytes
  std::uintmax_t largest = 0;  // the largest file of all
  std::vector<std::string> disowned;
};

// Every file named like a page, in a complete chapter or not, must hold the exact bytes of that
// page of some chapter: a truncated body, an error page or changed bytes never takes a page's name.
disk_facts look_at_disk(const fake_service::server& service, const std::filesystem::path& root) {
  disk_facts facts;
  std::map<std::size_t, std::set<std::string>> served;  // page index -> digests
  const auto& store = service.content();
  for (std::size_t i = 0; i < store.chapter_count(); ++i) {
    const auto ref = store.chapter_at(i);
    if (ref.chap->pages <= 0) continue;
    const auto& files = store.pages(ref, fake_service::quality::data);
    for (std::size_t p = 0; p < files.size(); ++p) served[p].insert(files[p].sha256);
  }
  if (!std::filesystem::exists(root)) return facts;
  static const std::regex page_name{R"((\d{3,})\.(png|jpg|gif|webp))"};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    facts.largest = std::max(facts.largest, entry.file_size());
    const std::string name = entry.path().filename().string();
    std::smatch number;
    if (!std::regex_match(name, number, page_name)) continue;
    const std::string bytes = test_support::read_file(entry.path());
    const std::size_t index = std::stoul(number[1]) - 1;
    if (served[index].contains(fake_service::sha256_hex(bytes))) {
      ++facts.pages;
      facts.bytes += bytes.size();
    } else {
      facts.disowned.push_back(entry.path().string());
    }
  }
  return facts;
}

class faulty_service : public testing::TestWithParam<fault_row> {
 protected:
  static void configure(session& run, const fault_row& row) {
    run.set("network", "retries = " + std::to_string(retries));
    run.set("network", "stall_timeout = " + std::to_string(stall_timeout.count()));
    run.set("network", "connect_timeout = 2");
    for (const auto& line : row.network) run.set("network", line);
    for (const auto& line : row.service) run.set("service", line);
  }
};

TEST_P(faulty_service, fails_or_recovers_as_the_row_says) {
  const fault_row& row = GetParam();
  const auto content = content_of(row);
  fake_service::settings options;
  if (row.server) row.server(options);

  fake_service::server service{content, options};
  service.start();
  std::vector<std::size_t> fault_ids;
  for (auto& f : row.faults(content)) fault_ids.push_back(service.add_fault(std::move(f)));
  session run{service};
  configure(run, row);
  bool during_done = !row.during;
  const auto started = steady::now();
  const auto result = run.run(first_manga_id(service) + "\n",
                              std::chrono::duration_cast<std::chrono::seconds>(row.within) + 30s,
                              [&](const std::string&, const std::string&) {
                                if (!during_done) during_done = row.during(service);
                                return 0;
                              });
  const auto elapsed = steady::now() - started;

  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status(), row.status) << result.err;
  EXPECT_EQ(result.out, prompt);
  if (row.status == 0) {
    EXPECT_NE(result.err.find("comicfetch: done: "), std::string::npos) << result.err;
  } else {
    const std::string message = last_line(result.err);
    EXPECT_TRUE(message.starts_with("comicfetch: ")) << result.err;
    for (const auto& part : row.message_has) {
      EXPECT_NE(message.find(part), std::string::npos) << "\"" << part << "\" in " << message;
    }
  }
  EXPECT_LE(elapsed, row.within);

  std::size_t injected = 0;
  for (const auto id : fault_ids) {
    EXPECT_GE(service.fault_fired(id), 1u) << "fault #" << id << " never fired";
    injected += service.fault_fired(id);
  }
  for (const auto& [kind, fewest, most] : row.requests) {
    const std::size_t count = service.count(kind);
    EXPECT_GE(count, fewest) << fake_service::to_string(kind);
    EXPECT_LE(count, most) << fake_service::to_string(kind);
  }
  EXPECT_EQ(service.rate_limited(), 0u);
  if (row.also) row.also(service);

  const auto album =
      std::filesystem::exists(run.out()) ? check_album(service, run.out()) : album_check{};
  EXPECT_EQ(album.chapters, row.chapters_complete);
  EXPECT_EQ(album.problems.size(), row.pages_disowned) << testing::PrintToString(album.problems);
  const auto disk = look_at_disk(service, run.out());
  EXPECT_EQ(disk.disowned.size(), row.pages_disowned) << testing::PrintToString(disk.disowned);
  EXPECT_LT(disk.largest, std::uintmax_t{1} << 20);

  RecordProperty("faults_injected", static_cast<int>(injected));
  RecordProperty("pages_verified", static_cast<int>(disk.pages));
  RecordProperty("bytes_verified", static_cast<int>(disk.bytes));
}

// The API and the at-home calls: retried when the failure may pass, refused at once when it will
// not, and the service's waits honoured.
const fault_row api_rows[] = {
    {.name = "api_500_twice_then_ok",
     .faults = [](auto&) { return std::vector{faults::status(route::manga, 500).times(2)}; },
     .requests = {{route::manga, 3, 3}}},
    {.name = "feed_502_twice_then_ok",
     .faults = [](auto&) { return std::vector{faults::status(route::feed, 502).times(2)}; },
     .requests = {{route::feed, 3, 3}}},
    {.name = "at_home_503_twice_then_ok",
     .faults =
         [](auto& c) {
           return std::vector{
               faults::status(route::at_home, 503).on_chapter(chapter_id(c, 0)).times(2)};
         },
     .requests = {{route::at_home, 4, 4}}},
    {.name = "api_503_html_body_then_ok",
     .faults =
         [](auto&) { return std::vector{faults::service_unavailable(route::manga).times(2)}; },
     .requests = {{route::manga, 3, 3}}},
    {.name = "api_503_html_body_forever",
     .faults =
         [](auto&) { return std::vector{faults::service_unavailable(route::manga).forever()}; },
     .status = 4,
     .message_has = {"503", "non-JSON", "after 3 attempts"},
     .requests = {{route::manga, attempts, attempts}, {route::at_home, 0, 0}},
     .chapters_complete = 0},
    // X-RateLimit-Retry-After is a UNIX time: the retry comes after it, not after a backoff.
    {.name = "api_429_x_ratelimit_retry_after",
     .faults =
         [](auto&) { return std::vector{faults::too_many_requests(route::manga, 2s).times(1)}; },
     .requests = {{route::manga, 2, 2}},
     .also = [](auto& s) { EXPECT_GE(retry_gap(s), 1900ms); }},
    {.name = "api_429_retry_after_seconds",
     .faults =
         [](auto&) {
           return std::vector{faults::too_many_requests(route::manga, 2s, true).times(1)};
         },
     .requests = {{route::manga, 2, 2}},
     .also = [](auto& s) { EXPECT_GE(retry_gap(s), 1900ms); }},
    {.name = "at_home_429_x_ratelimit_retry_after",
     .faults =
         [](auto&) { return std::vector{faults::too_many_requests(route::at_home, 2s).times(1)}; },
     .requests = {{route::at_home, 2, 2}},
     .chapters_complete = 1,
     .chapters = 1,
     .also = [](auto& s) { EXPECT_GE(retry_gap(s), 1900ms); }},
    // A wait that ended an hour ago: a short pause, not a backoff schedule, not a failure.
    {.name = "api_429_wait_in_the_past",
     .faults =
         [](auto&) {
           return std::vector{
               limited(route::manga, "X-RateLimit-Retry-After", std::to_string(unix_now() - 3600))};
         },
     .requests = {{route::manga, 2, 2}},
     .also = [](auto& s) { EXPECT_LE(retry_gap(s), 3s); }},
    // A service whose clock is an hour from ours either way: its time is read against its Date,
    // so the run neither stops (an hour to wait) nor asks again at once.
    {.name = "api_429_from_a_clock_an_hour_ahead",
     .faults = [](auto&) { return std::vector{limited_on_a_clock(route::manga, 1h, 2s)}; },
     .requests = {{route::manga, 2, 2}},
     .also = [](auto& s) { EXPECT_GE(retry_gap(s), 1900ms); }},
    {.name = "api_429_from_a_clock_an_hour_behind",
     .faults = [](auto&) { return std::vector{limited_on_a_clock(route::manga, -1h, 2s)}; },
     .requests = {{route::manga, 2, 2}},
     .also = [](auto& s) { EXPECT_GE(retry_gap(s), 1900ms); }},
    // Asked to come back in a year, or past the end of any clock: stop now and say so.
    {.name = "api_429_wait_a_year",
     .faults =
         [](auto&) {
           return std::vector{limited(route::manga, "X-RateLimit-Retry-After",
                                      std::to_string(unix_now() + 365 * 24 * 3600))};
         },
     .status = 4,
     .message_has = {"try again later"},
     .requests = {{route::manga, 1, 1}},
     .chapters_complete = 0,
     .within = 5s},
    {.name = "api_429_wait_beyond_any_clock",
     .faults =
         [](auto&) {
           return std::vector{limited(route::manga, "X-RateLimit-Retry-After", "99999999999999")};
         },
     .status = 4,
     .message_has = {"try again later"},
     .requests = {{route::manga, 1, 1}},
     .chapters_complete = 0,
     .within = 5s},
    {.name = "api_429_retry_after_beyond_any_clock",
     .faults =
         [](auto&) {
           return std::vector{limited(route::manga, "Retry-After", "100000000000000000")};
         },
     .status = 4,
     .message_has = {"try again later"},
     .requests = {{route::manga, 1, 1}},
     .chapters_complete = 0,
     .within = 5s},
    {.name = "at_home_429_wait_a_year",
     .faults =
         [](auto&) {
           return std::vector{limited(route::at_home, "X-RateLimit-Retry-After",
                                      std::to_string(unix_now() + 365 * 24 * 3600))
                                  .forever()};
         },
     .status = 4,
     .message_has = {"try again later"},
     .requests = {{route::at_home, 1, 2}, {route::page, 0, 0}},
     .chapters_complete = 0,
     .within = 5s},
    // A ban is not knocked on again.
    {.name = "api_403_ban_page",
     .faults = [](auto&) { return std::vector{faults::ban_page(route::manga).forever()}; },
     .status = 4,
     .message_has = {"403", "refuses this address"},
     .requests = {{route::manga, 1, 1}},
     .chapters_complete = 0,
     .within = 5s},
    // Nor is a ban met while asking for page lists: the run stops, it does not go on to ask for
    // the next chapter's.
    {.name = "at_home_403_ban_page",
     .faults = [](auto&) { return std::vector{faults::ban_page(route::at_home).forever()}; },
     .status = 4,
     .message_has = {"403", "refuses this address", "wait before trying again"},
     .requests = {{route::at_home, 1, 4}, {route::page, 0, 0}},
     .chapters_complete = 0,
     .within = 10s,
     .chapters = 8},
    // The network goes away after the chapter list: every transfer fails. The run ends with 4 once
    // nothing has worked for a retry cycle, instead of every chapter spending its retries in turn.
    {.name = "network_gone_mid_run",
     .faults = [](auto&) { return std::vector{faults::reset(route::any).after(2).forever()}; },
     .status = 4,
     .message_has = {"no transfer has worked", "run again when the connection is back"},
     .requests = {{route::at_home, 4, 8 * attempts - 1}, {route::page, 0, 0}},
     .chapters_complete = 0,
     .within = 20s,
     .chapters = 8},
    // A chapter's page list is cut short on either side of a wait for the at-home window (one
    // call in 3 s), with nothing else in flight: the run stood still for the budget, it did not try
    // the network, so the wait is no part of a stretch of failures and the third call is made.
    {.name = "at_home_cut_on_either_side_of_a_budget_wait",
     .faults =
         [](auto& c) {
           return std::vector{
               faults::short_body(route::at_home).on_chapter(chapter_id(c, 1)).times(2)};
         },
     .requests = {{route::at_home, 1 + attempts, 1 + attempts}},
     .service = {"at_home_rate = 1", "at_home_window = 3"}},
    // Headers past any real answer's (100 KB): a damaged answer, asked again, never taken for a
    // disk of ours that failed.
    {.name = "api_headers_of_100_kb_once",
     .faults =
         [](auto&) {
           return std::vector{faults::status(route::manga, 200, "{}", "application/json")
                                  .with_header("X-Padding", std::string(100000, 'a'))};
         },
     .requests = {{route::manga, 2, 2}}},
    // A network that wants a sign-in first answers every address with its own web page: said
    // as such, with what to do.
    {.name = "api_sign_in_page_with_200_forever",
     .faults = [](auto&) { return std::vector{faults::html_200(route::manga).forever()}; },
     .status = 4,
     .message_has = {"makes no sense", "(after 3 attempts); it is a web page", "sign in first"},
     .requests = {{route::manga, attempts, attempts}},
     .chapters_complete = 0},
    // A broken proxy's status line in place of an answer: asked again.
    {.name = "api_status_line_garbled_once",
     .faults = [](auto&) { return std::vector{faults::garbled(route::manga)}; },
     .requests = {{route::manga, 2, 2}}},
    // Plain JSON labelled gzip, on every answer: asked again for it as sent.
    {.name = "api_gzip_claimed_forever",
     .faults = [](auto&) { return std::vector{faults::gzip_claimed(route::manga).forever()}; },
     .requests = {{route::manga, 2, 2}}},
    {.name = "at_home_gzip_claimed_forever",
     .faults =
         [](auto& c) {
           return std::vector{
               faults::gzip_claimed(route::at_home).on_chapter(chapter_id(c, 0)).forever()};
         },
     .requests = {{route::at_home, 3, 3}, {route::page, 6, 6}}},
    {.name = "api_reset_twice_then_ok",
     .faults = [](auto&) { return std::vector{faults::reset(route::manga).times(2)}; },
     .requests = {{route::manga, 3, 3}}},
    {.name = "feed_reset_then_ok",
     .faults = [](auto&) { return std::vector{faults::reset(route::feed).times(1)}; },
     .requests = {{route::feed, 2, 2}}},
    {.name = "at_home_reset_then_ok",
     .faults =
         [](auto& c) {
           return std::vector{faults::reset(route::at_home).on_chapter(chapter_id(c, 0)).times(1)};
         },
     .requests = {{route::at_home, 3, 3}}},
    // Accepted and never answered: dropped after the configured stall_timeout (not the default
    // 30 s, nor sooner), then asked again. The limit is longer than the table's so the answers
    // that do come are never taken for stalls on a loaded machine; the upper bound leaves room
    // for such a machine and still tells the configured limit from the default.
    {.name = "api_never_answers_then_ok",
     .faults = [](auto&) { return std::vector{faults::hang(route::manga).times(1)}; },
     .requests = {{route::manga, 2, 2}},
     .network = {"stall_timeout = " + std::to_string(slow_machine_stall_timeout.count())},
     .also =
         [](auto& s) {
           EXPECT_GE(retry_gap(s), slow_machine_stall_timeout - 100ms);
           EXPECT_LT(retry_gap(s), slow_machine_stall_timeout + 10s);
         }},
    {.name = "at_home_never_answers_then_ok",
     .faults =
         [](auto& c) {
           return std::vector{faults::hang(route::at_home).on_chapter(chapter_id(c, 0)).times(1)};
         },
     .requests = {{route::at_home, 3, 3}}},
};

// Answers that are not what they say: refused with a reason, never taken for an empty album.
const fault_row shape_rows[] = {
    {.name = "manga_malformed_json",
     .faults = [](auto&) { return std::vector{faults::malformed_json(route::manga).forever()}; },
     .status = 4,
     .message_has = {"makes no sense", "not JSON", "after 3 attempts"},
     // Asked again, as an answer that makes no sense may pass; the feed's first page goes out
     // with the manga and nothing of it is asked again.
     .requests = {{route::manga, attempts, attempts}, {route::feed, 0, 1}},
     .chapters_complete = 0},
    {.name = "feed_malformed_json",
     .faults = [](auto&) { return std::vector{faults::malformed_json(route::feed).forever()}; },
     .status = 4,
     .message_has = {"chapter list", "makes no sense", "after 3 attempts"},
     .requests = {{route::feed, attempts, attempts}, {route::at_home, 0, 0}},
     .chapters_complete = 0},
    // A proxy that cut the answer yet sent it as whole: asked again, the album completes.
    {.name = "feed_cut_short_but_sent_whole_once",
     .faults =
         [](auto&) {
           return std::vector{shape(route::feed, R"({"result":"ok","response":"collection",)"
                                                 R"("data":[{"id":"4b2c)")};
         },
     .requests = {{route::feed, 2, 2}, {route::manga, 1, 1}}},
    {.name = "manga_of_another_title_once",
     .faults =
         [](auto&) {
           return std::vector{shape(
               route::manga, R"({"result":"ok","response":"entity","data":)"
                             R"({"id":"5e1f0c1a-2b3c-4d5e-8f90-a1b2c3d4e5f6",)"
                             R"("type":"manga","attributes":{"title":{"en":"Elsewhere"}}}})")};
         },
     .requests = {{route::manga, 2, 2}}},
    {.name = "at_home_malformed_json",
     .faults =
         [](auto& c) {
           return std::vector{
               faults::malformed_json(route::at_home).on_chapter(chapter_id(c, 0)).forever()};
         },
     .status = 5,
     .message_has = {"incomplete", "page list makes no sense"},
     .requests = {{route::at_home, 1 + 1, attempts + 1}},
     .chapters_complete = 1},
    {.name = "manga_data_is_a_list",
     .faults =
         [](auto&) {
           return std::vector{
               shape(route::manga, R"({"result":"ok","response":"entity","data":[]})").forever()};
         },
     .status = 4,
     .message_has = {"makes no sense"},
     .requests = {{route::manga, attempts, attempts}},
     .chapters_complete = 0},
    {.name = "manga_without_attributes",
     .faults =
         [](auto& c) {
           return std::vector{
               shape(route::manga, R"({"result":"ok","response":"entity","data":{"id":")" +
                                       c.titles[0].id + R"(","type":"manga"}})")
                   .forever()};
         },
     .status = 4,
     .message_has = {"makes no sense", "attributes"},
     .requests = {{route::manga, attempts, attempts}},
     .chapters_complete = 0},
    {.name = "manga_nulls",
     .faults =
         [](auto&) {
           return std::vector{shape(route::manga, R"({"result":"ok","response":"entity",)"
                                                  R"("data":{"id":null,"attributes":null}})")
                                  .forever()};
         },
     .status = 4,
     .message_has = {"makes no sense"},
     .requests = {{route::manga, attempts, attempts}},
     .chapters_complete = 0},
    {.name = "feed_data_is_an_object",
     .faults =
         [](auto&) {
           return std::vector{shape(route::feed, R"({"result":"ok","response":"collection",)"
                                                 R"("data":{},"limit":500,"offset":0,"total":2})")
                                  .forever()};
         },
     .status = 4,
     .message_has = {"makes no sense"},
     .requests = {{route::feed, attempts, attempts}, {route::at_home, 0, 0}},
     .chapters_complete = 0},
    {.name = "feed_without_total",
     .faults =
         [](auto&) {
           return std::vector{shape(route::feed, R"({"result":"ok","response":"collection",)"
                                                 R"("data":[],"limit":500,"offset":0})")
                                  .forever()};
         },
     .status = 4,
     .message_has = {"makes no sense", "total"},
     .requests = {{route::feed, attempts, attempts}, {route::at_home, 0, 0}},
     .chapters_complete = 0},
    {.name = "feed_null_chapter",
     .faults =
         [](auto&) {
           return std::vector{shape(route::feed,
                                    R"({"result":"ok","response":"collection",)"
                                    R"("data":[null],"limit":500,"offset":0,"total":1})")
                                  .forever()};
         },
     .status = 4,
     .message_has = {"makes no sense"},
     .requests = {{route::feed, attempts, attempts}, {route::at_home, 0, 0}},
     .chapters_complete = 0},
    {.name = "at_home_answer_is_a_list",
     .faults =
         [](auto& c) {
           return std::vector{shape(route::at_home, "[]").on_chapter(chapter_id(c, 0)).forever()};
         },
     .status = 5,
     .message_has = {"incomplete", "page list makes no sense"},
     .requests = {{route::at_home, 1 + 1, attempts + 1}},
     .chapters_complete = 1},
    {.name = "at_home_nulls",
     .faults =
         [](auto& c) {
           return std::vector{
               shape(route::at_home, R"({"result":"ok","baseUrl":null,"chapter":null})")
                   .on_chapter(chapter_id(c, 0))
                   .forever()};
         },
     .status = 5,
     .message_has = {"incomplete", "page list makes no sense"},
     .requests = {{route::at_home, 1 + 1, attempts + 1}},
     .chapters_complete = 1},
    {.name = "at_home_without_hash",
     .faults =
         [](auto& c) {
           return std::vector{shape(route::at_home,
                                    R"({"result":"ok","baseUrl":"http://127.0.0.1:9",)"
                                    R"("chapter":{"data":[],"dataSaver":[]}})")
                                  .on_chapter(chapter_id(c, 0))
                                  .forever()};
         },
     .status = 5,
     .message_has = {"incomplete", "hash"},
     .requests = {{route::at_home, 1 + 1, attempts + 1}},
     .chapters_complete = 1},
    // Never a complete chapter of zero pages.
    {.name = "at_home_lists_no_pages",
     .faults =
         [](auto& c) {
           return std::vector{shape(route::at_home,
                                    R"({"result":"ok","baseUrl":"http://127.0.0.1:9",)"
                                    R"("chapter":{"hash":"00","data":[],"dataSaver":[]}})")
                                  .on_chapter(chapter_id(c, 0))
                                  .forever()};
         },
     .status = 5,
     .message_has = {"incomplete", "no pages"},
     .requests = {{route::at_home, 2, 2}, {route::page, 3, 3}},
     .chapters_complete = 1},
    // The list changes while it is read: every chapter still arrives, with no extra page asked.
    // A feed of 500 chapters takes the fake a while to write: the longer stall limit keeps a slow
    // answer from being retried, which would change the requests counted.
    {.name = "feed_total_below_what_page_one_holds",
     .faults = [](auto&) { return std::vector{faults::feed_total_drift(-7).times(1)}; },
     .requests = {{route::feed, 2, 2}},
     .within = 40s,
     .network = {"stall_timeout = " + std::to_string(slow_machine_stall_timeout.count())},
     .external = 500},
    {.name = "feed_total_grows_on_page_two",
     .faults = [](auto&) { return std::vector{faults::feed_total_drift(600).after(1).times(1)}; },
     .requests = {{route::feed, 2, 3}},
     .within = 40s,
     .network = {"stall_timeout = " + std::to_string(slow_machine_stall_timeout.count())},
     .external = 500},
};

// Expires every token handed out so far once the first fault has taken its request: the page it
// holds back is then answered with the node's "token expired".
bool expire_after_first_fault(fake_service::server& service) {
  if (service.fault_fired(1) == 0) return false;
  service.expire_tokens();
  return true;
}

std::size_t node_answers(const fake_service::server& service, int status) {
  std::size_t count = 0;
  for (const auto& request : service.log()) {
    count += request.kind == route::page && request.status == status;
  }
  return count;
}

// The image nodes: a failing node leads to a fresh at-home call; bytes that are not the page never
// take its name.
const fault_row node_rows[] = {
    {.name = "node_token_expired_403",
     .faults =
         [](auto& c) {
           return std::vector{
               faults::delay(route::page, 1500ms).on_chapter(chapter_id(c, 0)).on_page(1)};
         },
     .requests = {{route::at_home, 3, 4}, {route::page, 7, 12}},
     .during = expire_after_first_fault,
     .also = [](auto& s) { EXPECT_GE(node_answers(s, 403), 1u); }},
    {.name = "node_token_expired_410",
     .faults =
         [](auto& c) {
           return std::vector{
               faults::delay(route::page, 1500ms).on_chapter(chapter_id(c, 0)).on_page(1)};
         },
     .requests = {{route::at_home, 3, 4}, {route::page, 7, 12}},
     .server = [](auto& o) { o.expired_token_status = 410; },
     .during = expire_after_first_fault,
     .also = [](auto& s) { EXPECT_GE(node_answers(s, 410), 1u); }},
    {.name = "node_404_then_ok",
     .faults =
         [](auto& c) {
           return std::vector{
               faults::status(route::page, 404).on_chapter(chapter_id(c, 0)).on_page(1)};
         },
     .requests = {{route::at_home, 3, 3}, {route::page, 7, 7}}},
    {.name = "node_500_then_ok",
     .faults =
         [](auto& c) {
           return std::vector{
               faults::status(route::page, 500).on_chapter(chapter_id(c, 0)).on_page(1)};
         },
     .requests = {{route::at_home, 3, 3}, {route::page, 7, 7}}},
    // Headers of 100 KB on one page, always: asked again through fresh nodes, then that page
    // fails, said as the server's doing.
    {.name = "node_headers_of_100_kb_forever",
     .faults =
         [](auto& c) {
           return std::vector{faults::status(route::page, 200, "", "image/png")
                                  .with_header("X-Padding", std::string(100000, 'a'))
                                  .on_chapter(chapter_id(c, 0))
                                  .on_page(1)
                                  .forever()};
         },
     .status = 5,
     .message_has = {"page 2", "headers are larger than 65536 bytes"},
     .requests = {{route::page, 5 + attempts, 5 + attempts}},
     .chapters_complete = 1},
    // A broken proxy or middlebox puts bytes that are no answer in place of one: asked again.
    {.name = "node_status_line_garbled_once",
     .faults =
         [](auto& c) {
           return std::vector{faults::garbled(route::page).on_chapter(chapter_id(c, 0)).on_page(1)};
         },
     .requests = {{route::page, 7, 7}}},
    {.name = "node_answer_not_http_once",
     .faults =
         [](auto& c) {
           return std::vector{faults::garbled(route::page, "SSH-2.0-OpenSSH_9.2\r\n")
                                  .on_chapter(chapter_id(c, 0))
                                  .on_page(1)};
         },
     .requests = {{route::page, 7, 7}}},
    // A node's 429 naming its time: the page is asked again of the same node, after that time.
    {.name = "node_429_retry_after_seconds",
     .faults =
         [](auto& c) {
           return std::vector{
               limited(route::page, "Retry-After", "2").on_chapter(chapter_id(c, 0)).on_page(1)};
         },
     .requests = {{route::at_home, 2, 2}, {route::page, 7, 7}},
     .also = [](auto& s) { EXPECT_GE(retry_gap(s), 1900ms); }},
    // The chapter ends on an empty page list while half of another of its pages is in, and the
    // cover is still coming: the rest of that page lands while the cover is awaited, after the
    // download, and must reach nothing of it; its partial file goes.
    {.name = "node_fails_then_page_list_empty_while_a_page_is_slow",
     .faults =
         [](auto& c) {
           return std::vector{
               faults::status(route::page, 500).on_chapter(chapter_id(c, 0)).on_page(0),
               faults::stall(route::page, 3s).on_chapter(chapter_id(c, 0)).on_page(1),
               shape(route::at_home, R"({"result":"ok","baseUrl":"http://127.0.0.1:9",)"
                                     R"("chapter":{"hash":"00","data":[],"dataSaver":[]}})")
                   .on_chapter(chapter_id(c, 0))
                   .after(1)
                   .forever(),
               faults::delay(route::cover, 6s)};
         },
     .status = 5,
     .message_has = {"incomplete", "no pages"},
     .requests = {{route::at_home, 2, 2}, {route::page, 3, 3}, {route::cover, 1, 1}},
     .chapters_complete = 0,
     .network = {"stall_timeout = 10"},
     .chapters = 1},
    {.name = "node_503_forever_on_one_page",
     .faults =
         [](auto& c) {
           return std::vector{faults::service_unavailable(route::page)
                                  .on_chapter(chapter_id(c, 0))
                                  .on_page(1)
                                  .forever()};
         },
     .status = 5,
     .message_has = {"incomplete", "1 of 2 chapters", "1 page missing", "page 2", "503",
                     "run again"},
     .requests = {{route::at_home, 1 + attempts, 1 + attempts},
                  {route::page, 5 + attempts, 5 + attempts}},
     .chapters_complete = 1},
    {.name = "node_body_shorter_than_length",
     .faults =
         [](auto& c) {
           return std::vector{
               faults::short_body(route::page).on_chapter(chapter_id(c, 0)).on_page(0)};
         },
     .requests = {{route::at_home, 3, 3}, {route::page, 7, 7}}},
    {.name = "node_body_shorter_than_length_forever",
     .faults =
         [](auto& c) {
           return std::vector{
               faults::short_body(route::page).on_chapter(chapter_id(c, 0)).on_page(0).forever()};
         },
     .status = 5,
     .message_has = {"incomplete", "page 1"},
     .requests = {{route::page, 5 + attempts, 5 + attempts}},
     .chapters_complete = 1},
    {.name = "node_chunked_body_cut",
     .faults =
         [](auto& c) {
           return std::vector{
               faults::chunked_cut(route::page).on_chapter(chapter_id(c, 0)).on_page(0)};
         },
     .requests = {{route::at_home, 3, 3}, {route::page, 7, 7}}},
    // Half the page, then silence far longer than the run: dropped after stall_timeout.
    {.name = "node_stalls_mid_body",
     .faults =
         [](auto& c) {
           return std::vector{
               faults::stall(route::page, 60s).on_chapter(chapter_id(c, 0)).on_page(0)};
         },
     .requests = {{route::at_home, 3, 3}, {route::page, 7, 7}},
     .within = 12s,
     .also =
         [](auto& s) {
           EXPECT_GE(retry_gap(s), stall_timeout - 100ms);
           EXPECT_LE(retry_gap(s), stall_timeout + 3s);
         }},
    // A few bytes now and then, each inside the stall timeout: dropped once a whole stall timeout
    // brings too few, and asked again elsewhere, rather than held for ever.
    {.name = "node_trickles_once",
     .faults =
         [](auto& c) {
           return std::vector{
               faults::trickle(route::page, 16, 500ms).on_chapter(chapter_id(c, 0)).on_page(0)};
         },
     .requests = {{route::at_home, 3, 3}, {route::page, 7, 7}},
     .within = 15s},
    {.name = "node_trickles_forever",
     .faults =
         [](auto& c) {
           return std::vector{faults::trickle(route::page, 16, 500ms)
                                  .on_chapter(chapter_id(c, 0))
                                  .on_page(0)
                                  .forever()};
         },
     .status = 5,
     .message_has = {"incomplete", "trickles"},
     .requests = {{route::page, 5 + attempts, 5 + attempts}},
     .chapters_complete = 1,
     .within = 30s},
    {.name = "node_html_page_with_200",
     .faults =
         [](auto& c) {
           return std::vector{
               faults::html_200(route::page).on_chapter(chapter_id(c, 0)).on_page(0)};
         },
     .requests = {{route::at_home, 3, 3}, {route::page, 7, 7}}},
    {.name = "node_empty_200_once",
     .faults =
         [](auto& c) {
           return std::vector{faults::status(route::page, 200, "", "image/jpeg")
                                  .on_chapter(chapter_id(c, 0))
                                  .on_page(0)};
         },
     .requests = {{route::at_home, 3, 3}, {route::page, 7, 7}}},
    // Plain bytes labelled gzip: asked again of the same node for them as sent.
    {.name = "node_gzip_claimed_forever",
     .faults =
         [](auto& c) {
           return std::vector{
               faults::gzip_claimed(route::page).on_chapter(chapter_id(c, 0)).forever()};
         },
     .requests = {{route::at_home, 2, 2}, {route::page, 9, 9}}},
    {.name = "node_gzip_unasked_forever",
     .faults =
         [](auto& c) {
           return std::vector{
               faults::gzip_unasked(route::page).on_chapter(chapter_id(c, 0)).forever()};
         },
     .requests = {{route::page, 6, 6}}},
    {.name = "node_html_page_with_200_forever",
     .faults =
         [](auto& c) {
           return std::vector{
               faults::html_200(route::page).on_chapter(chapter_id(c, 0)).on_page(0).forever()};
         },
     .status = 5,
     .message_has = {"incomplete", "not an image"},
     .requests = {{route::page, 5 + attempts, 5 + attempts}},
     .chapters_complete = 1},
    {.name = "node_bytes_change_once",
     .faults =
         [](auto& c) {
           return std::vector{
               faults::corrupt_every_fetch(route::page).on_chapter(chapter_id(c, 0)).on_page(0)};
         },
     .requests = {{route::page, 7, 7}}},
    // Bytes that differ on every fetch never settle: the page is never saved, whatever the retries.
    {.name = "node_bytes_change_every_fetch",
     .faults =
         [](auto& c) {
           return std::vector{faults::corrupt_every_fetch(route::page)
                                  .on_chapter(chapter_id(c, 0))
                                  .on_page(0)
                                  .forever()};
         },
     .status = 5,
     .message_has = {"incomplete", "page 1", "differ"},
     .requests = {{route::page, 5 + attempts, 5 + attempts}},
     .chapters_complete = 1},
    // The same wrong bytes twice from the same node: the name's digest is not documented as a
    // SHA-256, so a node that agrees with itself is believed (a mismatch alone never fails a page).
    // The page is asked twice, no fresh node is needed, and the manifest records the bytes' own
    // digest.
    {.name = "node_same_wrong_bytes_every_fetch",
     .faults =
         [](auto& c) {
           return std::vector{
               faults::corrupt(route::page).on_chapter(chapter_id(c, 0)).on_page(0).forever()};
         },
     .requests = {{route::at_home, 2, 2}, {route::page, 7, 7}},
     .pages_disowned = 1},
    {.name = "node_never_answers",
     .faults = [](auto&) { return std::vector{faults::hang(route::page).forever()}; },
     .status = 5,
     .message_has = {"incomplete", "2 pages missing"},
     .requests = {{route::page, 4, 4}, {route::at_home, 2, 2}},
     .chapters_complete = 0,
     .within = 15s,
     .network = {"retries = 1"},
     .chapters = 1,
     .pages = 2},
    // 80 MB, more than any image: refused at once, and nothing large is left behind.
    {.name = "node_page_of_80_mb",
     .faults =
         [](auto& c) {
           return std::vector{faults::oversized(route::page, 80u << 20)
                                  .on_chapter(chapter_id(c, 0))
                                  .on_page(0)
                                  .forever()};
         },
     .status = 5,
     .message_has = {"incomplete", "larger than 64 MiB"},
     .requests = {{route::page, 6, 6}},
     .chapters_complete = 1},
    {.name = "node_page_of_80_mb_chunked",
     .faults =
         [](auto& c) {
           return std::vector{faults::oversized(route::page, 80u << 20, true)
                                  .on_chapter(chapter_id(c, 0))
                                  .on_page(0)
                                  .forever()};
         },
     .status = 5,
     .message_has = {"incomplete", "larger than 64 MiB"},
     .requests = {{route::page, 6, 6}},
     .chapters_complete = 1},
};

// Whether the pages went on while reports were unanswered: every page was asked for before the
// first report could have had its answer (`answer_after` after it was sent).
void pages_never_wait_for_reports(const fake_service::server& service,
                                  steady::duration answer_after) {
  const auto log = service.log();
  std::optional<steady::time_point> first_report;
  steady::time_point last_page{};
  for (const auto& request : log) {
    if (request.kind == route::report && !first_report) first_report = request.time;
    if (request.kind == route::page) last_page = std::max(last_page, request.time);
  }
  if (first_report) {
    EXPECT_LT(last_page, *first_report + answer_after);
  }
}

// The report endpoint is a courtesy: down, silent or slow, the download neither fails nor waits.
const fault_row report_rows[] = {
    {.name = "report_503_forever",
     .faults =
         [](auto&) { return std::vector{faults::service_unavailable(route::report).forever()}; },
     .requests = {{route::report, 1, 6}, {route::page, 6, 6}}},
    {.name = "report_never_answers",
     .faults = [](auto&) { return std::vector{faults::hang(route::report).forever()}; },
     .requests = {{route::report, 1, 6}, {route::page, 6, 6}},
     .also = [](auto& s) { pages_never_wait_for_reports(s, 10s); }},
    {.name = "report_answers_after_10_s",
     .faults = [](auto&) { return std::vector{faults::delay(route::report, 10s).forever()}; },
     .requests = {{route::report, 0, 6}, {route::page, 6, 6}},
     .also = [](auto& s) { pages_never_wait_for_reports(s, 10s); }},
};

std::string row_name(const testing::TestParamInfo<fault_row>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(api, faulty_service, testing::ValuesIn(api_rows), row_name);
INSTANTIATE_TEST_SUITE_P(shape, faulty_service, testing::ValuesIn(shape_rows), row_name);
INSTANTIATE_TEST_SUITE_P(node, faulty_service, testing::ValuesIn(node_rows), row_name);
INSTANTIATE_TEST_SUITE_P(report, faulty_service, testing::ValuesIn(report_rows), row_name);

// A SOCKS proxy whose route fails for a moment (a Tor circuit) refuses a CONNECT: a passing
// failure of the way there, asked again, not a refusal that ends the run.
TEST(proxy, a_socks_proxy_that_cannot_reach_the_server_once_is_asked_again) {
  fake_service::server service{small_manga(2, 3)};
  service.start();
  test_support::socks_proxy proxy{1};
  session run{service};
  run.set("network", "proxy = \"" + proxy.url() + "\"");
  const auto result = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(result.status(), 0) << result.err;
  EXPECT_GE(proxy.connects(), 2);
  const auto check = check_album(service, run.out());
  EXPECT_EQ(check.chapters, 2u);
  EXPECT_EQ(check.problems, std::vector<std::string>{});
}

}  // namespace
