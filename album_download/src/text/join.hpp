// Lists of names and counts of things for people: "A, B, C", "1 page", "3 pages".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace comicfetch {

// The items in order, empty ones left out.
std::string join(const std::vector<std::string>& items, std::string_view separator = ", ");

// "1 page", "0 pages", "3 pages": `thing` is the singular, its plural takes an "s".
std::string counted(std::size_t count, std::string_view thing);

}  // namespace comicfetch
