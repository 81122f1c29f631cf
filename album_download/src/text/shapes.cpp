/*
 * Tests text byte by byte against fixed ASCII rules, independent of the locale, and answers yes or
 * no. The checks do not call one another, though two share the letter-or-digit test. Empty text
 * fails each of them.
 */
#include "text/shapes.hpp"

#include "text/utf8.hpp"

namespace comicfetch {
namespace {

bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_plain_name(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes || !is_letter_or_digit(text.front())) return false;
  for (const char c : text) {
    if (!is_letter_or_digit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  // The loop lets dots through, so a run of them is caught here: "a.b" passes, "a..b" does not.
  return text.find("..") == std::string_view::npos;
}

bool is_web_address(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const auto scheme = text.substr(0, scheme_end);
  if (!equals_ignoring_case(scheme, "http") && !equals_ignoring_case(scheme, "https")) return false;
  std::string_view rest = text.substr(scheme_end + 3);
  const auto path_start = rest.find('/');
  // With no slash, path_start is npos and substr takes all that is left as the host.
  const std::string_view host = rest.substr(0, path_start);
  if (host.empty()) return false;
  // '@', '?' and '#' are not in the list, so "user@host" and "host?x" both fail here.
  for (const char c : host) {
    const bool ok = is_letter_or_digit(c) || c == '.' || c == '-' || c == '_' || c == ':' ||
                    c == '[' || c == ']';
    if (!ok) return false;
  }
  if (path_start == std::string_view::npos) return true;
  for (const char c : rest.substr(path_start)) {
    // Unsigned, because where char is signed a byte from 0x80 up would be negative and count as a
    // control byte; such bytes pass in a path.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || c == '?' || c == '#') return false;
  }
  return true;
}

bool is_all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_uuid(std::string_view text, letter_case letters) {
  constexpr std::size_t uuid_length = 36;
  if (text.size() != uuid_length) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Dashes follow groups of 8, 4, 4 and 4 digits, which leaves 12 after position 23.
    const bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                     (letters == letter_case::any && c >= 'A' && c <= 'F');
    if (dash_here ? c != '-' : !hex) return false;
  }
  return true;
}

}  // namespace comicfetch
