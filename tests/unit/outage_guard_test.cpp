// The outage watch: the run stops only once no transfer has worked, for reasons of the network,
// for longer than a retry cycle; any answer of the service, even an error, ends such a stretch.
#include <gtest/gtest.h>

#include "download/outage_guard.hpp"

namespace {

using namespace comicfetch;
using namespace std::chrono_literals;

// `took`: how long the transfer was in flight before it failed.
http::response failed(http::failure_kind kind, std::chrono::milliseconds took = 0ms) {
  http::response answer;
  answer.failure = kind;
  answer.failure_text = "connection refused";
  answer.duration = took;
  return answer;
}

http::response status(long code) {
  http::response answer;
  answer.status = code;
  return answer;
}

TEST(outage_guard, stops_the_run_after_a_retry_cycle_of_transport_failures_only) {
  const int retries = 2;
  const auto cycle = http::retry_cycle(retries);  // 0.5 s + 1 s
  const auto t0 = http::clock::time_point{} + 1h;
  struct heard {
    http::response answer;
    std::chrono::milliseconds at;
    bool stops;
  };
  const struct {
    const char* name;
    std::vector<heard> answers;
    const char* lasted = "";  // how long the message says nothing has worked
  } rows[] = {
      {"failures within the cycle",
       {{failed(http::failure_kind::connect), 0ms, false},
        {failed(http::failure_kind::timeout), cycle, false}}},
      {"past the cycle",
       {{failed(http::failure_kind::connect), 0ms, false},
        {failed(http::failure_kind::cut_short), cycle + 1ms, true}},
       "for 1.5 s"},
      {"an error status is an answer: the network works",
       {{failed(http::failure_kind::connect), 0ms, false},
        {status(503), cycle / 2, false},
        {failed(http::failure_kind::connect), cycle + 1ms, false},
        {failed(http::failure_kind::connect), 2 * cycle + 2ms, true}},
       "for 1.5 s"},
      // Stalled transfers sent together show their failures one by one, each after the stall
      // timeout: only a transfer sent once the stretch began tells the network is still gone.
      {"transfers in flight when the stretch began",
       {{failed(http::failure_kind::timeout, 2s), 0ms, false},
        {failed(http::failure_kind::timeout, 2s), cycle + 1ms, false},
        {failed(http::failure_kind::timeout, 2s), 2s + 1ms, true}},
       "for 2.0 s"},
      {"a failure of another kind is no outage",
       {{failed(http::failure_kind::too_large), 0ms, false},
        {failed(http::failure_kind::certificate), 2 * cycle, false}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    download::outage_guard guard{retries, "/albums/Title"};
    for (const auto& [answer, at, stops] : row.answers) {
      if (!stops) {
        EXPECT_NO_THROW(guard.heard(answer, t0 + at, 0ms));
        continue;
      }
      try {
        guard.heard(answer, t0 + at, 0ms);
        ADD_FAILURE() << "the run went on";
      } catch (const error& e) {
        EXPECT_EQ(e.category(), error_category::network);
        const std::string said = e.what();
        EXPECT_NE(said.find(std::string{"no transfer has worked "} + row.lasted), std::string::npos)
            << said;
        EXPECT_NE(said.find("connection refused"), std::string::npos) << said;
        EXPECT_NE(said.find("/albums/Title"), std::string::npos) << said;
      }
    }
  }
}

// The wait before a retry while nothing answers says how long nothing has worked, time held
// for the budget left out.
TEST(outage_guard, a_retry_wait_says_how_long_nothing_has_worked) {
  const auto t0 = http::clock::time_point{} + 1h;
  download::outage_guard guard{5, "/albums/Title"};
  const auto refused = failed(http::failure_kind::connect);
  guard.heard(refused, t0, 0ms);
  guard.heard(refused, t0 + 12s, 0ms);
  EXPECT_EQ(guard.waiting_words(refused, t0 + 12s, 0ms),
            "no transfer has worked for 12s (connection refused); trying again");
  // Time the run stood still for the budget is not time nothing worked.
  EXPECT_EQ(guard.waiting_words(refused, t0 + 12s, 10s),
            "no transfer has worked for 2s (connection refused); trying again");
}

}  // namespace
