#include "books/book_maker.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "comicfetch/comicfetch.hpp"
#include "storage/chapter_identity.hpp"
#include "storage/chapter_places.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace comicfetch;

// Every chapter of a volume said complete, yet one has no manifest when the book is made (kept
// pages gone or damaged since): the run must not end as a success without the book.
TEST(book_maker, a_book_whose_chapters_were_all_told_complete_but_cannot_be_made_fails_them) {
  test_support::temp_dir dir;
  option settings = default_option();
  settings.format = storage_format::epub;
  settings.bundle = bundle_size::volume;
  service::manga manga;
  manga.id = "a1c7c817-4e59-43b7-9365-09675a149a6f";
  manga.title = "Test Manga";
  std::vector<storage::named_chapter> chapters;
  for (const char* id : {"c1", "c2"}) {
    service::chapter c;
    c.id = id;
    c.volume = "1";
    c.number = id == std::string{"c1"} ? "1" : "2";
    chapters.push_back({c, std::string{"Ch. "} + id});
  }
  const fs::path title = dir.path() / "Test Manga";
  fs::create_directories(title / storage::kept_chapters_folder / "Ch. c1");
  fs::create_directories(title / storage::kept_chapters_folder / "Ch. c2");

  result outcome;
  {
    books::book_maker books{settings, manga, title, chapters};
    books.chapter_complete("c1");
    books.chapter_complete("c2");  // the cover is never settled: finish must not wait on it
    const auto current = books.finish(outcome);
    EXPECT_TRUE(current.chapters.empty());
  }
  ASSERT_EQ(outcome.failed.size(), 2u);
  for (const auto& f : outcome.failed) {
    EXPECT_NE(f.reason.find("could not be made"), std::string::npos) << f.reason;
  }
  EXPECT_TRUE(outcome.warnings.empty());
  for (const auto& entry : fs::directory_iterator(title)) {
    EXPECT_TRUE(entry.path().filename().string().starts_with('.')) << entry.path();
  }
}

}  // namespace
