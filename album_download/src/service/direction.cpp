#include "service/direction.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace comicfetch::service {
namespace {

// The site's tags for comics made to be scrolled rather than turned.
constexpr std::array<std::string_view, 2> strip_tags = {"Long Strip", "Web Comic"};

// "zh" of "zh-hk": the language without its region or script.
std::string_view primary_language(std::string_view tag) { return tag.substr(0, tag.find('-')); }

}  // namespace

reading_direction reading_direction_of(const manga& m) {
  if (m.direction != reading_direction::automatic) return m.direction;
  const std::string_view language = primary_language(m.original_language);
  if (language == "ja") return reading_direction::right_to_left;
  const bool strip = std::any_of(m.tags.begin(), m.tags.end(), [](const std::string& tag) {
    return std::find(strip_tags.begin(), strip_tags.end(), tag) != strip_tags.end();
  });
  if (strip && (language == "ko" || language == "zh")) return reading_direction::vertical;
  return reading_direction::left_to_right;
}

manga with_direction(manga m, reading_direction chosen) {
  m.direction = chosen;
  return m;
}

}  // namespace comicfetch::service
