/*
 * Builds message text from lists and counts.
 */
#include "text/join.hpp"

namespace comicfetch {

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (item.empty()) continue;
    // Testing the output rather than the position keeps skipped items from leaving separators: "",
    // "A", "", "B" gives "A, B".
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

std::string counted(std::size_t count, std::string_view thing) {
  return std::to_string(count) + " " + std::string{thing} + (count == 1 ? "" : "s");
}

}  // namespace comicfetch
