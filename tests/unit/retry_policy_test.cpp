#include "http/retry_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace comicfetch::http;
using namespace std::chrono_literals;

struct policy_case {
  std::string name;
  transfer_kind kind;
  failure_kind failure;
  long status;
  body_verdict body;
  int failed_before;
  action expected;
  std::map<std::string, std::string> headers = {};
};

void PrintTo(const policy_case& c, std::ostream* os) { *os << c.name; }

class policy : public testing::TestWithParam<policy_case> {};

constexpr int retries = 3;

TEST_P(policy, decides) {
  const auto& c = GetParam();
  response answer;
  answer.failure = c.failure;
  answer.status = c.status;
  answer.headers = c.headers;
  EXPECT_EQ(decide(answer, c.kind, c.body, c.failed_before, retries).what, c.expected);
}

const auto api = transfer_kind::api;
const auto at_home = transfer_kind::at_home;
const auto page = transfer_kind::page;
const auto none = failure_kind::none;
const auto unchecked = body_verdict::not_checked;

INSTANTIATE_TEST_SUITE_P(
    table, policy,
    testing::Values(
        policy_case{"api_ok", api, none, 200, unchecked, 0, action::accept},
        policy_case{"api_500_retried", api, none, 500, unchecked, 0, action::retry},
        policy_case{"api_500_out_of_attempts", api, none, 500, unchecked, retries, action::give_up},
        policy_case{"api_404_not_retried", api, none, 404, unchecked, 0, action::give_up},
        policy_case{"api_403_is_a_ban", api, none, 403, unchecked, 0, action::stop_run},
        policy_case{"at_home_403_is_a_ban", at_home, none, 403, unchecked, 0, action::stop_run},
        policy_case{"at_home_page_list_damaged_retried", at_home, none, 200, body_verdict::damaged,
                    0, action::retry},
        policy_case{"api_429_waits", api, none, 429, unchecked, 0, action::retry},
        policy_case{"api_429_a_year_stops",
                    api,
                    none,
                    429,
                    unchecked,
                    0,
                    action::stop_run,
                    {{"retry-after", "31536000"}}},
        policy_case{"api_reset_retried", api, failure_kind::cut_short, 0, unchecked, 0,
                    action::retry},
        policy_case{"certificate_stops", api, failure_kind::certificate, 0, unchecked, 0,
                    action::stop_run},
        policy_case{"page_ok", page, none, 200, body_verdict::good, 0, action::accept},
        policy_case{"page_damaged_goes_elsewhere", page, none, 200, body_verdict::damaged, 0,
                    action::retry_elsewhere},
        policy_case{"page_first_mismatch_same_node", page, none, 200, body_verdict::digest_mismatch,
                    0, action::retry},
        policy_case{"page_403_expired_token_elsewhere", page, none, 403, unchecked, 0,
                    action::retry_elsewhere},
        policy_case{"page_429_same_node", page, none, 429, unchecked, 0, action::retry},
        policy_case{"page_429_a_year_goes_elsewhere",
                    page,
                    none,
                    429,
                    unchecked,
                    0,
                    action::retry_elsewhere,
                    {{"retry-after", "31536000"}}},
        policy_case{"page_stalled_elsewhere", page, failure_kind::timeout, 0, unchecked, 0,
                    action::retry_elsewhere},
        // A connection whose server went away: once the same node, then it is the node's fault.
        policy_case{"page_server_gone_away_same_node", page, failure_kind::went_away, 0, unchecked,
                    0, action::retry},
        policy_case{"page_server_gone_away_twice_elsewhere", page, failure_kind::went_away, 0,
                    unchecked, 1, action::retry_elsewhere},
        policy_case{"page_too_large_given_up", page, failure_kind::too_large, 0, unchecked, 0,
                    action::give_up},
        policy_case{"page_bad_redirect_given_up", page, failure_kind::refused_redirect, 0,
                    unchecked, 0, action::give_up},
        policy_case{"page_out_of_attempts", page, none, 503, unchecked, retries, action::give_up},
        policy_case{"report_never_retried", transfer_kind::report, none, 500, unchecked, 0,
                    action::give_up}),
    [](const testing::TestParamInfo<policy_case>& info) { return info.param.name; });

// A node's 429 names when to come back: that page (or the cover) waits for it, not less.
TEST(policy_wait, a_node_asking_for_time_gets_it) {
  response answer;
  answer.status = 429;
  answer.headers = {{"retry-after", "7"}};
  const auto decision = decide(answer, page, unchecked, 0, retries);  // the cover's too
  EXPECT_EQ(decision.what, action::retry);
  EXPECT_EQ(decision.wait, 7000ms);
}

// Bytes not in the coding their label names are asked again of the same server, as sent; every
// other answer is asked again as before, decoded.
TEST(policy_coding, a_wrong_content_encoding_is_asked_again_for_the_bytes_as_sent) {
  for (const auto kind : {api, at_home, page}) {
    response refused;
    refused.failure = failure_kind::cut_short;
    refused.coding_refused = true;
    const auto again = decide(refused, kind, unchecked, 0, retries);
    EXPECT_EQ(again.what, action::retry);
    EXPECT_TRUE(again.as_sent);
    EXPECT_EQ(decide(refused, kind, unchecked, retries, retries).what, action::give_up);
    response cut;
    cut.failure = failure_kind::cut_short;
    EXPECT_FALSE(decide(cut, kind, unchecked, 0, retries).as_sent);
  }
}

TEST(outage_watch, only_an_unbroken_stretch_longer_than_a_retry_cycle_ends_the_run) {
  outage_watch watch{2};
  EXPECT_EQ(watch.limit(), retry_cycle(2));
  EXPECT_EQ(retry_cycle(2), 1500ms);  // 500 ms, then 1 s
  const auto start = clock::now();
  EXPECT_FALSE(watch.failure(start, start, 0ms));
  EXPECT_FALSE(watch.failure(start + 1400ms, start + 1400ms, 0ms));
  watch.success();  // anything that worked starts the stretch again
  EXPECT_FALSE(watch.failure(start + 1600ms, start + 1600ms, 0ms));
  EXPECT_FALSE(watch.failure(start + 3000ms, start + 3000ms, 0ms));
  EXPECT_TRUE(watch.failure(start + 3200ms, start + 3200ms, 0ms));
}

// Time the loop stood still for the budget or a server's time is no part of a stretch: only the
// time held since the stretch began is left out, never what was held before it.
TEST(outage_watch, time_held_for_the_budget_is_left_out_of_the_stretch) {
  outage_watch watch{2};
  const auto start = clock::now();
  EXPECT_FALSE(watch.failure(start, start, 10s));  // 10 s held before the stretch began
  EXPECT_EQ(watch.failing_for(start + 40s, 48s), 2s);
  EXPECT_FALSE(watch.failure(start + 40s, start + 40s, 49s));  // 1 s of trying, 39 s held
  EXPECT_FALSE(watch.failure(start + 40500ms, start + 40500ms, 49s));
  EXPECT_TRUE(watch.failure(start + 41s, start + 41s, 49s));  // 2 s of trying
  watch.success();
  EXPECT_EQ(watch.failing_for(start + 50s, 49s), 0s);
}

// A far date reads in the largest unit it fills twice: ten years is not "5256000 minutes".
TEST(long_wait_message, says_a_far_wait_in_hours_or_days) {
  const std::vector<std::pair<std::chrono::milliseconds, const char*>> cases = {
      {std::chrono::minutes(20), "wait 20 minutes before"},
      {std::chrono::minutes(119), "wait 119 minutes before"},
      {std::chrono::hours(2), "wait 2 hours before"},
      {std::chrono::hours(47), "wait 47 hours before"},
      {std::chrono::hours(48), "wait 2 days before"},
      {std::chrono::hours(24 * 3650), "wait 3650 days before"},
  };
  for (const auto& [wait, said] : cases) {
    const std::string message = long_wait_message(wait, "the feed");
    EXPECT_NE(message.find(said), std::string::npos) << message;
    EXPECT_NE(message.find("asking for the feed again"), std::string::npos) << message;
  }
}

}  // namespace
