#include "books/book_maker.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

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

// A book's own trouble costs that book; a failing disk (a raw file system error included) stops
// the run as a storage failure, naming the file and what to do.
TEST(book_maker, a_failure_under_a_book_is_sorted_by_whose_it_is) {
  const fs::path file = "/books/Test Manga.epub";
  struct failure_case {
    const char* name;
    std::exception_ptr failure;
    books::book_failure_kind kind;
    const char* said;  // in the reason, and in the storage error for the disk
  };
  const auto fs_error = [&](std::errc code) {
    return std::make_exception_ptr(
        fs::filesystem_error("cannot create", file, std::make_error_code(code)));
  };
  const std::vector<failure_case> cases = {
      {"disk error", std::make_exception_ptr(error(error_category::storage, "disk full")),
       books::book_failure_kind::disk, "disk full"},
      {"raw no space", fs_error(std::errc::no_space_on_device), books::book_failure_kind::disk,
       "free some space"},
      {"raw no permission", fs_error(std::errc::permission_denied), books::book_failure_kind::disk,
       "fix its permissions"},
      {"page no format holds",
       std::make_exception_ptr(error(error_category::unmakeable_book, "12-bit JPEG")),
       books::book_failure_kind::refused, "12-bit JPEG"},
      {"other library failure", std::make_exception_ptr(std::runtime_error("zip refused")),
       books::book_failure_kind::trouble, "zip refused"},
      {"given up as the run stops",
       std::make_exception_ptr(error(error_category::interrupted, "stopped before it")),
       books::book_failure_kind::stopped, "stopped before it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto judged = books::judge_book_failure(c.failure);
    EXPECT_EQ(judged.kind, c.kind);
    EXPECT_NE(judged.reason.find(c.said), std::string::npos) << judged.reason;
    if (c.kind != books::book_failure_kind::disk) continue;
    try {
      std::rethrow_exception(judged.failure);
    } catch (const error& stopped) {
      EXPECT_EQ(stopped.category(), error_category::storage);
      EXPECT_NE(std::string(stopped.what()).find(c.said), std::string::npos) << stopped.what();
    } catch (...) {
      ADD_FAILURE() << "the run would not stop as a storage failure";
    }
  }
  // The raw error names its file.
  EXPECT_NE(books::judge_book_failure(fs_error(std::errc::io_error)).reason.find(file.string()),
            std::string::npos);
}

}  // namespace
