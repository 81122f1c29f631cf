#include "books/book.hpp"

#include "service/direction.hpp"
#include "text/join.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

#include "comicfetch/comicfetch.hpp"

namespace comicfetch::books {
namespace {

constexpr const char* untitled = "Untitled";
// The size stated for an unreadable page in a book without one readable page: a common manga
// page's 2:3 portrait shape.
constexpr std::uint32_t unreadable_page_width = 1000;
constexpr std::uint32_t unreadable_page_height = 1500;
// The namespace of book identifiers, drawn once at random
// (b9d6a2f4-5c1e-4f0b-9a7d-3e2c8f61d054); changing it would change every book's identifier and
// make readers list old copies beside new ones.
constexpr std::array<unsigned char, 16> book_namespace = {
    0xb9, 0xd6, 0xa2, 0xf4, 0x5c, 0x1e, 0x4f, 0x0b, 0x9a, 0x7d, 0x3e, 0x2c, 0x8f, 0x61, 0xd0, 0x54};

}  // namespace

book_layout layout_of(const service::manga& manga) {
  switch (service::reading_direction_of(manga)) {
    case reading_direction::right_to_left:
      return book_layout::right_to_left;
    case reading_direction::vertical:
      return book_layout::long_strip;
    case reading_direction::left_to_right:
    case reading_direction::automatic:  // never the answer
      break;
  }
  return book_layout::left_to_right;
}

std::vector<book_page> book_pages(const book& b, const std::function<void()>& between_pages) {
  std::vector<book_page> pages;
  const auto add = [&](const std::filesystem::path& file, std::size_t chapter, bool is_cover,
                       std::size_t number) {
    if (between_pages) between_pages();
    book_page& page = pages.emplace_back(book_page{file, {}, chapter, is_cover, number, false});
    if (const auto header = try_read_image_header(file)) {
      page.header = *header;
    } else {
      page.unreadable = true;
    }
  };
  if (b.cover) add(*b.cover, 0, true, 0);
  for (std::size_t c = 0; c < b.chapters.size(); ++c) {
    const book_chapter& chapter = b.chapters[c];
    for (std::size_t i = 0; i < chapter.pages.size(); ++i) {
      add(chapter.folder / chapter.pages[i].file, c, false, i + 1);
    }
  }
  if (pages.size() == (b.cover ? 1u : 0u)) {
    throw error(error_category::other,
                "the book \"" + shelf_title(b) + "\" has no page: give it at least one chapter");
  }
  // A page whose size cannot be read takes the nearest readable page's (the one before it, else
  // the one after): pages of one chapter share a shape, so the reader lays it out like them.
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (!pages[i].unreadable) continue;
    const book_page* model = nullptr;
    for (std::size_t j = i; j-- > 0 && !model;) {
      if (!pages[j].unreadable) model = &pages[j];
    }
    for (std::size_t j = i + 1; j < pages.size() && !model; ++j) {
      if (!pages[j].unreadable) model = &pages[j];
    }
    pages[i].header = {};
    pages[i].header.width = model ? model->header.width : unreadable_page_width;
    pages[i].header.height = model ? model->header.height : unreadable_page_height;
  }
  return pages;
}

std::string page_place(const book& b, const book_page& page) {
  if (page.is_cover) return "the cover";
  return "page " + std::to_string(page.number) + " of \"" + chapter_title(b, page.chapter) + "\"";
}

std::string book_identifier(const book& b) {
  // RFC 4122 section 4.3: SHA-1 over the namespace and the name, version and variant bits set.
  std::string input(book_namespace.begin(), book_namespace.end());
  input += b.id;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 is not available from OpenSSL");
  }
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  static constexpr char hex_digits[] = "0123456789abcdef";
  std::string text = "urn:uuid:";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += hex_digits[digest[i] >> 4];
    text += hex_digits[digest[i] & 0xF];
  }
  return text;
}

std::string credit_line(const book& b) {
  const std::string groups = join(b.credits);
  return groups.empty() ? std::string() : "Scanlation: " + groups + ".";
}

std::string shelf_title(const book& b) {
  if (!b.title.empty()) return b.title;
  if (!b.series.empty()) return b.series;
  return untitled;
}

std::string chapter_title(const book& b, std::size_t index) {
  const std::string& title = b.chapters.at(index).title;
  return title.empty() ? "Chapter " + std::to_string(index + 1) : title;
}

}  // namespace comicfetch::books
