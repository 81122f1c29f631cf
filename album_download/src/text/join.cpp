/*
 * Joins in one pass, with separators only between kept items: "A", "", "B" gives "A, B".
 */
#include "text/join.hpp"

namespace comicfetch {

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (item.empty()) continue;
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace comicfetch
