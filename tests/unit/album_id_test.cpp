#include "album_id.hpp"
#include "text/quote.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "comicfetch/comicfetch.hpp"

namespace {

using comicfetch::album_ref;
using comicfetch::error_category;
using comicfetch::parse_album_id;
using comicfetch::quote_for_message;
using namespace std::string_literals;

const std::string uuid = "a1c7c817-4e59-43b7-9365-09675a149a6f";
const std::string uuid_upper = "A1C7C817-4E59-43B7-9365-09675A149A6F";

struct accepted_case {
  std::string input;
  std::string uuid;
  std::optional<std::int64_t> legacy_id;
};

void PrintTo(const accepted_case& c, std::ostream* os) { *os << quote_for_message(c.input); }

class accepted : public testing::TestWithParam<accepted_case> {};

TEST_P(accepted, names_the_manga) {
  const album_ref ref = parse_album_id(GetParam().input);
  EXPECT_EQ(ref.uuid, GetParam().uuid);
  EXPECT_EQ(ref.legacy_id, GetParam().legacy_id);
}

INSTANTIATE_TEST_SUITE_P(
    identifiers, accepted,
    testing::Values(
        accepted_case{uuid, uuid, std::nullopt}, accepted_case{uuid_upper, uuid, std::nullopt},
        accepted_case{"A1c7C817-4e59-43B7-9365-09675a149A6F", uuid, std::nullopt},
        accepted_case{"https://mangadex.org/title/" + uuid, uuid, std::nullopt},
        accepted_case{"https://www.mangadex.org/title/" + uuid, uuid, std::nullopt},
        accepted_case{"https://mangadex.org/title/" + uuid + "/", uuid, std::nullopt},
        accepted_case{"https://mangadex.org/title/" + uuid + "/one-piece", uuid, std::nullopt},
        accepted_case{"https://mangadex.org/title/" + uuid + "/one-piece/", uuid, std::nullopt},
        accepted_case{"https://mangadex.org/title/" + uuid + "?tab=chapters", uuid, std::nullopt},
        accepted_case{"https://mangadex.org/title/" + uuid + "/slug?tab=art&x=%2F..#top", uuid,
                      std::nullopt},
        accepted_case{"https://mangadex.org/title/" + uuid + "#chapters", uuid, std::nullopt},
        accepted_case{"http://mangadex.org/title/" + uuid_upper, uuid, std::nullopt},
        accepted_case{"HTTPS://WWW.MangaDex.ORG/title/" + uuid, uuid, std::nullopt},
        accepted_case{" \t" + uuid + "\r\n", uuid, std::nullopt},
        accepted_case{"  https://mangadex.org/title/" + uuid + "\r", uuid, std::nullopt},
        accepted_case{"\xEF\xBB\xBF" + uuid + "\r\n", uuid, std::nullopt},  // a Windows file
        accepted_case{"mangadex.org/title/" + uuid + "/one-piece", uuid, std::nullopt},
        accepted_case{"WWW.mangadex.org/title/" + uuid, uuid, std::nullopt},
        accepted_case{"mangadex.org/title/45323", "", 45323}, accepted_case{"45323", "", 45323},
        accepted_case{"007", "", 7}, accepted_case{"  12\t", "", 12},
        accepted_case{"9223372036854775807", "", INT64_MAX},
        accepted_case{std::string(500, '0') + "42", "", 42},
        accepted_case{"https://mangadex.org/title/45323/slug", "", 45323},
        accepted_case{"https://mangadex.org/title/45323", "", 45323},
        accepted_case{"https://mangadex.org/manga/12900", "", 12900},
        accepted_case{"https://www.mangadex.org/manga/12900/", "", 12900}));

struct rejected_case {
  std::string name;
  std::string input;
  std::string message_part;  // something the message must say
  error_category category = error_category::identifier;
};

void PrintTo(const rejected_case& c, std::ostream* os) { *os << c.name; }

class rejected : public testing::TestWithParam<rejected_case> {};

// Valid UTF-8 with no control byte and no right-to-left override: safe to print as one line.
bool one_clean_line(const std::string& text) {
  if (text.find("\u202e") != std::string::npos) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return false;
    if (b < 0x80) continue;
    std::size_t extra = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
    } else {
      return false;
    }
    for (; extra > 0; --extra) {
      if (++i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return false;
    }
  }
  return true;
}

TEST_P(rejected, with_a_message_a_person_can_act_on) {
  const rejected_case& c = GetParam();
  try {
    const album_ref ref = parse_album_id(c.input);
    ADD_FAILURE() << "accepted as uuid \"" << ref.uuid << "\" legacy "
                  << ref.legacy_id.value_or(-1);
  } catch (const comicfetch::error& e) {
    const std::string message = e.what();
    EXPECT_EQ(e.category(), c.category) << message;
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
    // One clean line, however hostile the input, and never the whole of a huge one.
    EXPECT_TRUE(one_clean_line(message)) << message;
    EXPECT_LT(message.size(), 400u) << message;
  }
}

const std::string accepted_shapes = "paste a MangaDex title link";

INSTANTIATE_TEST_SUITE_P(
    identifiers, rejected,
    testing::Values(
        rejected_case{"chapter_link", "https://mangadex.org/chapter/" + uuid,
                      "paste the link of the title page"},
        rejected_case{"chapter_link_without_scheme", "mangadex.org/chapter/" + uuid,
                      "that is a chapter link: \"mangadex.org/chapter/"},
        rejected_case{"host_suffix_without_scheme", "mangadex.org.evil.example/title/" + uuid,
                      "not a manga identifier"},
        rejected_case{"chapter_link_with_page", "https://mangadex.org/chapter/" + uuid + "/3",
                      "chapter link"},
        rejected_case{"other_host", "https://evil.example/title/" + uuid, "not a MangaDex link"},
        rejected_case{"host_suffix", "https://mangadex.org.evil.example/title/" + uuid,
                      "not a MangaDex link"},
        rejected_case{"host_in_path", "https://evil.example/mangadex.org/title/" + uuid,
                      "not a MangaDex link"},
        rejected_case{"subdomain", "https://api.mangadex.org/manga/" + uuid, "not a MangaDex link"},
        rejected_case{"file_url", "file:///etc/passwd", "only http and https"},
        rejected_case{"file_scheme", "file:/etc/passwd", "only http and https"},
        rejected_case{"ftp", "ftp://mangadex.org/title/" + uuid, "only http and https"},
        rejected_case{"javascript", "javascript:alert(1)", "only http and https"},
        rejected_case{"user_at_host", "https://user@mangadex.org/title/" + uuid, "user name"},
        rejected_case{"backslash_user", "https://mangadex.org\\@evil.example/title/" + uuid,
                      "user name"},
        rejected_case{"port", "https://mangadex.org:8443/title/" + uuid, "port"},
        rejected_case{"nul_inside", uuid.substr(0, 8) + "\0"s + uuid.substr(8), "control"},
        rejected_case{"nul_after", uuid + "\0"s, "control"},
        rejected_case{"escape_sequence", "\x1b[31m" + uuid, "control"},
        rejected_case{"newline_inside", "https://mangadex.org/title/\n" + uuid, "control"},
        rejected_case{"delete", uuid + "\x7f", "control"},
        rejected_case{"invalid_utf8", uuid + "\xff", "not valid UTF-8"},
        rejected_case{"overlong_slash", "https://mangadex.org/title/\xc0\xaf" + uuid,
                      "not valid UTF-8"},
        rejected_case{"right_to_left_override", "\u202e" + uuid, "control"},
        rejected_case{"inner_space", "https://mangadex.org/title/ " + uuid, accepted_shapes},
        rejected_case{"huge_line", std::string(100 * 1024, '1'), "too long"},
        rejected_case{"huge_padding", uuid + std::string(100 * 1024, ' '), "too long"},
        rejected_case{"dot_dot_after", "https://mangadex.org/title/" + uuid + "/..",
                      accepted_shapes},
        rejected_case{"dot_dot_before", "https://mangadex.org/title/../" + uuid, accepted_shapes},
        rejected_case{"dot_dot_slug", "https://mangadex.org/title/" + uuid + "/a..b",
                      accepted_shapes},
        rejected_case{"relative_path", "../../etc/passwd", accepted_shapes},
        rejected_case{"encoded_slash_after", "https://mangadex.org/title/" + uuid + "%2F..",
                      accepted_shapes},
        rejected_case{"encoded_slash_before", "https://mangadex.org/title%2F" + uuid,
                      accepted_shapes},
        rejected_case{"encoded_uuid", "https://mangadex.org/title/%61" + uuid.substr(1),
                      accepted_shapes},
        rejected_case{"double_slash", "https://mangadex.org/title/" + uuid + "//", accepted_shapes},
        rejected_case{"extra_segment", "https://mangadex.org/title/" + uuid + "/slug/more",
                      accepted_shapes},
        rejected_case{"leading_double_slash", "https://mangadex.org//title/" + uuid,
                      accepted_shapes},
        rejected_case{"no_path", "https://mangadex.org", accepted_shapes},
        rejected_case{"empty_id", "https://mangadex.org/title/", accepted_shapes},
        rejected_case{"uuid_with_query", uuid + "?x=1", accepted_shapes},
        rejected_case{"uuid_with_fragment", uuid + "#x", accepted_shapes},
        rejected_case{"uuid_percent_nul", uuid + "%00", accepted_shapes},
        rejected_case{"uuid_then_path", uuid + "/../../x", accepted_shapes},
        rejected_case{"loopback", "http://127.0.0.1/title/" + uuid, "not a MangaDex link"},
        rejected_case{"data_url", "data:text/plain," + uuid, "only http and https"},
        rejected_case{"scheme_relative", "//mangadex.org/title/" + uuid, accepted_shapes},
        rejected_case{"group_link", "https://mangadex.org/group/" + uuid, accepted_shapes},
        rejected_case{"uuid_in_manga_path", "https://mangadex.org/manga/" + uuid, accepted_shapes},
        rejected_case{"uuid_too_short", uuid.substr(1), accepted_shapes},
        rejected_case{"uuid_not_hex", "g" + uuid.substr(1), accepted_shapes},
        rejected_case{"uuid_without_dashes", "a1c7c8174e5943b7936509675a149a6f", accepted_shapes},
        rejected_case{"uuid_dash_moved", "a1c7c81-74e59-43b7-9365-09675a149a6f", accepted_shapes},
        rejected_case{"empty", "", "no manga identifier", error_category::no_identifier},
        rejected_case{"white_space_only", " \t\r\n ", "no manga identifier",
                      error_category::no_identifier},
        rejected_case{"zero", "0", "old numeric id"},
        rejected_case{"zeros", "000", "old numeric id"},
        rejected_case{"zero_link", "https://mangadex.org/manga/0", "old numeric id"},
        rejected_case{"overflow", "9223372036854775808", "old numeric id"},
        rejected_case{"overflow_long", std::string(40, '9'), "old numeric id"},
        rejected_case{"negative", "-5", accepted_shapes},
        rejected_case{"plus", "+5", accepted_shapes},
        rejected_case{"decimal", "1.5", accepted_shapes},
        rejected_case{"full_width_digits", "\uff11\uff12", accepted_shapes},
        rejected_case{"words", "one piece", accepted_shapes}),
    [](const testing::TestParamInfo<rejected_case>& info) { return info.param.name; });

TEST(album_id, rejection_quotes_what_was_read) {
  try {
    parse_album_id("https://mangadex.org/chapter/" + uuid);
    FAIL() << "a chapter link was accepted";
  } catch (const comicfetch::error& e) {
    EXPECT_NE(std::string(e.what()).find("\"https://mangadex.org/chapter/a1c7c817"),
              std::string::npos)
        << e.what();
  }
}

struct quote_case {
  std::string input;
  std::size_t max_bytes;
  std::string expected;
};

void PrintTo(const quote_case& c, std::ostream* os) {
  *os << quote_for_message(c.input) << " in " << c.max_bytes << " bytes";
}

class quoting : public testing::TestWithParam<quote_case> {};

TEST_P(quoting, shows_text_safely_on_one_line) {
  EXPECT_EQ(quote_for_message(GetParam().input, GetParam().max_bytes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    messages, quoting,
    testing::Values(quote_case{"abc", 80, "\"abc\""}, quote_case{"", 80, "\"\""},
                    quote_case{"say \"hi\" \\o/", 80, "\"say \\\"hi\\\" \\\\o/\""},
                    quote_case{"a\tb\r\nc", 80, "\"a\\tb\\r\\nc\""},
                    quote_case{"\x1b[2J\0x"s, 80, "\"\\u{1b}[2J\\u{0}x\""},
                    quote_case{"a\xff\xc0\xaf", 80, "\"a\\xff\\xc0\\xaf\""},
                    quote_case{"\u202egpj.exe", 80, "\"\\u{202e}gpj.exe\""},
                    quote_case{"caf\u00e9 \u65e5\u672c", 80, "\"caf\u00e9 \u65e5\u672c\""},
                    quote_case{"abcdefgh", 5, "\"abcde\"..."},
                    // A character is never split: three two-byte letters do not fit in five.
                    quote_case{"\u00e9\u00e9\u00e9", 5, "\"\u00e9\u00e9\"..."},
                    // Nor is an escape.
                    quote_case{"ab\x01", 5, "\"ab\"..."}));

}  // namespace
