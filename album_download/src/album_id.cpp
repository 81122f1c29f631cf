#include "album_id.hpp"
#include "text/quote.hpp"
#include "text/shapes.hpp"
#include "text/utf8.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "comicfetch/comicfetch.hpp"

namespace comicfetch {
namespace {

// Longer than any identifier a person could mean; checked before any other work so that a
// pasted file costs nothing.
constexpr std::size_t max_identifier_bytes = 2000;

constexpr std::string_view what_is_accepted =
    "paste a MangaDex title link (https://mangadex.org/title/<uuid>), a manga UUID or an old "
    "numeric id";

[[noreturn]] void reject(const std::string& message) {
  throw error(error_category::identifier, message);
}

[[noreturn]] void reject_as(std::string_view what, std::string_view text) {
  reject(std::string(what) + ": " + quote_for_message(text) + "; " + std::string(what_is_accepted));
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower_uuid(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// An old numeric id: digits only (leading zeros allowed), 1 up to the largest int64.
std::int64_t legacy_number(std::string_view digits, std::string_view whole) {
  std::int64_t value = 0;
  const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (status == std::errc::result_out_of_range || (status == std::errc() && value == 0)) {
    reject("not a valid old numeric id (it must be from 1 to " +
           std::to_string(std::numeric_limits<std::int64_t>::max()) +
           "): " + quote_for_message(whole) + "; " + std::string(what_is_accepted));
  }
  if (status != std::errc() || end != digits.data() + digits.size()) {
    reject_as("not a manga identifier", whole);
  }
  return value;
}

// A slug is only decoration after the id: plain unreserved characters, never a dot segment.
bool is_slug(std::string_view text) {
  if (text.empty() || text.find("..") != std::string_view::npos || text == ".") return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' ||
                    c == '_' || c == '.' || c == '~';
    if (!ok) return false;
  }
  return true;
}

// `shown` is what the person gave, for the messages: `text` itself, or it without its scheme.
album_ref parse_link(std::string_view text, std::string_view shown) {
  const std::size_t scheme_end = text.find("://");
  const std::string_view scheme = text.substr(0, scheme_end);
  if (!equals_ignoring_case(scheme, "https") && !equals_ignoring_case(scheme, "http")) {
    reject_as("only http and https links to MangaDex are accepted", shown);
  }
  std::string_view rest = text.substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  if (authority.find('@') != std::string_view::npos) {
    reject_as("a link with a user name or password is not accepted", shown);
  }
  if (authority.find(':') != std::string_view::npos) {
    reject_as("a link with a port is not accepted", shown);
  }
  if (!equals_ignoring_case(authority, "mangadex.org") &&
      !equals_ignoring_case(authority, "www.mangadex.org")) {
    reject_as("not a MangaDex link", shown);
  }
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  // The query and the fragment are ignored, whatever they hold; only the path names the manga.
  const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  constexpr std::string_view title_prefix = "/title/";
  constexpr std::string_view manga_prefix = "/manga/";
  constexpr std::string_view chapter_prefix = "/chapter/";
  if (path.starts_with(chapter_prefix)) {
    reject("that is a chapter link: " + quote_for_message(shown) +
           "; paste the link of the title page (https://mangadex.org/title/<uuid>)");
  }
  const bool title_link = path.starts_with(title_prefix);
  if (!title_link && !path.starts_with(manga_prefix)) reject_as("not a manga identifier", shown);

  // <id>[/slug][/]
  static_assert(title_prefix.size() == manga_prefix.size());
  const std::string_view tail = path.substr(title_prefix.size());
  const std::size_t slash = tail.find('/');
  const std::string_view id = tail.substr(0, slash);
  if (slash != std::string_view::npos && tail.substr(slash) != "/") {
    std::string_view slug = tail.substr(slash + 1);
    if (slug.ends_with('/')) slug.remove_suffix(1);
    if (!is_slug(slug)) reject_as("not a manga identifier", shown);
  }
  if (title_link && is_uuid(id, letter_case::any)) return album_ref{lower_uuid(id), std::nullopt};
  if (is_all_digits(id)) return album_ref{"", legacy_number(id, shown)};
  reject_as("not a manga identifier", shown);
}

}  // namespace

album_ref parse_album_id(std::string_view text) {
  if (text.size() > max_identifier_bytes) {
    reject("the identifier is too long (" + std::to_string(text.size()) + " bytes, at most " +
           std::to_string(max_identifier_bytes) + "): " + quote_for_message(text) + "; " +
           std::string(what_is_accepted));
  }
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  // A file saved by some Windows editors starts with a byte-order mark: piped in, it leads the
  // line, and is no part of what the person wrote.
  constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
  if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty()) {
    throw error(error_category::no_identifier,
                "no manga identifier was given; " + std::string(what_is_accepted));
  }
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const std::size_t length = utf8_sequence(text, at, &c);
    if (length == 0) reject_as("the identifier is not valid UTF-8", text);
    if (unsafe_to_show(c)) reject_as("the identifier contains control characters", text);
    if (c == ' ') reject_as("not a manga identifier (titles are not searched)", text);
    at += length;
  }

  if (is_uuid(text, letter_case::any)) return album_ref{lower_uuid(text), std::nullopt};
  if (is_all_digits(text)) return album_ref{"", legacy_number(text, text)};
  if (text.find("://") != std::string_view::npos) return parse_link(text, text);
  // A link typed by hand, or copied where the browser hides its scheme, starts with the host.
  for (const std::string_view host : {"mangadex.org/", "www.mangadex.org/"}) {
    if (text.size() > host.size() && equals_ignoring_case(text.substr(0, host.size()), host)) {
      return parse_link("https://" + std::string{text}, text);
    }
  }
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && colon > 0 && text.find('/') > colon) {
    reject_as("only http and https links to MangaDex are accepted", text);
  }
  reject_as("not a manga identifier", text);
}

}  // namespace comicfetch
