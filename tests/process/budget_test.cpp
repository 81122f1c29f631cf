// The service's limits belong to the address, not the process: runs in a row and runs at the same
// time share one budget, and a run held by it says so on the terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <csignal>
#include <future>
#include <limits>
#include <regex>
#include <sstream>

#include "download_harness.hpp"
#include "support/owned_fd.hpp"

extern char** environ;

namespace {

using namespace download_harness;
using namespace std::chrono_literals;

// Three small albums in one catalogue.
fake_service::catalogue three_albums() {
  fake_service::catalogue content = small_manga(3, 2, 21, "First Album");
  for (const auto& [seed, title] : {std::pair{22, "Second Album"}, std::pair{23, "Third Album"}}) {
    content.titles.push_back(small_manga(3, 2, seed, title).titles.at(0));
  }
  return content;
}

void expect_complete_chapters(const fake_service::server& service, const session& run,
                              const test_support::process_result& result, std::size_t chapters) {
  EXPECT_EQ(result.status(), 0) << result.err;
  const auto check = check_album(service, run.out());
  EXPECT_EQ(check.chapters, chapters) << result.err;
  EXPECT_TRUE(check.problems.empty()) << check.problems.front();
}

void expect_complete(const fake_service::server& service, const session& run,
                     const test_support::process_result& result) {
  expect_complete_chapters(service, run, result, 3);
  EXPECT_EQ(check_album(service, run.out()).pages, 6u);
}

// Each run alone would spend the whole API second at its start (the manga, its chapter list and
// three at-home calls): without a shared budget the second run in a row and any two at once meet
// the service's real limiter.
TEST(shared_budget, runs_in_a_row_and_at_once_never_meet_a_429) {
  fake_service::server service{three_albums()};
  service.start();
  test_support::temp_dir state;
  std::vector<std::string> ids;
  for (const auto& title : service.content().content().titles) ids.push_back(title.id);

  for (const auto& id : ids) {
    session run{service};
    run.share_state(state.path());
    expect_complete(service, run, run.run(id + "\n"));
  }
  EXPECT_EQ(service.rate_limited(), 0u);

  std::vector<std::unique_ptr<session>> runs;
  std::vector<std::future<test_support::process_result>> results;
  for (const auto& id : ids) {
    runs.push_back(std::make_unique<session>(service));
    runs.back()->share_state(state.path());
    results.push_back(
        std::async(std::launch::async, [&run = *runs.back(), id] { return run.run(id + "\n"); }));
  }
  for (std::size_t i = 0; i < runs.size(); ++i)
    expect_complete(service, *runs[i], results[i].get());
  EXPECT_EQ(service.rate_limited(), 0u);
  EXPECT_EQ(service.count(fake_service::route::at_home), 18u);  // three chapters, six runs
}

// A run told to wait (a 429 with the time to come back) and then stopped leaves the wait to the
// next run, which sits it out, and says so, before it asks anything.
TEST(shared_budget, a_wait_the_service_asked_for_holds_the_next_run) {
  fake_service::server service{small_manga(1, 1)};
  service.add_fault(fake_service::faults::too_many_requests(fake_service::route::manga, 3s));
  service.start();
  test_support::temp_dir state;
  session told{service};
  told.share_state(state.path());
  told.set("network", "retries = 0");
  const auto stopped = told.run(first_manga_id(service) + "\n");
  ASSERT_EQ(stopped.status(), 4) << stopped.err;

  session next{service};
  next.share_state(state.path());
  const auto result = next.run(first_manga_id(service) + "\n");
  expect_complete_chapters(service, next, result, 1);
  EXPECT_TRUE(contains(result.err, "comicfetch: waiting ")) << result.err;
  EXPECT_TRUE(contains(result.err, "the service asked comicfetch to wait")) << result.err;
  std::vector<fake_service::request_record> manga_requests;
  for (const auto& request : service.log()) {
    if (request.kind == fake_service::route::manga) manga_requests.push_back(request);
  }
  ASSERT_EQ(manga_requests.size(), 2u);
  EXPECT_EQ(manga_requests[0].status, 429);
  // The fault asked for now + 3 s, as a whole UNIX second.
  EXPECT_GE(manga_requests[1].time - manga_requests[0].time, 2900ms);
}

struct terminal_run {
  std::string screen;                          // every byte the terminal received
  std::size_t resized_at = std::string::npos;  // where in the screen the terminal was resized
  int status = -1;
  bool timed_out = false;
  std::string ended_by;  // why reading stopped: a failure names it
  std::size_t late = 0;  // bytes read only once the program had ended
};

std::ostream& operator<<(std::ostream& out, const terminal_run& run) {
  return out << run.screen << "\n[reading stopped: " << run.ended_by << "; " << run.late
             << " bytes read after the program ended; status " << run.status << "]";
}

// A terminal's width, and what a person does once the first progress line shows: resize the
// window, or type a key (Ctrl-C is "\x03").
struct terminal_size {
  unsigned short columns = 80;
  std::optional<unsigned short> resized_to;
  std::optional<char> typed;
};

// Runs the program with a pseudo-terminal as standard input, output and error, as in a person's
// terminal, and keeps what it shows.
terminal_run run_in_terminal(const std::map<std::string, std::string>& env,
                             const std::string& input, std::chrono::seconds deadline,
                             terminal_size width = {}) {
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string line{*entry};
    if (!env.contains(line.substr(0, line.find('=')))) env_text.push_back(line);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> env_pointers;
  for (auto& line : env_text) env_pointers.push_back(line.data());
  env_pointers.push_back(nullptr);
  std::string program = COMICFETCH_PROGRAM;
  char* args[] = {program.data(), nullptr};

  winsize size{};
  size.ws_row = 24;
  size.ws_col = width.columns;
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
  if (child < 0) throw std::runtime_error("forkpty failed");
  if (child == 0) {
    ::signal(SIGINT, SIG_DFL);
    ::execve(program.c_str(), args, env_pointers.data());
    ::_exit(127);
  }
  const test_support::owned_fd terminal{master};  // the terminal's side
  terminal_run result;
  // The line discipline keeps the typed line until the program reads it.
  if (::write(terminal.get(), input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    throw std::runtime_error("cannot type into the terminal");
  }
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (std::chrono::steady_clock::now() >= give_up) {
      result.timed_out = true;
      ::kill(child, SIGKILL);
      break;
    }
    pollfd ready{terminal.get(), POLLIN, 0};
    if (::poll(&ready, 1, 100) < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    if (ready.revents == 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(terminal.get(), buffer, sizeof buffer);
    if (got > 0) {
      result.screen.append(buffer, static_cast<std::size_t>(got));
      // As a person dragging the window's edge: the kernel tells the program (SIGWINCH).
      if (width.resized_to && result.resized_at == std::string::npos &&
          result.screen.find("chapters ") != std::string::npos) {
        size.ws_col = *width.resized_to;
        if (::ioctl(terminal.get(), TIOCSWINSZ, &size) != 0) {
          throw std::runtime_error("cannot resize the terminal");
        }
        result.resized_at = result.screen.size();
      }
      if (width.typed && result.screen.find("chapters ") != std::string::npos) {
        if (::write(terminal.get(), &*width.typed, 1) != 1) {
          throw std::runtime_error("cannot type into the terminal");
        }
        width.typed.reset();
      }
    } else if (got == 0 || errno != EINTR) {
      // EIO once the program and everything it started closed the terminal.
      result.ended_by = got == 0 ? "end of file" : std::strerror(errno);
      break;
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Whatever the program wrote after the loop stopped reading is still in the terminal's buffer:
  // keep it, so a failure shows what the program said rather than what was read in time.
  for (;;) {
    pollfd ready{terminal.get(), POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0 || ready.revents == 0) break;
    char buffer[4096];
    const ssize_t got = ::read(terminal.get(), buffer, sizeof buffer);
    if (got <= 0) break;
    result.screen.append(buffer, static_cast<std::size_t>(got));
    result.late += static_cast<std::size_t>(got);
  }
  return result;
}

// What one redraw of the progress line shows: the text between carriage returns, without the
// erase-to-end-of-line sequence.
std::vector<std::string> frames(const std::string& screen) {
  std::vector<std::string> out;
  std::string current;
  for (const char c : screen) {
    if (c == '\r' || c == '\n') {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(current);
  for (auto& frame : out) {
    for (auto at = frame.find("\x1b[K"); at != std::string::npos; at = frame.find("\x1b[K")) {
      frame.erase(at, 3);
    }
  }
  return out;
}

// "left 1m5s" -> 65 s.
std::optional<std::chrono::seconds> left_in(const std::string& frame) {
  static const std::regex left{R"(left (?:(\d+)h)?(?:(\d+)m)?(\d+)s)"};
  std::smatch found;
  if (!std::regex_search(frame, found, left)) return std::nullopt;
  const auto part = [&](int i) { return found[i].matched ? std::stoll(found[i].str()) : 0LL; };
  return std::chrono::seconds(part(1) * 3600 + part(2) * 60 + part(3));
}

// The at-home limit scaled down on both sides: 3 look-ups every 4 seconds, so six chapters make
// the run wait once for the window. Pages come in milliseconds, so a time left of seconds can
// only come from the at-home budget.
class held_run : public testing::Test {
 protected:
  void SetUp() override {
    fake_service::settings limits;
    limits.at_home_rate = 3;
    limits.at_home_window = 4000ms;
    service_ = std::make_unique<fake_service::server>(small_manga(6, 1), limits);
    service_->start();
  }

  std::filesystem::path option_file(const std::string& progress, const std::string& out = "out") {
    const std::string text =
        "[service]\napi_url = \"" + service_->url() + "\"\nreport_url = \"\"\nuploads_url = \"" +
        service_->url() + "\"\nat_home_rate = 3\nat_home_window = 4\n[download]\ndir = \"" +
        (dir_.path() / out).string() + "\"\n[output]\nprogress = \"" + progress + "\"\n";
    test_support::write_file(dir_.path() / "option.toml", text);
    return dir_.path() / "option.toml";
  }

  std::unique_ptr<fake_service::server> service_;
  test_support::temp_dir dir_;
};

TEST_F(held_run, the_terminal_says_what_it_waits_for_and_counts_the_budget_in_time_left) {
  const auto run = run_in_terminal({{"COMICFETCH_OPTION", option_file("auto").string()},
                                    {"XDG_STATE_HOME", (dir_.path() / "state").string()},
                                    {"TERM", "xterm"}},
                                   first_manga_id(*service_) + "\n", 60s);
  ASSERT_FALSE(run.timed_out) << run;
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_EQ(service_->rate_limited(), 0u);
  EXPECT_EQ(check_album(*service_, dir_.path() / "out").chapters, 6u);

  bool at_home_wait_shown = false;
  std::chrono::seconds longest_left_before_the_wait{0};
  for (const auto& frame : frames(run.screen)) {
    const bool waiting = frame.starts_with("waiting ") || contains(frame, "  waiting ");
    const bool bar = frame.starts_with("[");
    if (!waiting && !bar) continue;  // the prompt, the echoed line, the summary
    // A redrawn line wider than the terminal would wrap and leave its start behind; one cut to
    // fit would lose its end.
    EXPECT_LT(frame.size(), 80u) << frame;
    const auto left = left_in(frame);
    ASSERT_TRUE(left) << frame;
    if (waiting) {
      // At 80 columns the counts stay; the end of the reason gives way first. A slow machine
      // may also show the pace of ordinary requests: only the look-up window must appear.
      at_home_wait_shown = at_home_wait_shown || contains(frame, ": the service allows 3 chapter");
      EXPECT_TRUE(frame.starts_with("chapters ")) << frame;
      EXPECT_GE(*left, 1s) << frame;  // never less than the wait itself
    }
    if (!at_home_wait_shown) {
      longest_left_before_the_wait = std::max(longest_left_before_the_wait, *left);
    }
  }
  EXPECT_TRUE(at_home_wait_shown) << run;
  // Before the look-up window's wait (on a slow machine waits for the ordinary pace may fill all
  // of that time, with no bar between) three chapters were still to be looked up, one window on:
  // the time left says seconds, not none.
  EXPECT_GE(longest_left_before_the_wait, 3s) << run;
}

// At any width every redraw fits the terminal (it would wrap and leave its start behind) and
// shows whole numbers: the chapter count is never cut, whatever else gives way. A resize mid-run
// is obeyed from the next redraw on.
TEST_F(held_run, the_line_fits_any_width_and_a_resize) {
  for (const terminal_size width :
       {terminal_size{40, {}, {}}, terminal_size{200, {}, {}}, terminal_size{200, 40, {}}}) {
    SCOPED_TRACE(std::to_string(width.columns) + " columns" +
                 (width.resized_to ? " resized to " + std::to_string(*width.resized_to) : ""));
    // A fresh folder each time, so every run downloads (and draws) the whole album.
    const std::string out =
        "out-" + std::to_string(width.columns) + (width.resized_to ? "-resized" : "");
    const auto run = run_in_terminal({{"COMICFETCH_OPTION", option_file("auto", out).string()},
                                      {"XDG_STATE_HOME", (dir_.path() / "state").string()},
                                      {"TERM", "xterm"}},
                                     first_manga_id(*service_) + "\n", 60s, width);
    ASSERT_FALSE(run.timed_out) << run;
    ASSERT_EQ(run.status, 0) << run;
    if (width.resized_to) {
      ASSERT_NE(run.resized_at, std::string::npos) << run;
    }
    const std::size_t frames_before_resize =
        run.resized_at == std::string::npos ? std::numeric_limits<std::size_t>::max()
                                            : frames(run.screen.substr(0, run.resized_at)).size();
    const auto all = frames(run.screen);
    static const std::regex whole_count{R"(chapters \d+/6(  |$))"};
    // Frames already on their way when the terminal was resized may still be the old width.
    constexpr int frames_in_flight = 2;
    int progress_frames = 0;
    int too_wide_after_resize = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const std::string& frame = all[i];
      if (!frame.starts_with("[") && !frame.starts_with("chapters ")) continue;
      ++progress_frames;
      EXPECT_TRUE(std::regex_search(frame, whole_count)) << frame;
      if (i < frames_before_resize) {
        EXPECT_LT(frame.size(), width.columns) << frame;
        // Room for everything: the bar shows.
        if (width.columns >= 200) {
          EXPECT_TRUE(frame.starts_with("[")) << frame;
        }
      } else if (frame.size() >= *width.resized_to) {
        ++too_wide_after_resize;
      }
    }
    EXPECT_LE(too_wide_after_resize, frames_in_flight) << run;
    EXPECT_GT(progress_frames, 0) << run;
  }
}

// Ctrl-C in the middle of the download: the progress line is finished where it stands, then one
// line says what is kept and how to go on; the shell sees 130.
TEST_F(held_run, ctrl_c_finishes_the_line_and_says_what_is_kept) {
  const auto run = run_in_terminal({{"COMICFETCH_OPTION", option_file("auto").string()},
                                    {"XDG_STATE_HOME", (dir_.path() / "state").string()},
                                    {"TERM", "xterm"}},
                                   first_manga_id(*service_) + "\n", 60s, {80, {}, '\x03'});
  ASSERT_FALSE(run.timed_out) << run;
  EXPECT_EQ(run.status, 130) << run;
  const auto said = run.screen.find("comicfetch: interrupted; complete chapters");
  ASSERT_NE(said, std::string::npos) << run;
  // On a line of its own, after the last progress line, not glued to it.
  EXPECT_EQ(run.screen.substr(said - 2, 2), "\r\n") << run;
  EXPECT_NE(run.screen.find("again with the same identifier"), std::string::npos) << run;
}

TEST_F(held_run, lines_say_what_they_wait_for) {
  test_support::process_options options;
  options.input = first_manga_id(*service_) + "\n";
  options.env = {{"COMICFETCH_OPTION", option_file("lines").string()},
                 {"XDG_STATE_HOME", (dir_.path() / "state").string()}};
  options.deadline = 60s;
  const auto result = test_support::run_process(COMICFETCH_PROGRAM, options);
  ASSERT_EQ(result.status(), 0) << result.err;
  EXPECT_EQ(service_->rate_limited(), 0u);
  static const std::regex waiting_line{
      R"(comicfetch: waiting \d+s: the service allows 3 chapter look-ups every 4 s \(about \d+s left in all\)\n)"};
  EXPECT_TRUE(std::regex_search(result.err, waiting_line)) << result.err;
}

// The service asks the run to wait (a 429 with the time to come back), for the manga itself or for
// a chapter's page list once the other chapter is in: nothing else is left to do, and both the
// lines and the bar say what the run waits for, in words, once a wait.
class asked_to_wait : public testing::Test {
 protected:
  void serve(fake_service::route asked_at) {
    service_ = std::make_unique<fake_service::server>(small_manga(2, 1));
    service_->add_fault(fake_service::faults::too_many_requests(asked_at, 4s).times(1));
    service_->start();
  }

  std::filesystem::path option_file(const std::string& progress, const std::string& out) {
    const std::string text = "[service]\napi_url = \"" + service_->url() +
                             "\"\nreport_url = \"\"\nuploads_url = \"" + service_->url() +
                             "\"\n[download]\ndir = \"" + (dir_.path() / out).string() +
                             "\"\n[output]\nprogress = \"" + progress + "\"\n";
    test_support::write_file(dir_.path() / "option.toml", text);
    return dir_.path() / "option.toml";
  }

  std::map<std::string, std::string> environment(const std::string& progress,
                                                 const std::string& out) {
    return {{"COMICFETCH_OPTION", option_file(progress, out).string()},
            {"XDG_STATE_HOME", (dir_.path() / ("state-" + out)).string()},
            {"TERM", "xterm"}};
  }

  std::unique_ptr<fake_service::server> service_;
  test_support::temp_dir dir_;
};

const std::string slow_down = ": the service asked us to slow down (429)";

TEST_F(asked_to_wait, lines_tell_each_wait_once_with_its_reason) {
  for (const auto asked_at : {fake_service::route::manga, fake_service::route::at_home}) {
    SCOPED_TRACE(fake_service::to_string(asked_at));
    serve(asked_at);
    const std::string out = "out-" + std::string{fake_service::to_string(asked_at)};
    test_support::process_options options;
    options.input = first_manga_id(*service_) + "\n";
    options.env = environment("lines", out);
    options.deadline = 60s;
    const auto result = test_support::run_process(COMICFETCH_PROGRAM, options);
    ASSERT_EQ(result.status(), 0) << result.err;
    EXPECT_EQ(check_album(*service_, dir_.path() / out).chapters, 2u);
    std::vector<std::string> waits;
    std::istringstream lines{result.err};
    for (std::string line; std::getline(lines, line);) {
      // A slow machine may also show the pace of ordinary requests; the service's wait is told
      // once.
      if (line.starts_with("comicfetch: waiting ") && contains(line, slow_down)) {
        waits.push_back(line);
      }
    }
    ASSERT_EQ(waits.size(), 1u) << result.err;
    static const std::regex told{R"(comicfetch: waiting [1-5]s: .*)"};
    EXPECT_TRUE(std::regex_match(waits[0], told)) << waits[0];
    EXPECT_TRUE(contains(waits[0], slow_down)) << waits[0];
  }
}

TEST_F(asked_to_wait, the_bar_shows_the_wait_with_the_counts) {
  serve(fake_service::route::at_home);
  const auto run =
      run_in_terminal(environment("auto", "out"), first_manga_id(*service_) + "\n", 60s);
  ASSERT_FALSE(run.timed_out) << run;
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_EQ(check_album(*service_, dir_.path() / "out").chapters, 2u);
  std::vector<std::string> waiting;
  for (const auto& frame : frames(run.screen)) {
    if (contains(frame, "waiting ")) waiting.push_back(frame);
  }
  ASSERT_FALSE(waiting.empty()) << run;
  bool told = false;
  for (const auto& frame : waiting) {
    // The counts stay beside the wait and its reason.
    EXPECT_TRUE(std::regex_search(frame, std::regex{R"(^chapters \d/2  .*waiting [1-5]s)"}))
        << frame;
    EXPECT_LT(frame.size(), 80u) << frame;
    told = told || contains(frame, slow_down);
  }
  EXPECT_TRUE(told) << run;
}

}  // namespace
