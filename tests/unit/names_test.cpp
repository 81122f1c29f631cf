#include "storage/names.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "service/model.hpp"

namespace {

using namespace comicfetch::storage;
using namespace std::string_literals;

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Decodes one UTF-8 character; 0 length when malformed.
std::size_t decode(const std::string& s, std::size_t at, char32_t& c) {
  const auto b = static_cast<unsigned char>(s[at]);
  std::size_t n = b < 0x80                   ? 1
                  : (b >= 0xC2 && b <= 0xDF) ? 2
                  : (b >= 0xE0 && b <= 0xEF) ? 3
                  : (b >= 0xF0 && b <= 0xF4) ? 4
                                             : 0;
  if (n == 0 || at + n > s.size()) return 0;
  c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < n; ++i) {
    const auto k = static_cast<unsigned char>(s[at + i]);
    if ((k & 0xC0) != 0x80) return 0;
    c = (c << 6) | (k & 0x3F);
  }
  const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < minimum[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return n;
}

// Everything a name on disk must be, wherever it is copied to.
void expect_portable(const std::string& name, const std::string& from) {
  SCOPED_TRACE("from \"" + from.substr(0, 60) + "\" got \"" + name + "\"");
  ASSERT_FALSE(name.empty());
  EXPECT_LE(name.size(), 255u);
  EXPECT_NE(name, ".");
  EXPECT_NE(name, "..");
  EXPECT_NE(name.front(), ' ');
  EXPECT_NE(name.front(), '.');
  EXPECT_NE(name.back(), ' ');
  EXPECT_NE(name.back(), '.');
  EXPECT_EQ(name.find_first_of("/\\:*?\"<>|"), std::string::npos);
  for (std::size_t at = 0; at < name.size();) {
    char32_t c = 0;
    const std::size_t n = decode(name, at, c);
    ASSERT_NE(n, 0u) << "invalid UTF-8 at byte " << at;
    EXPECT_FALSE(c < 0x20 || (c >= 0x7F && c <= 0x9F)) << "control U+" << std::hex << +c;
    EXPECT_FALSE(c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
                 (c >= 0x2066 && c <= 0x2069))
        << "bidirectional control U+" << std::hex << +c;
    at += n;
  }
  std::string stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(), ascii_upper);
  for (const char* reserved : {"CON", "PRN", "AUX", "NUL", "COM1", "COM9", "LPT1", "LPT9"}) {
    EXPECT_NE(stem, reserved);
  }
}

struct name_case {
  std::string input;
  std::string expected;  // "" when only the properties are checked
};

const std::vector<name_case> hostile_names = {
    {"Plain Title", "Plain Title"},
    {"../../etc/passwd", "_.._etc_passwd"},
    {"..", "fallback"},
    {".", "fallback"},
    {"", "fallback"},
    {" \t\r\n ", "fallback"},
    {"...///...", "___"},
    {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
    {"nul\0inside"s, "nulinside"},
    {"bell\a escape\x1b[31m delete\x7f c1\u0085", "bell escape[31m delete c1"},
    {"line\nbreak\ttab\r\n  many   spaces", "line break tab many spaces"},
    {"\u00a0non\u3000breaking\u2028", "non breaking"},
    {"invoice\u202egpj.exe", "invoicegpj.exe"},
    {"\u200e\u200f\u2066x\u2069\ufeff", "x"},
    {"bad \xff\xfe utf8 \xc0\xaf \xed\xa0\x80", ""},
    {"trailing dots...", "trailing dots"},
    {"  .hidden", "hidden"},
    {"CON", "_CON"},
    {"con.txt", "_con.txt"},
    {"Aux .tar.gz", "_Aux .tar.gz"},
    {"lpt9", "_lpt9"},
    {"COM\u00b9", "_COM\u00b9"},
    {"CONSOLE", "CONSOLE"},
    {"COM10", "COM10"},
    {"\u65e5\u672c\u8a9e\u306e\u984c", "\u65e5\u672c\u8a9e\u306e\u984c"},
    {repeat("a", 1000), repeat("a", 255)},
    {repeat("\u00e9", 500), repeat("\u00e9", 127)},
    {repeat("\u65e5", 400), repeat("\u65e5", 85)},
    {repeat("a", 254) + ". b", repeat("a", 254)},
    {repeat(".", 1000) + "x", "x"},
    {repeat(" ", 1000) + "x", "x"},
    {repeat("/", 1000), repeat("_", 255)},
    {repeat("\x01", 1000) + "x", "x"},
    {repeat("\xff", 1000), ""},
};

TEST(portable_name, hostile_names_come_out_portable) {
  for (const name_case& c : hostile_names) {
    const std::string name = portable_name(c.input, "fallback");
    expect_portable(name, c.input);
    if (!c.expected.empty()) {
      EXPECT_EQ(name, c.expected) << "from \"" << c.input << "\"";
    }
  }
}

TEST(portable_name, replaces_invalid_utf8_and_keeps_within_a_small_limit) {
  EXPECT_EQ(portable_name("a\xff", "f"), "a\ufffd");
  EXPECT_EQ(portable_name("ab\u00e9", "f", 3), "ab");
  EXPECT_EQ(portable_name("ab. cd", "f", 4), "ab");
  EXPECT_EQ(portable_name("anything", "f", 0), "f");
}

comicfetch::service::chapter make_chapter(std::optional<std::string> number,
                                          std::optional<std::string> title) {
  comicfetch::service::chapter c;
  c.id = "id";
  c.number = std::move(number);
  c.title = std::move(title);
  return c;
}

struct folder_case {
  std::optional<std::string> number;
  std::optional<std::string> title;
  std::string expected;
};

TEST(chapter_folder_name, examples) {
  const std::vector<folder_case> cases = {
      {"9", std::nullopt, "Ch. 0009"},
      {"10.5", "The Title", "Ch. 0010.5 - The Title"},
      {"007", "", "Ch. 0007"},
      {"0", std::nullopt, "Ch. 0000"},
      {" 12 ", std::nullopt, "Ch. 0012"},
      {"12345", std::nullopt, "Ch. 12345"},
      {std::nullopt, std::nullopt, "Oneshot"},
      {std::nullopt, "Side Story", "Oneshot - Side Story"},
      {"", std::nullopt, "Oneshot"},
      {"Extra", "Beach", "Ch. Extra - Beach"},
      {"-1", std::nullopt, "Ch. _-1"},
      {"#5", std::nullopt, "Ch. _#5"},
      {"1e3", std::nullopt, "Ch. _1e3"},
      {"3", "../../x", "Ch. 0003 - _.._x"},
      {"3", "...", "Ch. 0003"},
      {"3", "CON", "Ch. 0003 - _CON"},
      {"a/b", "c\\d", "Ch. a_b - c_d"},
  };
  for (const folder_case& c : cases) {
    EXPECT_EQ(chapter_folder_name(make_chapter(c.number, c.title)), c.expected)
        << c.number.value_or("(oneshot)") << " / " << c.title.value_or("(none)");
  }
}

TEST(chapter_folder_name, hostile_numbers_and_titles_come_out_portable) {
  std::vector<std::optional<std::string>> numbers = {
      "1",  "10.5", std::nullopt, "Extra",           "-1",
      "..", "/",    "\x01",       repeat("9", 1000), repeat("x", 1000)};
  for (const name_case& c : hostile_names) numbers.push_back(c.input);
  for (const auto& number : numbers) {
    for (const name_case& title : hostile_names) {
      const std::string name = chapter_folder_name(make_chapter(number, title.input));
      expect_portable(name, number.value_or("(oneshot)") + " / " + title.input);
    }
  }
}

// A plain byte-wise sort of the folder names must list chapters in reading order, whatever
// their titles.
TEST(chapter_folder_name, byte_order_is_reading_order) {
  // In reading order; text chapters after numbered ones, oneshots last.
  const std::vector<std::pair<std::optional<std::string>, int>> numbers = {
      {"0", 0},   {"0.5", 1},  {"1", 2},        {"2", 3},      {"9", 4},     {"9.9", 5},
      {"10", 6},  {"010", 6},  {"10.1", 7},     {"10.5", 8},   {"10.55", 9}, {"11", 10},
      {"99", 11}, {"100", 12}, {"999.5", 13},   {"1000", 14},  {"9999", 15}, {"Extra", 16},
      {"-1", 16}, {"#2", 16},  {"(bonus)", 16}, {"extra", 16}, {"1-2", 16},  {std::nullopt, 17}};
  const std::vector<std::optional<std::string>> titles = {
      std::nullopt,     "", "A", "!", " - ", "~~~", "0", ".5", "\u00c9t\u00e9", "\u65e5",
      repeat("z", 1000)};
  std::vector<std::pair<std::string, int>> names;
  for (const auto& [number, rank] : numbers) {
    for (const auto& title : titles) {
      names.emplace_back(chapter_folder_name(make_chapter(number, title)), rank);
    }
  }
  std::sort(names.begin(), names.end());
  for (std::size_t i = 1; i < names.size(); ++i) {
    EXPECT_LE(names[i - 1].second, names[i].second)
        << "\"" << names[i - 1].first << "\" sorts before \"" << names[i].first << "\"";
  }
}

TEST(chapter_number, same_chapter_only_when_the_digits_agree) {
  using comicfetch::storage::chapter_number;
  const std::vector<std::pair<std::string, std::optional<chapter_number>>> cases = {
      {"10.5", chapter_number{"10", "5"}},
      {"007", chapter_number{"7", ""}},
      {"7.0", chapter_number{"7", ""}},
      {"007.00", chapter_number{"7", ""}},
      {" 3 ", chapter_number{"3", ""}},
      {"0", chapter_number{"0", ""}},
      {"5.1", chapter_number{"5", "1"}},
      {"5.10", chapter_number{"5", "10"}},  // part ten, not 5.1
      {"5.05", chapter_number{"5", "05"}},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1e3", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"", std::nullopt},
      {"10.", std::nullopt},
      {".5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"Extra", std::nullopt},
      {"0x10", std::nullopt}};
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(comicfetch::storage::parse_chapter_number(text), expected) << text;
  }
}

TEST(chapter_number, reading_order_compares_parts_as_integers) {
  const std::vector<std::string> in_order = {"0",    "1", "5",    "5.1", "5.2",  "5.10",
                                             "5.11", "6", "9.99", "10",  "10.5", "100"};
  for (std::size_t i = 0; i < in_order.size(); ++i) {
    for (std::size_t j = 0; j < in_order.size(); ++j) {
      const auto a = comicfetch::storage::parse_chapter_number(in_order[i]);
      const auto b = comicfetch::storage::parse_chapter_number(in_order[j]);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(comicfetch::storage::reading_order(*a, *b), i <=> j)
          << in_order[i] << " vs " << in_order[j];
    }
  }
}

TEST(page_file_name, position_and_known_extension) {
  const std::vector<std::tuple<int, std::string, std::string>> cases = {
      {1, "1-abc.png", "001.png"},   {12, "12-abc.JPG", "012.jpg"},
      {3, "x.jpeg", "003.jpeg"},     {4, "x.gif", "004.gif"},
      {1000, "x.webp", "1000.webp"}, {5, "x.exe", "005.img"},
      {6, "noextension", "006.img"}, {7, "x.png/../../evil", "007.img"},
      {8, "x.png\0.sh"s, "008.img"}, {9, "", "009.img"}};
  for (const auto& [index, service_name, expected] : cases) {
    EXPECT_EQ(page_file_name(index, service_name), expected) << service_name;
  }
  EXPECT_THROW(page_file_name(0, "x.png"), std::invalid_argument);
}

TEST(digest_in_file_name, only_a_whole_digest_after_the_dash) {
  const std::string digest = repeat("0123456789abcdef", 4);
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3-" + digest + ".png", digest},
      {"12-" + upper + ".jpg", digest},
      {"3-" + digest, digest},
      {"3-" + digest.substr(1) + ".png", ""},
      {"3-" + digest + "0.png", ""},
      {"3-" + digest.substr(1) + "g.png", ""},
      {digest + ".png", ""},
      {"", ""}};
  for (const auto& [name, expected] : cases) EXPECT_EQ(digest_in_file_name(name), expected) << name;
}

}  // namespace
