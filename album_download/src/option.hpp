// The one check of an option's values, whether it came from the option file or from a caller.
#pragma once

#include <optional>
#include <string>

#include "comicfetch/comicfetch.hpp"

namespace comicfetch {

// What is wrong with the option, naming the key as the option file spells it; nullopt when sound.
std::optional<std::string> option_problem(const option& o);

}  // namespace comicfetch
