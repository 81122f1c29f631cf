// A page's address, and what is judged of its answer before its bytes are read back.
#include <gtest/gtest.h>

#include "answers.hpp"
#include "download/page_fetcher.hpp"

namespace {

using comicfetch::download::blocked_port;
using comicfetch::download::judge_before_reading;
using comicfetch::download::page_url;
using comicfetch::http::body_verdict;
using comicfetch::http::response;

// Checks two pure steps around a page fetch: joining node, quality, chapter hash and file name
// into an address, and ruling on an answer from its status, its stated length and the count of
// bytes received. The two addresses differ in whether the node ends in a slash, and both must come
// out with single slashes between the parts.
TEST(page_fetcher, the_address_follows_the_quality_and_ignores_a_trailing_slash) {
  EXPECT_EQ(page_url("https://node.example/token/", "data", "h1", "1-aa.png"),
            "https://node.example/token/data/h1/1-aa.png");
  EXPECT_EQ(page_url("https://node.example", "data-saver", "h1", "1-aa.jpg"),
            "https://node.example/data-saver/h1/1-aa.jpg");
}

using test_answers::answered;

TEST(page_fetcher, judged_before_reading_back) {
  const std::string named = "1-" + std::string(64, 'a') + ".png";
  struct row {
    std::string name;
    response answer;
    std::uint64_t sent;                    // body bytes as they came
    std::uint64_t received;                // the page's bytes, decoded
    std::optional<body_verdict> expected;  // nullopt: to be read back
    std::string reason_has;
  };
  response cut;
  cut.failure = comicfetch::http::failure_kind::cut_short;
  const row rows[] = {
      {"no_answer", cut, 10, 10, body_verdict::not_checked, ""},
      {"an_error_status", answered(503), 0, 0, body_verdict::not_checked, ""},
      {"shorter_than_its_length", answered(200, "100"), 60, 60, body_verdict::damaged,
       "sent 60 of \"100\" bytes"},
      {"no_byte_at_all", answered(200), 0, 0, body_verdict::damaged, ""},
      {"whole_as_its_length_says", answered(200, "100"), 100, 100, std::nullopt, ""},
      {"no_length_given", answered(200), 100, 100, std::nullopt, ""},
      // Compressed on its way by a node or proxy: the length counts what was sent.
      {"compressed_whole", answered(200, "40"), 40, 100, std::nullopt, ""},
      {"compressed_and_cut", answered(200, "40"), 30, 70, body_verdict::damaged,
       "sent 30 of \"40\" bytes"},
  };
  for (auto r : rows) {
    SCOPED_TRACE(r.name);
    r.answer.wire_bytes = r.sent;
    const auto judged = judge_before_reading(r.answer, r.received, named);
    ASSERT_EQ(judged.has_value(), r.expected.has_value());
    if (!judged) continue;
    EXPECT_EQ(judged->verdict, *r.expected);
    EXPECT_NE(judged->reason.find(r.reason_has), std::string::npos) << judged->reason;
  }
}

// Only a node on a port other than 443 that was never reached counts: an answer, a stall after
// the request went out, or a broken answer says nothing of a blocked port.
TEST(page_fetcher, a_node_port_never_reached_is_named) {
  using comicfetch::http::failure_kind;
  struct row {
    std::string name;
    std::string url;
    failure_kind failure;
    bool sent;
    std::optional<std::string> port;
  };
  const row rows[] = {
      {"refused", "https://n.example:44300/tok", failure_kind::connect, false, "44300"},
      {"connect_timed_out", "https://n.example:8443/tok/data/h/1.png", failure_kind::timeout, false,
       "8443"},
      {"stalled_after_sending", "https://n.example:44300/tok", failure_kind::timeout, true, {}},
      {"cut_short", "https://n.example:44300/tok", failure_kind::cut_short, false, {}},
      {"answered", "https://n.example:44300/tok", failure_kind::none, true, {}},
      {"port_443", "https://n.example:443/tok", failure_kind::connect, false, {}},
      {"no_port", "https://n.example/tok", failure_kind::connect, false, {}},
      {"ipv6_no_port", "https://[2001:db8::1]/tok", failure_kind::connect, false, {}},
      {"ipv6_port", "https://[2001:db8::1]:44300/tok", failure_kind::connect, false, "44300"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    response answer = answered(503);
    answer.failure = r.failure;
    answer.request_sent = r.sent;
    EXPECT_EQ(blocked_port(answer, r.url), r.port);
  }
}

}  // namespace
