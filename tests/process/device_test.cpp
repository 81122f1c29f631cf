// Books fitted to a device by the real program: every page within the screen, greyscale when
// asked, valid for the validators; the kept chapters stay as served, so a change of profile makes
// the books again without a page fetched; a book over max_book_mb comes in parts under it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "download_harness.hpp"
#include "support/book_check.hpp"

namespace {

using namespace download_harness;
using fake_service::route;
namespace fs = std::filesystem;

// Chapters 1 to 3 are volume 1, chapter 4 has none; pages large enough to be scaled down.
fake_service::catalogue volumes(std::size_t page_size) {
  auto content = small_manga(4, 2);
  for (auto& c : content.titles.at(0).chapters) c.page_size = page_size;
  content.titles.at(0).chapters.at(3).volume = std::nullopt;
  return content;
}

struct pixel_size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool grey = false;
};

std::uint32_t big_endian(const std::string& bytes, std::size_t at, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
  }
  return value;
}

// From a PNG's IHDR or a JPEG's frame header, read here so the test does not trust the
// program's own reader.
std::optional<pixel_size> size_of(const std::string& bytes) {
  if (bytes.starts_with("\x89PNG")) {
    const auto colour_type = static_cast<unsigned char>(bytes.at(25));
    return pixel_size{big_endian(bytes, 16, 4), big_endian(bytes, 20, 4), (colour_type & 2) == 0};
  }
  if (!bytes.starts_with("\xff\xd8")) return std::nullopt;
  for (std::size_t at = 2; at + 9 < bytes.size();) {
    if (static_cast<unsigned char>(bytes[at]) != 0xFF) return std::nullopt;
    const auto marker = static_cast<unsigned char>(bytes[at + 1]);
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      return pixel_size{big_endian(bytes, at + 7, 2), big_endian(bytes, at + 5, 2),
                        bytes.at(at + 9) == 1};
    }
    at += 2 + big_endian(bytes, at + 2, 2);
  }
  return std::nullopt;
}

// The images of an EPUB or an archive, in the book's order.
std::vector<std::string> images_of(const fs::path& book) {
  std::vector<std::string> images;
  for (const auto& e : read_zip(book)) {
    const bool image = book.extension() == ".epub"
                           ? e.name.starts_with("OEBPS/images/") && !e.name.ends_with(".svg")
                           : e.name != "ComicInfo.xml";
    if (image) images.push_back(e.bytes);
  }
  return images;
}

// Every image fits the box (and is grey when asked), the EPUB passes epubcheck, and it holds
// `pages` pages beside its cover.
void expect_fitted(const fs::path& book, std::uint32_t width, std::uint32_t height, bool grey,
                   std::size_t pages) {
  SCOPED_TRACE(book.filename().string());
  const auto images = images_of(book);
  EXPECT_EQ(images.size(), pages + 1);  // the series cover first
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto size = size_of(images[i]);
    ASSERT_TRUE(size) << "image " << i << " is neither PNG nor JPEG";
    EXPECT_LE(size->width, width) << "image " << i;
    EXPECT_LE(size->height, height) << "image " << i;
    EXPECT_TRUE(size->width == width || size->height == height || i == 0)
        << "image " << i << " was not scaled to the screen: " << size->width << "x" << size->height;
    if (grey) {
      EXPECT_TRUE(size->grey) << "image " << i;
    }
  }
  EXPECT_EQ(test_support::epubcheck(book), "");
}

// The pages kept in .chapters, in reading order, as they are on disk.
std::vector<std::string> kept_pages(const fs::path& title) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(title / ".chapters")) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && (name.ends_with(".png") || name.ends_with(".jpg"))) {
      files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> pages;
  for (const auto& f : files) pages.push_back(test_support::read_file(f));
  return pages;
}

std::map<fs::path, fs::file_time_type> written(const fs::path& title) {
  std::map<fs::path, fs::file_time_type> times;
  for (const auto& e : fs::directory_iterator(title)) {
    if (e.is_regular_file() && e.path().extension() == ".epub")
      times[e.path()] = e.last_write_time();
  }
  return times;
}

TEST(device, books_fit_the_screen_and_a_new_profile_refetches_nothing) {
  fake_service::server service{volumes(60000)};
  service.start();
  session run{service};
  run.set("download", "format = \"epub\"");
  run.set("download", "bundle = \"volume\"");
  run.set("device", "width = 100");
  run.set("device", "height = 130");
  run.set("device", "greyscale = true");
  const auto first = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(first.status(), 0) << first.err;
  EXPECT_EQ(service.count(route::page), 8u);
  const auto title = title_folder(run);
  const auto volume = title / "Test Manga - Vol. 01.epub";
  const auto loose = title / "Test Manga - Vol. __ Ch. 0004 - Chapter 4.epub";
  expect_fitted(volume, 100, 130, true, 6);
  expect_fitted(loose, 100, 130, true, 2);
  // The kept chapters are the pages as served, byte for byte; nothing fitted is left beside them.
  EXPECT_EQ(kept_pages(title), pages_of(service, {1, 2, 3, 4}));
  EXPECT_FALSE(fs::exists(title / ".chapters" / ".device"));

  // The same settings again: nothing fetched, nothing made again.
  service.clear_log();
  auto before = written(title);
  const auto again = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(again.status(), 0) << again.err;
  EXPECT_EQ(service.count(route::at_home) + service.count(route::page), 0u);
  EXPECT_EQ(written(title), before);

  // Another screen, in colour: the books are made again from the kept pages, none fetched.
  run.set("device", "width = 200");
  run.set("device", "height = 150");
  run.set("device", "greyscale = false");
  service.clear_log();
  const auto other = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(other.status(), 0) << other.err;
  EXPECT_EQ(service.count(route::at_home) + service.count(route::page), 0u);
  for (const auto& [book, time] : before) EXPECT_NE(fs::last_write_time(book), time) << book;
  expect_fitted(volume, 200, 150, false, 6);

  // Back to the pages as served: the books hold them byte for byte again.
  for (const char* key : {"width", "height", "greyscale"}) run.unset("device", key);
  service.clear_log();
  const auto plain = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(plain.status(), 0) << plain.err;
  EXPECT_EQ(service.count(route::page), 0u);
  auto served = pages_of(service, {1, 2, 3});
  auto images = images_of(volume);
  ASSERT_FALSE(images.empty());
  images.erase(images.begin());  // the cover
  EXPECT_EQ(images, served);
}

// Files of the title folder whose names hold `part`, sorted as a listing shows them.
std::vector<fs::path> parts_named(const fs::path& title, const std::string& part) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(title)) {
    if (e.path().filename().string().find(part) != std::string::npos) found.push_back(e.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

constexpr std::uintmax_t one_megabyte = 1000000;

TEST(device, a_book_over_max_book_mb_comes_in_parts_in_reading_order) {
  // About 0.36 MB a chapter, and chapter 3 alone over the limit.
  auto content = volumes(180000);
  content.titles.at(0).chapters.at(2).page_size = 600000;
  fake_service::server service{std::move(content)};
  service.start();
  session run{service};
  run.set("download", "format = \"cbz\"");
  run.set("download", "bundle = \"album\"");
  run.set("device", "max_book_mb = 1");
  const auto first = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(first.status(), 0) << first.err;
  const auto title = title_folder(run);
  const auto parts = parts_named(title, " (part ");
  ASSERT_EQ(parts.size(), 3u) << first.err;
  EXPECT_EQ(parts[0].filename(), "Test Manga (part 1 of 3).cbz");
  EXPECT_FALSE(fs::exists(title / "Test Manga.cbz"));
  std::vector<std::string> pages;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const auto images = images_of(parts[k]);
    pages.insert(pages.end(), images.begin(), images.end());
    if (k != 1) {
      EXPECT_LE(fs::file_size(parts[k]), one_megabyte) << parts[k];
    }
  }
  // Together every page in order, exactly as served; the chapter over the limit is named.
  EXPECT_EQ(pages, pages_of(service, {1, 2, 3, 4}));
  EXPECT_NE(first.err.find("(part 2 of 3).cbz\" is 1."), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("over max_book_mb: Ch. 0003 - Chapter 3 alone is larger"),
            std::string::npos)
      << first.err;
  // The ledger names the files the book is in.
  std::ifstream ledger_file{title / ".comicfetch-ledger.json"};
  const auto ledger = nlohmann::json::parse(ledger_file);
  ASSERT_EQ(ledger.at("books").size(), 1u);
  std::vector<std::string> part_names;
  for (const auto& part : parts) part_names.push_back(part.filename().string());
  EXPECT_EQ(ledger.at("books").at(0).at("parts"), part_names);
  EXPECT_EQ(ledger.at("books").at(0).at("state"), "made");

  // Without the limit the album is one book again, and the parts go once it is made.
  run.unset("device", "max_book_mb");
  service.clear_log();
  const auto whole = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(whole.status(), 0) << whole.err;
  EXPECT_EQ(service.count(route::page), 0u);
  EXPECT_TRUE(parts_named(title, " (part ").empty());
  EXPECT_EQ(images_of(title / "Test Manga.cbz"), pages_of(service, {1, 2, 3, 4}));
}

// "/Width 100 /Height 130" of each image in a PDF, as PoDoFo writes them.
std::vector<std::pair<std::uint32_t, std::uint32_t>> pdf_image_sizes(const fs::path& pdf) {
  const std::string text = test_support::read_file(pdf);
  static const std::regex image{
      "/Height ([0-9]+)[^>]*?/Width ([0-9]+)|/Width ([0-9]+)[^>]*?/Height ([0-9]+)"};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), image);
       it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    if (m[1].matched) {
      sizes.emplace_back(std::stoul(m[2]), std::stoul(m[1]));
    } else {
      sizes.emplace_back(std::stoul(m[3]), std::stoul(m[4]));
    }
  }
  return sizes;
}

TEST(device, pdf_parts_fitted_to_the_screen_pass_qpdf) {
  // Four pages a chapter, about 0.1 MB each once fitted: the album is about 1.7 MB.
  auto content = volumes(400000);
  for (auto& c : content.titles.at(0).chapters) c.pages = 4;
  fake_service::server service{std::move(content)};
  service.start();
  session run{service};
  run.set("download", "format = \"pdf\"");
  run.set("download", "bundle = \"album\"");
  run.set("device", "width = 300");
  run.set("device", "height = 400");
  run.set("device", "quality = 90");
  run.set("device", "max_book_mb = 1");
  const auto first = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(first.status(), 0) << first.err;
  const auto parts = parts_named(run.out() / "Test Manga", " (part ");
  ASSERT_GE(parts.size(), 2u) << first.err;
  std::size_t pages = 0;
  for (const auto& part : parts) {
    SCOPED_TRACE(part.filename().string());
    EXPECT_NE(test_support::qpdf_check(part).find(test_support::qpdf_clean), std::string::npos)
        << test_support::qpdf_check(part);
    EXPECT_LE(fs::file_size(part), one_megabyte);
    const auto count = test_support::run_tool("/usr/bin/qpdf", {"--show-npages", part.string()});
    pages += std::stoul(count.out) - 1;  // each part opens with the series cover
    const auto sizes = pdf_image_sizes(part);
    EXPECT_EQ(sizes.size(), std::stoul(count.out));
    for (const auto& [width, height] : sizes) {
      EXPECT_LE(width, 300u);
      EXPECT_LE(height, 400u);
    }
  }
  EXPECT_EQ(pages, 16u);
}

}  // namespace
