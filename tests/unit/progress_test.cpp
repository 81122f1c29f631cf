// The progress display: the line at any width, and a time left that tells the truth, driven with
// a fake clock.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "download/progress.hpp"
#include "download/progress_line.hpp"
#include "http/shared_budget.hpp"
#include "support/temp_dir.hpp"

namespace {

using comicfetch::download::progress_figures;
using comicfetch::download::progress_line;
using namespace std::chrono_literals;

progress_figures busy() {
  progress_figures f;
  f.chapters_done = 8;
  f.chapters_total = 60;
  f.pages_done = 120;
  f.pages_total = 900;
  f.bytes = 3 * 1024 * 1024;
  f.bytes_per_second = 1024 * 1024;
  f.left = 62s;
  return f;
}

progress_figures held() {
  auto f = busy();
  f.wait = 41s;
  f.wait_why = "the service asked us to slow down (429)";
  return f;
}

struct width_case {
  std::string name;
  progress_figures figures;
  std::size_t columns;
  std::string line;
};

class line_at_width : public testing::TestWithParam<width_case> {};

// Parts go whole in a fixed order (bytes, bar, pages, time left); a number is never cut, and a
// wait's reason is cut before its figures.
TEST_P(line_at_width, drops_parts_whole_in_order) {
  const auto& c = GetParam();
  const std::string line = progress_line(c.figures, c.columns);
  EXPECT_EQ(line, c.line);
  EXPECT_LE(line.size(), c.columns);
}

INSTANTIATE_TEST_SUITE_P(
    table, line_at_width,
    testing::Values(
        width_case{"wide", busy(), 199,
                   "[###.....................] chapters 8/60  pages 120/900  3.0 MB 1.0 MB/s  "
                   "left 1m2s"},
        width_case{"eighty", busy(), 79,
                   "[###.....................] chapters 8/60  pages 120/900  left 1m2s"},
        width_case{"fifty", busy(), 49, "chapters 8/60  pages 120/900  left 1m2s"},
        width_case{"forty", busy(), 39, "chapters 8/60  pages 120/900  left 1m2s"},
        width_case{"thirty", busy(), 29, "chapters 8/60  left 1m2s"},
        width_case{"twenty", busy(), 19, "chapters 8/60"}, width_case{"too_narrow", busy(), 8, ""},
        width_case{"wait_wide", held(), 199,
                   "[###.....................] chapters 8/60  pages 120/900  left 1m2s  waiting "
                   "41s: the service asked us to slow down (429)"},
        width_case{
            "wait_eighty", held(), 79,
            "chapters 8/60  left 1m2s  waiting 41s: the service asked us to slow down (429)"},
        width_case{"wait_sixty", held(), 59,
                   "chapters 8/60  left 1m2s  waiting 41s: the service asked..."},
        width_case{"wait_forty", held(), 39, "chapters 8/60  left 1m2s  waiting 41s"},
        width_case{"wait_before_the_album",
                   [] {
                     progress_figures f;
                     f.wait = 5s;
                     f.wait_why = "the service allows 5 requests a second";
                     return f;
                   }(),
                   30, "waiting 5s: the service all..."},
        width_case{"unknown_left",
                   [] {
                     auto f = busy();
                     f.left.reset();
                     return f;
                   }(),
                   79, "chapters 8/60  pages 120/900  time left not known yet"}),
    [](const testing::TestParamInfo<width_case>& info) { return info.param.name; });

// A download driven through the real downloader with a fake clock: the time left shown during a
// wait falls by one second a second, and is never shown before anything says what it is.
TEST(progress_display, time_left_falls_during_a_wait_and_never_rises) {
  auto now = std::chrono::steady_clock::time_point{} + 1000h;
  std::ostringstream out;
  comicfetch::download::progress_terminal terminal;
  terminal.out = &out;
  terminal.now = [&] { return now; };
  terminal.columns = [] { return 120; };
  comicfetch::option settings;
  settings.progress = comicfetch::progress_mode::bar;
  settings.at_home_rate = 1000;  // look-ups never bound this run
  auto display = comicfetch::download::make_progress_downloader(settings, terminal);

  comicfetch::album_info album;
  album.title = "Test";
  album.chapters_planned = 2;
  album.pages_planned = 20;
  display->album_resolved(album);
  display->waiting(0s, "");
  EXPECT_NE(out.str().find("time left not known yet"), std::string::npos) << out.str();

  comicfetch::chapter_info chapter;
  chapter.id = "c1";
  display->chapter_started(chapter);
  for (int page = 1; page <= 10; ++page) {  // a page a second: 10 pages left, 10 s
    now += 1s;
    display->page_saved(chapter, page, 1000);
  }
  out.str("");
  display->waiting(30s, "the service asked us to slow down (429)");
  for (int second = 29; second >= 1; --second) {
    now += 1s;
    display->waiting(std::chrono::seconds(second), "the service asked us to slow down (429)");
  }
  now += 1s;
  display->waiting(0s, "");
  // Each redraw's time left, in order.
  std::vector<long> shown;
  const std::regex left{"left (?:(\\d+)m)?(\\d+)s"};
  const std::string text = out.str();
  for (auto it = std::sregex_iterator(text.begin(), text.end(), left); it != std::sregex_iterator();
       ++it) {
    shown.push_back(((*it)[1].matched ? std::stol((*it)[1]) * 60 : 0) + std::stol((*it)[2]));
  }
  ASSERT_EQ(shown.size(), 31u) << text;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i], 40 - static_cast<long>(i)) << "redraw " << i << " of\n" << text;
  }
}

}  // namespace

// Lines mode tells each wait once: not again as it counts down, nor when it resumes (same end,
// same reason) after a transfer moved for a moment; a wait with another end is another line.
TEST(progress_lines, one_line_a_wait) {
  auto now = std::chrono::steady_clock::time_point{} + 1000h;
  std::ostringstream out;
  comicfetch::download::progress_terminal terminal;
  terminal.out = &out;
  terminal.now = [&] { return now; };
  terminal.columns = [] { return 80; };
  comicfetch::option settings;
  settings.progress = comicfetch::progress_mode::lines;
  auto display = comicfetch::download::make_progress_downloader(settings, terminal);
  const std::string why = "the service asked us to slow down (429)";
  display->waiting(5s, why);
  now += 1s;
  display->waiting(4s, why);
  display->waiting(0s, "");  // a call went, and came back refused
  now += 300ms;
  display->waiting(4s, why);  // the same wait, to the same end
  now += 4s;
  display->waiting(0s, "");
  now += 10s;
  display->waiting(3s, why);  // a new one
  EXPECT_EQ(out.str(),
            "comicfetch: waiting 5s: " + why + "\ncomicfetch: waiting 3s: " + why + "\n");
}

// The display in lines mode, writing to `out`, its clock standing still.
std::unique_ptr<comicfetch::downloader> lines_display(std::ostream& out) {
  comicfetch::download::progress_terminal terminal;
  terminal.out = &out;
  terminal.now = [] { return std::chrono::steady_clock::time_point{}; };
  terminal.columns = [] { return 80; };
  comicfetch::option settings;
  settings.progress = comicfetch::progress_mode::lines;
  return comicfetch::download::make_progress_downloader(settings, terminal);
}

// Takes what it is given, but refuses all of a write while `refusing` is set, as a terminal
// does with a write that a signal cut short.
class cut_short_terminal : public std::streambuf {
 public:
  bool refusing = false;
  std::string taken;

 protected:
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    if (refusing) return 0;
    taken.append(text, static_cast<std::size_t>(count));
    return count;
  }
  int_type overflow(int_type c) override {
    if (refusing) return traits_type::eof();
    if (c != traits_type::eof()) taken.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
};

// One write the terminal refused (Ctrl-C arriving mid-write) costs that message alone: the
// lines after it and the summary still reach the person, each whole.
TEST(progress_summary, a_write_cut_short_silences_nothing_after_it) {
  cut_short_terminal terminal_bytes;
  std::ostream out(&terminal_bytes);
  auto display = lines_display(out);
  comicfetch::result outcome;
  outcome.album.title = "Test";
  outcome.album.chapters_planned = 2;
  terminal_bytes.refusing = true;
  display->album_resolved(outcome.album);
  terminal_bytes.refusing = false;
  comicfetch::chapter_info c;
  c.number = "1";
  c.pages = 3;
  display->chapter_done(c, true);
  outcome.stopped = "interrupted";
  display->finished(outcome);
  EXPECT_EQ(terminal_bytes.taken.find("2 chapters"), std::string::npos) << terminal_bytes.taken;
  EXPECT_TRUE(terminal_bytes.taken.starts_with("comicfetch: saved Ch. 1 (3 pages)\n"))
      << terminal_bytes.taken;
  EXPECT_NE(terminal_bytes.taken.find("comicfetch: STOPPED: Test\n"), std::string::npos)
      << terminal_bytes.taken;
}

// The summary names each distinct reason once, with the chapters it concerns.
TEST(progress_summary, one_line_a_distinct_reason) {
  std::ostringstream out;
  auto display = lines_display(out);
  comicfetch::result outcome;
  outcome.album.title = "Test";
  outcome.album.chapters_planned = 12;
  display->album_resolved(outcome.album);
  const std::string album_reason = "the album book cannot be made: a long reason";
  for (int n = 1; n <= 10; ++n) {
    comicfetch::chapter_info c;
    c.number = std::to_string(n);
    c.volume = n <= 5 ? "1" : "";
    outcome.failed.push_back({c, 0, album_reason});
  }
  comicfetch::chapter_info other;
  other.number = "11";
  other.title = "Last";
  outcome.failed.push_back({other, 3, "page 2: the image server answered 404"});
  display->finished(outcome);
  const std::string text = out.str();
  EXPECT_NE(text.find("  failed:   Vol. 1 Ch. 1, Vol. 1 Ch. 2, Vol. 1 Ch. 3, Vol. 1 Ch. 4, Vol. 1 "
                      "Ch. 5, Ch. 6, Ch. 7, Ch. 8 and 2 more: " +
                      album_reason + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  failed:   Ch. 11 \"Last\": page 2: the image server answered 404\n"),
            std::string::npos)
      << text;
  std::size_t mentions = 0;
  for (auto at = text.find(album_reason); at != std::string::npos;
       at = text.find(album_reason, at + 1)) {
    ++mentions;
  }
  EXPECT_EQ(mentions, 1u) << text;
}

namespace {

using comicfetch::http::budget_clock;
using comicfetch::http::budget_kind;
using comicfetch::http::shared_budget;

// The budget's clocks, moved by hand.
struct stepped_clock final : budget_clock {
  comicfetch::http::clock::time_point steady = comicfetch::http::clock::now();
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
  std::string boot = comicfetch::http::system_budget_clock().boot_id();
  comicfetch::http::clock::time_point now() const override { return steady; }
  std::chrono::system_clock::time_point wall_now() const override { return wall; }
  std::string boot_id() const override { return boot; }
  void at(comicfetch::http::clock::time_point t) {
    wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(t - steady);
    steady = t;
  }
};

// Every "left Ns" the output shows, in order.
std::vector<long> lefts_in(const std::string& text) {
  std::vector<long> shown;
  const std::regex left{"left (?:(\\d+)m)?(\\d+)s"};
  for (auto it = std::sregex_iterator(text.begin(), text.end(), left); it != std::sregex_iterator();
       ++it) {
    shown.push_back(((*it)[1].matched ? std::stol((*it)[1]) * 60 : 0) + std::stol((*it)[2]));
  }
  return shown;
}

// Another run of the user has just spent the whole at-home window (3 look-ups every 100 s, which
// the budget keeps as 101 s) when this one, with 6 chapters to look up, starts: its look-ups wait
// for those calls to leave the window, so the time left counts them, then falls through the wait
// one second a second.
TEST(progress_display, time_left_counts_another_runs_calls_in_the_shared_budget) {
  test_support::temp_dir state;
  stepped_clock time;
  const comicfetch::http::budget_limits limits{5, 3, 100s};
  shared_budget ours{limits, state.path(), time};
  shared_budget other{limits, state.path(), time};
  ASSERT_TRUE(ours.shared());
  const auto t0 = time.steady;
  for (int i = 0; i < 3; ++i) {
    const auto grant = other.try_start(budget_kind::at_home);
    ASSERT_TRUE(grant.granted());
    other.done(grant.ticket);  // answered at t0: they leave the window at t0 + 101 s
  }

  std::ostringstream out;
  comicfetch::download::progress_terminal terminal;
  terminal.out = &out;
  terminal.now = [&] { return time.steady; };
  terminal.columns = [] { return 200; };
  comicfetch::option settings;
  settings.progress = comicfetch::progress_mode::bar;
  settings.at_home_rate = 3;
  settings.at_home_window = 100s;
  auto display = comicfetch::download::make_progress_downloader(settings, terminal);
  auto& listener = dynamic_cast<comicfetch::download::budget_listener&>(*display);
  comicfetch::album_info album;
  album.title = "Test";
  album.chapters_planned = 6;
  album.pages_planned = 60;
  display->album_resolved(album);

  // A second on, this run asks for its first look-up: the window is full until about t0 + 101 s
  // (the state file keeps a call's time rounded up a little).
  time.at(t0 + 1s);
  const auto refused = ours.try_start(budget_kind::at_home);
  ASSERT_FALSE(refused.granted());
  const auto free_at = refused.retry_at;
  ASSERT_GT(free_at, t0 + 101s - 1ms);
  ASSERT_LT(free_at, t0 + 101s + 1s);
  EXPECT_TRUE(refused.shared);
  listener.budget_seen(ours.outlook());
  // The engine tells the wait in whole seconds; the clock is set where they are exact.
  time.at(free_at - 100s);
  display->waiting(0s, "");  // a redraw before the wait is told
  const std::string why = "the service allows 3 chapter look-ups every 100 s";
  for (const auto left : {100s, 99s, 50s}) {
    time.at(free_at - left);
    display->waiting(left, why);
  }
  time.at(free_at);
  display->waiting(0s, "");
  // Three look-ups once the other run's calls have left, three more a window later; through the
  // wait it falls a second a second.
  EXPECT_EQ(lefts_in(out.str()), (std::vector<long>{201, 201, 200, 151, 101})) << out.str();

  // Alone in the budget, the same run would have said 101 s then: the window was free.
  std::ostringstream alone_out;
  terminal.out = &alone_out;
  time.at(free_at - 100s);
  auto alone = comicfetch::download::make_progress_downloader(settings, terminal);
  alone->album_resolved(album);
  alone->waiting(0s, "");
  EXPECT_EQ(lefts_in(alone_out.str()), (std::vector<long>{101})) << alone_out.str();
}

}  // namespace
