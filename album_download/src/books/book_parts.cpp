#include "books/book_parts.hpp"

#include <filesystem>
#include <system_error>

#include "storage/names.hpp"

namespace comicfetch::books {

std::vector<std::uint64_t> chapter_bytes(const book& b) {
  std::vector<std::uint64_t> sizes;
  for (const auto& c : b.chapters) {
    std::uint64_t total = 0;
    for (const auto& page : c.pages) total += page.size + book_bytes_per_page;
    sizes.push_back(total);
  }
  return sizes;
}

std::uint64_t fixed_bytes(const book& b) {
  std::uint64_t total = book_fixed_bytes;
  if (b.cover) {
    std::error_code unknown;  // a cover that cannot be looked at is read (and fails) later
    const auto size = std::filesystem::file_size(*b.cover, unknown);
    if (!unknown) total += size + book_bytes_per_page;
  }
  return total;
}

std::vector<std::pair<std::size_t, std::size_t>> split_into_parts(
    const std::vector<std::uint64_t>& chapters, std::uint64_t fixed, std::uint64_t limit) {
  std::vector<std::pair<std::size_t, std::size_t>> parts;
  std::size_t first = 0;
  std::uint64_t size = fixed;
  for (std::size_t c = 0; c < chapters.size(); ++c) {
    if (c > first && size + chapters[c] > limit) {
      parts.emplace_back(first, c);
      first = c;
      size = fixed;
    }
    size += chapters[c];
  }
  if (first < chapters.size() || parts.empty()) parts.emplace_back(first, chapters.size());
  return parts;
}

std::string part_name(const std::string& name, std::size_t part, std::size_t parts,
                      std::size_t max_stem_bytes) {
  const std::filesystem::path path{name};
  const std::string label = " (part " + std::to_string(part) + " of " + std::to_string(parts) + ")";
  return storage::portable_name(path.stem().string(), "book", max_stem_bytes - label.size()) +
         label + path.extension().string();
}

}  // namespace comicfetch::books
