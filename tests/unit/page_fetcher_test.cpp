// A page's address, and the verdict on its answer from what its sink saw of the bytes.
#include <gtest/gtest.h>

#include "answers.hpp"
#include "download/page_fetcher.hpp"
#include "fake_service.hpp"
#include "support/temp_dir.hpp"

namespace {

using comicfetch::download::judge_landing;
using comicfetch::download::page_url;
using comicfetch::http::body_verdict;
using comicfetch::http::response;

TEST(page_fetcher, the_address_follows_the_quality_and_ignores_a_trailing_slash) {
  EXPECT_EQ(page_url("https://node.example/token/", "data", "h1", "1-aa.png"),
            "https://node.example/token/data/h1/1-aa.png");
  EXPECT_EQ(page_url("https://node.example", "data-saver", "h1", "1-aa.jpg"),
            "https://node.example/data-saver/h1/1-aa.jpg");
}

using test_answers::answered;

// The verdict comes from the facts the sink took of the bytes as they came: the digest in the
// page's name must reach the check, so that a page whose bytes are not its name's is told apart
// even when it is a whole image, and a page that is its name's passes whatever follows its end.
TEST(page_fetcher, judges_an_answer_from_what_its_sink_saw) {
  const std::string page = fake_service::generate_image(fake_service::image_format::png, 5000, 7);
  const std::string other = fake_service::generate_image(fake_service::image_format::png, 5000, 8);
  const std::string named = "1-" + fake_service::sha256_hex(page) + ".png";
  const std::string unnamed = "1.png";
  const std::string length = std::to_string(page.size());
  struct row {
    std::string name;
    response answer;
    std::string body;
    std::string file;
    body_verdict expected;
    std::string reason_has;
  };
  response cut;
  cut.failure = comicfetch::http::failure_kind::cut_short;
  const row rows[] = {
      {"no_answer", cut, page.substr(0, 10), named, body_verdict::not_checked, ""},
      {"an_error_status", answered(503), "busy", named, body_verdict::not_checked, ""},
      {"shorter_than_its_length", answered(200, length), page.substr(0, 60), named,
       body_verdict::damaged, "sent 60 of \"" + length + "\" bytes"},
      {"no_byte_at_all", answered(200), "", named, body_verdict::damaged, "empty page"},
      {"its_name_s_bytes", answered(200, length), page, named, body_verdict::good, ""},
      {"bytes_after_the_end_of_its_name_s_bytes", answered(200), page + "\0\1", named,
       body_verdict::good, ""},
      {"another_whole_image_than_its_name_s", answered(200), other, named,
       body_verdict::digest_mismatch, "do not match the digest"},
      {"a_whole_image_with_no_digest_named", answered(200), other, unnamed, body_verdict::good, ""},
      {"not_an_image", answered(200), "<html>busy</html>", unnamed, body_verdict::damaged,
       "not an image"},
  };
  test_support::temp_dir dir;
  comicfetch::downloader hooks;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    comicfetch::storage::page_sink sink{dir.path() / "001.png", hooks, nullptr};
    ASSERT_TRUE(sink.write(r.body.data(), r.body.size()));
    const auto judged = judge_landing(r.answer, sink.facts(), r.file);
    EXPECT_EQ(judged.verdict, r.expected) << judged.reason;
    EXPECT_NE(judged.reason.find(r.reason_has), std::string::npos) << judged.reason;
  }
}

}  // namespace
