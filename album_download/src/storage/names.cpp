#include "storage/names.hpp"
#include "text/quote.hpp"
#include "text/shapes.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace comicfetch::storage {
namespace {

// The longest chapter "number" that is not a number we keep in a folder name, so that the title
// keeps most of the 255 bytes.
constexpr std::size_t max_number_text_bytes = 64;
// Integer part width: byte-wise order equals numeric order below 10,000.
constexpr std::size_t chapter_integer_width = 4;
// A longer digit string is not a chapter number a person would read.
constexpr std::size_t max_number_digits = 32;
constexpr std::size_t max_component_bytes = 255;
constexpr std::string_view title_separator = " - ";
// The image types a page keeps its extension for; any other is saved as ".img".
constexpr std::array<std::string_view, 5> page_extensions = {"png", "jpg", "jpeg", "gif", "webp"};
constexpr std::string_view unknown_page_extension = "img";
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

bool is_white_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_forbidden(char32_t c) {
  return c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
         c == '>' || c == '|';
}

// Windows refuses these as a name, whatever follows the first dot.
bool is_reserved_device_name(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> fixed = {"con", "prn",    "aux",
                                                            "nul", "conin$", "conout$"};
  for (std::string_view reserved : fixed) {
    if (equals_ignoring_case(stem, reserved)) return true;
  }
  if (stem.size() < 4) return false;
  const std::string_view head = stem.substr(0, 3);
  if (!equals_ignoring_case(head, "com") && !equals_ignoring_case(head, "lpt")) return false;
  const std::string_view digit = stem.substr(3);
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

void strip_dots_and_spaces(std::string& name) {
  const std::size_t first = name.find_first_not_of(". ");
  if (first == std::string::npos) {
    name.clear();
    return;
  }
  name.erase(0, first);
  name.erase(name.find_last_not_of(". ") + 1);
}

// Cuts a valid UTF-8 string to at most max_bytes without splitting a character.
void cut_utf8(std::string& name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  name.resize(cut);
}

struct decimal_number {
  std::string_view integer;
  std::string_view fraction;  // digits after the point, "" when none
};

std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "10", "10.5", "007": digits with an optional fractional part. Signs, exponents and anything
// else make the chapter number text.
std::optional<decimal_number> parse_decimal(std::string_view text) {
  text = trim_ascii_space(text);
  if (text.size() > max_number_digits) return std::nullopt;
  const std::size_t point = text.find('.');
  decimal_number number{text.substr(0, point), {}};
  if (point != std::string_view::npos) {
    number.fraction = text.substr(point + 1);
    if (!is_all_digits(number.fraction)) return std::nullopt;
  }
  if (!is_all_digits(number.integer)) return std::nullopt;
  return number;
}

std::string_view without_leading_zeros(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

}  // namespace

std::string portable_name(std::string_view name, std::string_view fallback, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(name.size(), max_bytes));
  bool pending_space = false;
  for (std::size_t at = 0; at < name.size();) {
    // Nothing past the cut can change what is kept, so stop reading there.
    if (out.size() > max_bytes) break;
    char32_t c = 0;
    const std::size_t length = utf8_sequence(name, at, &c);
    std::string_view piece;
    if (length == 0) {
      piece = replacement_character;
      at += 1;
    } else {
      piece = name.substr(at, length);
      at += length;
      if (is_white_space(c)) {
        pending_space = true;
        continue;
      }
      // White space was folded above: what is left unsafe to show is dropped.
      if (unsafe_to_show(c)) continue;
      if (is_forbidden(c)) piece = "_";
    }
    // Leading dots go here rather than after the loop, which may stop early.
    if (out.empty() && piece == ".") continue;
    if (pending_space && !out.empty()) out += ' ';
    pending_space = false;
    out += piece;
  }
  strip_dots_and_spaces(out);
  cut_utf8(out, max_bytes);
  strip_dots_and_spaces(out);
  if (!out.empty() && is_reserved_device_name(out)) {
    out.insert(0, "_");
    cut_utf8(out, max_bytes);
    strip_dots_and_spaces(out);
  }
  if (out.empty()) return std::string(fallback);
  return out;
}

std::string chapter_folder_name(const service::chapter& chapter) {
  std::string prefix;
  const std::string_view number =
      chapter.number ? trim_ascii_space(*chapter.number) : std::string_view{};
  if (number.empty()) {
    // Capital O sorts after the "Ch. " of every numbered chapter.
    prefix = "Oneshot";
  } else if (const auto decimal = parse_decimal(number)) {
    const std::string_view integer = without_leading_zeros(decimal->integer);
    prefix = "Ch. ";
    if (integer.size() < chapter_integer_width) {
      prefix.append(chapter_integer_width - integer.size(), '0');
    }
    prefix += integer;
    if (!decimal->fraction.empty()) {
      prefix += '.';
      prefix += decimal->fraction;
    }
  } else {
    // Text such as "Extra" goes after every number: its first byte must sort above '9'.
    std::string text = portable_name(number, "_", max_number_text_bytes);
    if (static_cast<unsigned char>(text.front()) <= '9') text.insert(0, "_");
    prefix = "Ch. " + text;
  }

  // The separator starts with a space, which sorts below both '.' and the digits: "Ch. 0010 -
  // Title" stays ahead of "Ch. 0010.5" and "Ch. 0010.5 - Title" ahead of "Ch. 0010.55".
  std::string name = prefix;
  if (chapter.title) {
    const std::size_t budget = max_component_bytes - prefix.size() - title_separator.size();
    const std::string title = portable_name(*chapter.title, "", budget);
    if (!title.empty()) {
      name += title_separator;
      name += title;
    }
  }
  return portable_name(name, prefix, max_component_bytes);
}

std::optional<chapter_number> parse_chapter_number(std::string_view text) {
  const auto decimal = parse_decimal(text);
  if (!decimal) return std::nullopt;
  chapter_number number{std::string{without_leading_zeros(decimal->integer)},
                        std::string{decimal->fraction}};
  if (number.fraction.find_first_not_of('0') == std::string::npos) number.fraction.clear();
  return number;
}

std::strong_ordering reading_order(const chapter_number& a, const chapter_number& b) {
  // Digit strings without leading zeros compare as integers by length, then byte by byte.
  const auto as_integers = [](std::string_view x, std::string_view y) {
    x = without_leading_zeros(x);
    y = without_leading_zeros(y);
    if (x.size() != y.size()) return x.size() <=> y.size();
    return x.compare(y) <=> 0;
  };
  if (const auto by_whole = as_integers(a.whole, b.whole); by_whole != 0) return by_whole;
  if (const auto by_part = as_integers(a.fraction, b.fraction); by_part != 0) return by_part;
  // "5.05" and "5.5" are different chapters with the same part: any fixed order will do.
  return a.fraction.compare(b.fraction) <=> 0;
}

std::string page_file_name(int page_index_1based, std::string_view service_file_name) {
  if (page_index_1based < 1) {
    throw std::invalid_argument("page numbers start at 1, got " +
                                std::to_string(page_index_1based));
  }
  std::string name = std::to_string(page_index_1based);
  if (name.size() < 3) name.insert(0, 3 - name.size(), '0');

  std::string extension;
  const std::size_t dot = service_file_name.rfind('.');
  if (dot != std::string_view::npos) {
    for (char c : service_file_name.substr(dot + 1)) extension += ascii_lower(c);
  }
  bool is_known = false;
  for (std::string_view candidate : page_extensions) is_known = is_known || extension == candidate;
  name += '.';
  name += is_known ? extension : unknown_page_extension;
  return name;
}

bool is_page_file_name(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot < 3) return false;
  for (const char c : name.substr(0, dot)) {
    if (c < '0' || c > '9') return false;
  }
  const std::string_view extension = name.substr(dot + 1);
  return extension == unknown_page_extension ||
         std::find(page_extensions.begin(), page_extensions.end(), extension) !=
             page_extensions.end();
}

std::string digest_in_file_name(std::string_view service_file_name) {
  constexpr std::size_t digest_length = 64;
  const std::size_t dash = service_file_name.find('-');
  if (dash == std::string_view::npos) return "";
  const std::string_view rest = service_file_name.substr(dash + 1);
  if (rest.size() < digest_length || (rest.size() > digest_length && rest[digest_length] != '.')) {
    return "";
  }
  std::string digest;
  digest.reserve(digest_length);
  for (char c : rest.substr(0, digest_length)) {
    const char l = ascii_lower(c);
    if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f'))) return "";
    digest += l;
  }
  return digest;
}

}  // namespace comicfetch::storage
