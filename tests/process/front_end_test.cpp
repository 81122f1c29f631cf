// The real front end, through real pipes, with a stand-in component that records what it receives.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::process_options;
using test_support::run_process;

const std::string prompt = "Input comicfetch Car_ID\n";

struct front_end_case {
  std::string name;
  std::string input;
  std::string fail;      // what the stand-in is told to fail: "", "load", "download"
  int status;            // expected exit status
  std::string out;       // expected standard output, byte for byte
  std::string received;  // expected record of download_album calls ("" = never called)
  std::string err_has;   // expected in standard error ("" = standard error empty)
};

std::string call(const std::string& id) {
  return std::to_string(id.size()) + ":" + id + " defaults\n";
}

class front_end : public testing::TestWithParam<front_end_case> {};

TEST_P(front_end, runs_once_and_passes_the_line_untouched) {
  const front_end_case& c = GetParam();
  test_support::temp_dir dir;
  const auto record = dir.path() / "record";
  process_options options;
  options.input = c.input;
  options.env = {{"STAND_IN_RECORD", record.string()}, {"STAND_IN_FAIL", c.fail}};
  options.deadline = std::chrono::seconds(20);
  const auto result = run_process(COMICFETCH_WITH_STAND_IN, options);

  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status(), c.status);
  EXPECT_EQ(result.out, c.out);
  const std::string received =
      std::filesystem::exists(record) ? test_support::read_file(record) : std::string{};
  EXPECT_EQ(received, c.received);
  if (c.err_has.empty()) {
    EXPECT_EQ(result.err, "");
  } else {
    EXPECT_NE(result.err.find(c.err_has), std::string::npos) << result.err;
    EXPECT_EQ(result.err.rfind("comicfetch: ", 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    table, front_end,
    testing::Values(
        front_end_case{"digits", "12900\n", "", 0, prompt, call("12900"), ""},
        front_end_case{"spaces_kept", "  12900 \n", "", 0, prompt, call("  12900 "), ""},
        front_end_case{"tab_kept", "\t5\n", "", 0, prompt, call("\t5"), ""},
        front_end_case{"empty_line", "\n", "", 0, prompt, call(""), ""},
        front_end_case{"leading_zeros", "007\n", "", 0, prompt, call("007"), ""},
        front_end_case{"no_final_line_feed", "12900", "", 0, prompt, call("12900"), ""},
        front_end_case{"carriage_return_kept", "12900\r\n", "", 0, prompt, call("12900\r"), ""},
        front_end_case{"empty_input", "", "", 2, prompt, "", "standard input ended"},
        front_end_case{"two_lines", "first\nsecond\n", "", 0, prompt, call("first"), ""},
        front_end_case{"download_failure", "12900\n", "download", 4, prompt, call("12900"),
                       "503 for manga 42"},
        front_end_case{"load_failure", "12900\n", "load", 7, "", "", "unknown key bogus"}),
    [](const testing::TestParamInfo<front_end_case>& info) { return info.param.name; });

// Ctrl-C or SIGTERM ends the run by the signal itself (a shell sees 130 or 143) after one line on
// standard error, which during the download says what is kept and how to resume.
TEST(front_end_interrupt, while_reading_and_while_downloading) {
  for (const auto& [during_download, signal_number] :
       {std::pair{false, SIGINT}, std::pair{true, SIGINT}, std::pair{false, SIGTERM},
        std::pair{true, SIGTERM}}) {
    SCOPED_TRACE(std::string{during_download ? "during download, " : "while reading, "} +
                 strsignal(signal_number));
    test_support::temp_dir dir;
    const auto record = dir.path() / "record";
    process_options options;
    options.input = during_download ? "12900\n" : "";
    options.close_input = during_download;
    options.env = {{"STAND_IN_RECORD", record.string()},
                   {"STAND_IN_FAIL", during_download ? "block" : ""}};
    options.deadline = std::chrono::seconds(20);
    bool sent = false;
    const auto started = std::filesystem::path(record.string() + ".started");
    options.watch = [&](const std::string& out, const std::string&) {
      const bool ready = during_download ? std::filesystem::exists(started) : out == prompt;
      if (!ready || sent) return 0;
      sent = true;
      return signal_number;
    };
    const auto result = run_process(COMICFETCH_WITH_STAND_IN, options);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, signal_number);
    EXPECT_EQ(result.status(), 128 + signal_number);
    EXPECT_EQ(result.out, prompt);
    // While reading nothing was begun; during the download what was kept, and how to go on.
    EXPECT_EQ(result.err, during_download
                              ? "comicfetch: interrupted; complete chapters and every page "
                                "already checked are kept; run comicfetch again with the same "
                                "identifier to fetch the rest\n"
                              : "comicfetch: interrupted\n");
    EXPECT_EQ(std::filesystem::exists(record), during_download);
  }
}

// A signal ignored by whoever started the program stays ignored (a script's background job is
// started with SIGINT ignored, so that Ctrl-C stops the script's foreground alone): the download
// goes on to its end.
TEST(front_end_interrupt, a_signal_ignored_at_start_stays_ignored) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal_number));
    test_support::temp_dir dir;
    const auto record = dir.path() / "record";
    process_options options;
    options.input = "12900\n";
    options.env = {{"STAND_IN_RECORD", record.string()}, {"STAND_IN_FAIL", "pause"}};
    options.ignored_signals = {signal_number};
    options.deadline = std::chrono::seconds(20);
    bool sent = false;
    const auto started = std::filesystem::path(record.string() + ".started");
    options.watch = [&](const std::string&, const std::string&) {
      if (!std::filesystem::exists(started)) return 0;
      if (sent) {
        // The signal was sent on the call before: now let the download end.
        std::ofstream(record.string() + ".go") << "go\n";
        return 0;
      }
      sent = true;
      return signal_number;
    };
    const auto result = run_process(COMICFETCH_WITH_STAND_IN, options);
    ASSERT_FALSE(result.timed_out);
    EXPECT_TRUE(sent);
    EXPECT_EQ(result.status(), 0);
    EXPECT_EQ(result.out, prompt);
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
