// The page-list client's ruling on an at-home answer: a list to use, a question to ask again (and
// when), a chapter given up with a reason a person can act on, or the whole run stopped.
#include <gtest/gtest.h>

#include "answers.hpp"
#include "download/page_list.hpp"

namespace {

using comicfetch::download::page_list_client;
using comicfetch::download::page_list_ruling;
using kind = page_list_ruling::kind;
using comicfetch::http::response;

// Feeds ready-made answers and bodies straight to the client's rule call and checks the ruling, so
// no test here asks a server for a list. The table covers the outcomes that come back as a ruling;
// a refusal is thrown instead and has its own test. This body is the one well-formed list, two raw
// strings joined into a single JSON object.
const std::string a_list =
    R"({"result":"ok","baseUrl":"https://node.example","chapter":{"hash":"h1",)"
    R"("data":["1-aa.png","2-bb.png"],"dataSaver":["1-aa.jpg","2-bb.jpg"]}})";

using test_answers::answered;

response refused() {
  response r;
  r.failure = comicfetch::http::failure_kind::connect;
  r.failure_text = "connection refused";
  return r;
}

// attempts counts the tries before this one, so 0 is a first answer; failure_has matters just for
// gave_up rows.
struct list_case {
  std::string name;
  response answer;
  std::string body;
  int attempts;
  kind expected;
  std::string failure_has;  // gave_up
};

class page_list : public testing::TestWithParam<list_case> {};

TEST_P(page_list, rules_as_the_row_says) {
  const auto& c = GetParam();
  comicfetch::option settings;
  // The rows rely on this value: with 2 retries, attempts 2 is the third and last try, hence
  // "(after 3 attempts)".
  settings.retries = 2;
  // The engine is declared first because the owner and the client are built on it; locals are
  // destroyed in reverse, so it outlives them.
  comicfetch::http::engine loop{settings};
  comicfetch::http::owner mine{loop};
  comicfetch::service::client client{loop, settings};
  page_list_client lists{mine, client, settings.retries};
  const auto ruling = lists.rule(c.answer, c.body, c.attempts, "the page list of chapter 1");
  EXPECT_EQ(ruling.what, c.expected);
  if (c.expected == kind::accepted) {
    EXPECT_EQ(ruling.list.hash, "h1");
    EXPECT_EQ(ruling.list.data.size(), 2u);
  }
  if (c.expected == kind::ask_again) {
    // A default time_point is the clock's epoch, so this shows that a time was set, not how long
    // the wait is.
    EXPECT_GT(ruling.ask_at, comicfetch::http::clock::time_point{});
  }
  if (c.expected == kind::gave_up) {
    EXPECT_NE(ruling.failure.find(c.failure_has), std::string::npos) << ruling.failure;
  }
}

// The same kind of answer can rule both ways: nonsense is asked again at attempts 0 and given up
// at 2. A 404 is given up at once, with retries still left.
INSTANTIATE_TEST_SUITE_P(
    rows, page_list,
    testing::Values(
        list_case{"a_list", answered(200), a_list, 0, kind::accepted, ""},
        list_case{"nonsense_is_asked_again", answered(200), "{\"result\":", 0, kind::ask_again, ""},
        list_case{"nonsense_to_the_last_says_so", answered(200), "[]", 2, kind::gave_up,
                  "makes no sense"},
        list_case{"a_server_error_is_asked_again", answered(500), "", 1, kind::ask_again, ""},
        list_case{"not_found_has_no_pages", answered(404), "", 0, kind::gave_up,
                  "has no pages for this chapter"},
        list_case{"no_connection_to_the_last_counts_attempts", refused(), "", 2, kind::gave_up,
                  "(after 3 attempts)"}),
    [](const auto& info) { return info.param.name; });

// Refused outright (403): nothing else would work either, the run stops saying why.
TEST(page_list_stop, a_refusal_stops_the_run) {
  comicfetch::option settings;
  comicfetch::http::engine loop{settings};
  comicfetch::http::owner mine{loop};
  comicfetch::service::client client{loop, settings};
  page_list_client lists{mine, client, settings.retries};
  EXPECT_THROW(lists.rule(answered(403), "", 0, "the page list of chapter 1"), comicfetch::error);
}

}  // namespace
