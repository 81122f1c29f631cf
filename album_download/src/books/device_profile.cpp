#include "books/device_profile.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace comicfetch::books {
namespace {

// Pages are never scaled below this: smaller would be no page a person reads.
constexpr int smallest_side = 100;
// Far past any screen made; beyond it a "screen" is a mistake for a page count or such.
constexpr int largest_side = 16384;
// JPEG's quality scale; below 1 there is nothing, above 100 nothing more.
constexpr int lowest_quality = 1;
constexpr int highest_quality = 100;
// A megabyte here is 1,000,000 bytes, the smaller reading, so a book under the limit is under it
// however the reader's service counts. Below 1 MB a single page could fill a book.
constexpr double smallest_book_mb = 1;
constexpr double largest_book_mb = 1000000;
constexpr double bytes_per_mb = 1000000;
// Part of every fingerprint: a change to how pages are processed makes every device book again.
constexpr std::string_view processing_version = "1";

const char* spread_name(spread_handling spreads) {
  switch (spreads) {
    case spread_handling::rotate:
      return "rotate";
    case spread_handling::split:
      return "split";
    case spread_handling::keep:
      break;
  }
  return "keep";
}

const device_profile* find_profile(const std::string& name) {
  for (const auto& p : device_profiles()) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace

const std::vector<device_profile>& device_profiles() {
  // Screens held upright, as their makers state them.
  static const std::vector<device_profile> profiles = {
      {"kobo-clara", 1072, 1448, true},         // Clara HD, 2E, BW: 6", 300 ppi
      {"kobo-libra", 1264, 1680, true},         // Libra H2O, Libra 2: 7", 300 ppi
      {"kobo-sage", 1440, 1920, true},          // Sage: 8", 300 ppi
      {"kobo-elipsa", 1404, 1872, true},        // Elipsa, Elipsa 2E: 10.3", 227 ppi
      {"kindle-paperwhite", 1236, 1648, true},  // 11th generation: 6.8", 300 ppi
      {"kindle-oasis", 1264, 1680, true},       // 9th and 10th generation: 7", 300 ppi
      {"kindle-scribe", 1860, 2480, true},      // 10.2", 300 ppi
      {"remarkable-2", 1404, 1872, true},       // 10.3", 226 ppi
      {"tablet", 1200, 1920, false},            // any 1920x1200 tablet, held upright
  };
  return profiles;
}

std::optional<std::string> device_problem(const device_option& device) {
  const bool named = device.profile != "none";
  if (named && find_profile(device.profile) == nullptr) {
    std::string list = "\"none\"";
    for (const auto& p : device_profiles()) list += ", \"" + std::string{p.name} + "\"";
    return "device.profile must be one of " + list + ", not \"" + device.profile + "\"";
  }
  for (const auto& [key, value] :
       {std::pair{"device.width", device.width}, std::pair{"device.height", device.height}}) {
    if (value != 0 && (value < smallest_side || value > largest_side)) {
      return std::string{key} + " must be from " + std::to_string(smallest_side) + " to " +
             std::to_string(largest_side) + ", not " + std::to_string(value);
    }
  }
  const bool sized = device.width != 0 || device.height != 0;
  if (!named && sized && (device.width == 0 || device.height == 0)) {
    return std::string{device.width == 0 ? "device.width" : "device.height"} +
           " must be given too: without a profile the screen needs both width and height";
  }
  if (device.quality < lowest_quality || device.quality > highest_quality) {
    return "device.quality must be from " + std::to_string(lowest_quality) + " to " +
           std::to_string(highest_quality) + ", not " + std::to_string(device.quality);
  }
  if (device.max_book_mb &&
      !(*device.max_book_mb >= smallest_book_mb && *device.max_book_mb <= largest_book_mb)) {
    // The shortest text that reads back as the number: 0.5 stays 0.5.
    std::array<char, 32> text{};
    const auto end = std::to_chars(text.data(), text.data() + text.size(), *device.max_book_mb).ptr;
    return "device.max_book_mb must be from 1 to 1000000, not " + std::string(text.data(), end);
  }
  // Settings that only shape processed pages say nothing without a screen to fit.
  if (!named && !sized) {
    if (device.greyscale) {
      return "device.greyscale needs a screen: set device.profile, or device.width and "
             "device.height";
    }
    if (device.spreads != spread_handling::keep) {
      return "device.spreads needs a screen: set device.profile, or device.width and "
             "device.height";
    }
  }
  return std::nullopt;
}

std::optional<device_target> device_target_of(const device_option& device) {
  const device_profile* profile = find_profile(device.profile);
  if (profile == nullptr && device.width == 0) return std::nullopt;
  device_target target;
  if (profile != nullptr) {
    target.width = profile->width;
    target.height = profile->height;
    target.greyscale = profile->greyscale;
  }
  if (device.width != 0) target.width = device.width;
  if (device.height != 0) target.height = device.height;
  if (device.greyscale) target.greyscale = *device.greyscale;
  target.quality = device.quality;
  target.spreads = device.spreads;
  return target;
}

std::string device_fingerprint(const device_target& target) {
  return "device-v" + std::string{processing_version} + ":" + std::to_string(target.width) + "x" +
         std::to_string(target.height) + (target.greyscale ? ":grey" : ":colour") + ":q" +
         std::to_string(target.quality) + ":" + spread_name(target.spreads);
}

std::optional<std::uint64_t> book_byte_limit(const device_option& device) {
  if (!device.max_book_mb) return std::nullopt;
  return static_cast<std::uint64_t>(std::floor(*device.max_book_mb * bytes_per_mb));
}

}  // namespace comicfetch::books
