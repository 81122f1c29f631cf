#include "plan/ranges.hpp"

#include <cctype>

#include "text/quote.hpp"

namespace comicfetch::plan {
namespace {

// A part is shown as written, cut where a message would be drowned by it.
constexpr std::size_t most_part_shown = 40;

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

[[noreturn]] void bad_part(std::string_view part, const std::string& why) {
  throw range_error(quote_for_message(std::string{part}, most_part_shown) + " " + why);
}

storage::chapter_number bound(std::string_view part, std::string_view text) {
  auto number = storage::parse_chapter_number(trimmed(text));
  if (!number) {
    bad_part(part, "is not a number or a range of numbers (such as 3, 1-10, 12.5 or 20-)");
  }
  return std::move(*number);
}

bool is_none(std::string_view part) {
  if (part.size() != 4) return false;
  std::string lower;
  for (const unsigned char c : part) lower += static_cast<char>(std::tolower(c));
  return lower == "none";
}

}  // namespace

bool range_list::contains(const storage::chapter_number& number) const {
  for (const auto& r : ranges) {
    if (r.low && storage::reading_order(number, *r.low) < 0) continue;
    if (r.high && storage::reading_order(number, *r.high) > 0) continue;
    return true;
  }
  return false;
}

range_list parse_ranges(std::string_view text, bool allow_none) {
  range_list list;
  list.written = std::string{trimmed(text)};
  if (list.written.empty()) throw range_error("is empty; leave the key out to take everything");
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = std::min(text.find(',', start), text.size());
    const std::string_view part = trimmed(text.substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) throw range_error("has an empty part between commas");
    if (is_none(part)) {
      if (!allow_none) bad_part(part, "is only for volumes (chapters without a volume)");
      list.none = true;
      continue;
    }
    const auto dash = part.find('-');
    if (dash == std::string_view::npos) {
      auto number = bound(part, part);
      list.ranges.push_back({number, number});
      continue;
    }
    if (part.find('-', dash + 1) != std::string_view::npos) bad_part(part, "has more than one -");
    const auto low_text = trimmed(part.substr(0, dash));
    const auto high_text = trimmed(part.substr(dash + 1));
    if (low_text.empty() && high_text.empty()) bad_part(part, "has no number on either side");
    number_range r;
    if (!low_text.empty()) r.low = bound(part, low_text);
    if (!high_text.empty()) r.high = bound(part, high_text);
    if (r.low && r.high && storage::reading_order(*r.low, *r.high) > 0) {
      bad_part(part, "starts past its end");
    }
    list.ranges.push_back(std::move(r));
  }
  return list;
}

chapter_filter filter_of(const std::string& chapters, const std::string& volumes, bool oneshots) {
  chapter_filter filter;
  filter.oneshots = oneshots;
  const auto read = [](const char* key, const std::string& text, bool allow_none) {
    try {
      return parse_ranges(text, allow_none);
    } catch (const range_error& bad) {
      throw range_error(std::string{key} + ": " + bad.what());
    }
  };
  if (!chapters.empty()) filter.chapters = read("download.chapters", chapters, false);
  if (!volumes.empty()) filter.volumes = read("download.volumes", volumes, true);
  return filter;
}

std::optional<std::string> filtered_out(const service::chapter& release,
                                        const chapter_filter& filter) {
  const auto outside = [](const char* key, const range_list& list) {
    return std::string{"outside "} + key + " = " + quote_for_message(list.written, 80);
  };
  const bool oneshot =
      !release.number || trimmed(*release.number).empty();  // as the plan counts them
  if (oneshot) {
    if (!filter.oneshots) return "a oneshot, and download.oneshots = false";
  } else if (filter.chapters) {
    // A label that is no number ("Extra") lies in no range.
    const auto number = storage::parse_chapter_number(trimmed(*release.number));
    if (!number || !filter.chapters->contains(*number)) {
      return outside("download.chapters", *filter.chapters);
    }
  }
  if (filter.volumes) {
    const bool no_volume = !release.volume || trimmed(*release.volume).empty();
    if (no_volume) {
      if (!filter.volumes->none) return outside("download.volumes", *filter.volumes);
    } else {
      const auto number = storage::parse_chapter_number(trimmed(*release.volume));
      if (!number || !filter.volumes->contains(*number)) {
        return outside("download.volumes", *filter.volumes);
      }
    }
  }
  return std::nullopt;
}

}  // namespace comicfetch::plan
