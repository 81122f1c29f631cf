// The judge of an answered page: accepted, asked again, or given up, and why; a name's digest that
// the bytes do not match is believed only once two fetches agree, or on the last attempt.
#include <gtest/gtest.h>

#include "answers.hpp"
#include "download/page_judge.hpp"

namespace {

using comicfetch::download::judge_answer;
using comicfetch::download::page_record;
using comicfetch::http::action;
using comicfetch::http::body_verdict;
using comicfetch::http::failure_kind;
using comicfetch::http::response;

// Runs the judge over a table of answers, one row per rule, with no network or files involved.
// Each row supplies the answer, the verdict of the body check, the digest of the bytes and the
// page's record from earlier fetches, then states the ruling and what the record must hold
// afterwards. The record is the state that links one fetch to the next, so a row that depends on
// history starts with it filled in. With 2 retries there are three attempts, and a record whose
// attempts equal this constant is being judged on the last one.
constexpr int retries = 2;

using test_answers::answered;

// One row of the table, built by position, so reordering the fields means reordering the values in
// each row below. The fields up to digest are input; expected and those after it are what the
// judge must produce.
struct judge_case {
  std::string name;
  response answer;
  body_verdict verdict;
  // What the body check said. A refused page must pass it on in its reason, as the rows for
  // damaged and mismatching bytes show.
  std::string check_reason;
  // State left by earlier fetches: {} is a first fetch, {1, "aa"} a second one after a mismatch
  // whose bytes had digest aa.
  page_record before;
  // Digest of the bytes just received, empty in the rows where the body was not checked.
  std::string digest;
  action expected;
  bool good;
  std::string reason_has;  // "" when accepted
  // The digest the next fetch would be compared with. It stays empty unless a mismatch was
  // recorded, so good bytes with digest aa leave "" here.
  std::string first_digest_after;
};

// Adds nothing to the gtest base; it exists to give TEST_P and the instantiation below a common
// name and row type.
class page_judge : public testing::TestWithParam<judge_case> {};

TEST_P(page_judge, rules_as_the_row_says) {
  const auto& c = GetParam();
  // A copy, because the judge writes to the record while the row is const, and because the
  // untouched original is needed for the comparison of attempts at the end.
  page_record record = c.before;
  const auto ruling =
      judge_answer(c.answer, {c.verdict, c.check_reason}, c.digest, record, retries);
  EXPECT_EQ(ruling.decision.what, c.expected);
  EXPECT_EQ(ruling.good, c.good);
  // Emptiness is compared exactly: searching for "" succeeds in any string, so a find would let an
  // accepted page carry a stray reason.
  if (c.reason_has.empty()) {
    EXPECT_EQ(ruling.reason, "");
  } else {
    EXPECT_NE(ruling.reason.find(c.reason_has), std::string::npos) << ruling.reason;
  }
  // Checked for each row, so a ruling that should leave the remembered digest alone is caught if
  // it writes one.
  EXPECT_EQ(record.first_digest, c.first_digest_after);
  EXPECT_EQ(record.attempts, c.before.attempts);  // the caller counts attempts
}

// The text gives the limit in bytes, while its row expects "larger than 64 MiB" (67108864 / 1024 /
// 1024 = 64). The judge must therefore word the limit for a reader and not copy this text.
response too_large() {
  response r;
  r.failure = failure_kind::too_large;
  r.failure_text = "the answer is larger than 67108864 bytes";
  return r;
}

// Here the failure text is expected to reach the reason as it stands, unlike the one for an answer
// that is too large.
response cut_short() {
  response r;
  r.failure = failure_kind::cut_short;
  r.failure_text = "connection reset";
  return r;
}

// The mismatch rows follow one page through its fetches. Digest aa at attempts 0 is stored and the
// page asked again; aa at attempts 1 matches and is accepted, while bb at attempts 1 replaces aa,
// so the next fetch is compared with the newest bytes. At attempts 2 nothing is left to compare
// with, so the page is accepted and the record stays empty. A mismatch gives retry, whereas
// damaged bytes, a 500 or a cut transfer give retry_elsewhere. Row names become test names, so
// they must be unique and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(rows, page_judge,
                         testing::Values(judge_case{"good_bytes",
                                                    answered(200),
                                                    body_verdict::good,
                                                    "",
                                                    {},
                                                    "aa",
                                                    action::accept,
                                                    true,
                                                    "",
                                                    ""},
                                         judge_case{"server_error_asks_another_node",
                                                    answered(500),
                                                    body_verdict::not_checked,
                                                    "",
                                                    {},
                                                    "",
                                                    action::retry_elsewhere,
                                                    false,
                                                    "answered 500",
                                                    ""},
                                         judge_case{"cut_short_says_what_broke",
                                                    cut_short(),
                                                    body_verdict::not_checked,
                                                    "",
                                                    {},
                                                    "",
                                                    action::retry_elsewhere,
                                                    false,
                                                    "connection reset",
                                                    ""},
                                         judge_case{"too_large_says_the_limit",
                                                    too_large(),
                                                    body_verdict::not_checked,
                                                    "",
                                                    {},
                                                    "",
                                                    action::give_up,
                                                    false,
                                                    "larger than 64 MiB",
                                                    ""},
                                         judge_case{"damaged_keeps_the_check_reason",
                                                    answered(200),
                                                    body_verdict::damaged,
                                                    "not an image",
                                                    {},
                                                    "aa",
                                                    action::retry_elsewhere,
                                                    false,
                                                    "not an image",
                                                    ""},
                                         judge_case{"first_mismatch_is_remembered_and_asked_again",
                                                    answered(200),
                                                    body_verdict::digest_mismatch,
                                                    "digest",
                                                    {},
                                                    "aa",
                                                    action::retry,
                                                    false,
                                                    "digest",
                                                    "aa"},
                                         judge_case{"same_bytes_twice_are_believed",
                                                    answered(200),
                                                    body_verdict::digest_mismatch,
                                                    "digest",
                                                    {1, "aa"},
                                                    "aa",
                                                    action::accept,
                                                    true,
                                                    "",
                                                    "aa"},
                                         judge_case{"bytes_differing_between_fetches_never_are",
                                                    answered(200),
                                                    body_verdict::digest_mismatch,
                                                    "digest",
                                                    {1, "aa"},
                                                    "bb",
                                                    action::retry,
                                                    false,
                                                    "differ between two fetches",
                                                    "bb"},
                                         judge_case{
                                             "a_first_mismatch_on_the_last_attempt_is_believed",
                                             answered(200),
                                             body_verdict::digest_mismatch,
                                             "digest",
                                             {retries, ""},
                                             "aa",
                                             action::accept,
                                             true,
                                             "",
                                             ""}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
