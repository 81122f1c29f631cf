#include "comicfetch/comicfetch.hpp"

namespace comicfetch {

error::error(error_category category, const std::string& message)
    : std::runtime_error(message), category_(category) {}

int exit_status(error_category category) noexcept { return static_cast<int>(category); }

}  // namespace comicfetch
