// Lists of names for people: "A, B, C".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace comicfetch {

// The items in order, empty ones left out.
std::string join(const std::vector<std::string>& items, std::string_view separator = ", ");

}  // namespace comicfetch
