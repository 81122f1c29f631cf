// Checks that the bytes of a page are a whole image: signature at the start, end marker at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/retry_policy.hpp"

namespace comicfetch::storage {

enum class image_kind { unknown, png, jpeg, gif, webp };

// From the first bytes (16 are enough).
image_kind detect_image(std::string_view head) noexcept;

// The usual file extension of the kind, without the dot ("img" when unknown).
std::string_view extension_of(image_kind kind) noexcept;

// Whether the last bytes (up to 16) end the image as its format requires: PNG's IEND chunk with its
// CRC, JPEG's FFD9 (optionally followed by trailing zero padding), GIF's 0x3B, and for WebP the
// RIFF size in the head matching total_size.
bool has_end_marker(image_kind kind, std::string_view head, std::string_view tail,
                    std::uint64_t total_size) noexcept;

// nullopt when the page is whole; else a short reason ("not an image (starts with <html>)",
// "truncated PNG: no IEND", ...).
std::optional<std::string> check_image(std::string_view head, std::string_view tail,
                                       std::uint64_t total_size);

struct page_verdict {
  http::body_verdict verdict = http::body_verdict::damaged;
  std::string reason;  // "" when good
};

// The verdict on a received page. Where the service's name for it carries a SHA-256 (named_digest
// not empty) and the bytes match, that is the strongest proof: the page is good whatever follows
// its end marker, as some encoders leave bytes there. Otherwise the image checks decide, and a page
// that passes them but differs from its name's digest is told apart, to be asked for again.
page_verdict judge_page(std::string_view head, std::string_view tail, std::uint64_t total_size,
                        std::string_view digest, std::string_view named_digest);

}  // namespace comicfetch::storage
