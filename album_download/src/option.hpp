// The one check of an option's values, whether it came from the option file or from a caller.
#pragma once

#include <optional>
#include <string>

#include "comicfetch/comicfetch.hpp"

namespace comicfetch {

// What is wrong with the option, naming the key as the option file spells it; nullopt when sound.
std::optional<std::string> option_problem(const option& o);

// Whether complete chapters are kept as hidden folders that books (EPUB, PDF, or archives of more
// than one chapter) are made from after the download; else they are the result themselves.
bool builds_books(const option& o);

}  // namespace comicfetch
