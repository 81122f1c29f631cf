// The screens books can be fitted to: the named profiles, and what an option's [device] section
// asks of the pages (a box to fit, greyscale, JPEG quality, what becomes of spreads).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comicfetch/comicfetch.hpp"

namespace comicfetch::books {

// A screen held upright: its size in pixels and whether it shows colour.
struct device_profile {
  std::string_view name;  // the option file's key, e.g. "kobo-clara"
  int width = 0;
  int height = 0;
  bool greyscale = false;
};

// Every named profile, in the order the README lists them.
const std::vector<device_profile>& device_profiles();

// What the pages of a book are fitted to.
struct device_target {
  int width = 0;  // pixels: no page is wider or taller than this box (a long strip only wider)
  int height = 0;
  bool greyscale = false;
  int quality = 85;
  spread_handling spreads = spread_handling::keep;
};

// The target the option asks for; nullopt when pages go into books exactly as served. The option
// must be sound (device_problem said nothing).
std::optional<device_target> device_target_of(const device_option& device);

// What is wrong with the [device] section, naming the key as the option file spells it.
std::optional<std::string> device_problem(const device_option& device);

// Everything that shapes a processed page, as text: a book made under other settings is made
// again. Bump the version when the processing itself changes what it writes.
std::string device_fingerprint(const device_target& target);

// The largest a book may be, in bytes; nullopt when there is no limit.
std::optional<std::uint64_t> book_byte_limit(const device_option& device);

}  // namespace comicfetch::books
