// A book that cannot be written whole leaves no file under its name, and no partial file beside it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "book_samples.hpp"
#include "books/epub.hpp"
#include "books/pdf.hpp"
#include "comicfetch/comicfetch.hpp"
#include "storage/cbz.hpp"

namespace {

using namespace book_samples;
using namespace comicfetch;

struct writer {
  const char* name;
  std::function<void(const books::book&, const fs::path&)> write;
};

const std::vector<writer> writers = {
    {"epub", [](const books::book& b, const fs::path& target) { books::write_epub(b, target); }},
    {"pdf", books::write_pdf}};

// The sample book is some 40 KB: the disk "fills" well inside it.
constexpr rlim_t full_disk_bytes = 16 * 1024;
const std::string older_book = "the book from an earlier run";

struct failure_case {
  const char* name;
  // Breaks the book or its surroundings; returns what the message must name.
  std::function<std::string(book_sample&, const fs::path& target)> spoil;
  bool disk_full = false;
  const char* advice = "";
  // A page that is no image is the book's own trouble, no failure of the disk.
  error_category category = error_category::storage;
  bool pdf_only = false;  // EPUB keeps such a page as it is (epub_test)
};

TEST(epub_pdf_failure, a_failed_write_leaves_no_file_and_keeps_an_older_book) {
  const std::vector<failure_case> cases = {
      {"disk full while writing",
       [](book_sample&, const fs::path& target) { return target.string(); }, true,
       "free some space"},
      {"a page gone from its folder",
       [](book_sample& sample, const fs::path&) {
         const fs::path page =
             sample.book.chapters[1].folder / sample.book.chapters[1].pages[0].file;
         fs::remove(page);
         return page.string();
       }},
      {"a page that is an error page",
       [](book_sample& sample, const fs::path&) {
         const fs::path page =
             sample.book.chapters[0].folder / sample.book.chapters[0].pages[1].file;
         test_support::write_file(page, "<html>502</html>");
         return page.string();
       },
       false, "as the service sent it", error_category::unmakeable_book, true},
  };
  for (const writer& w : writers) {
    for (const failure_case& c : cases) {
      if (c.pdf_only && std::string(w.name) != "pdf") continue;
      SCOPED_TRACE(std::string(w.name) + ": " + c.name);
      test_support::temp_dir dir;
      book_sample sample =
          make_book(dir.path() / "pages", {{"Ch. 1", {image_format::jpeg, image_format::png}},
                                           {"Ch. 2", {image_format::png, image_format::jpeg}}});
      const fs::path folder = dir.path() / "books";
      fs::create_directories(folder);
      const fs::path target = folder / (std::string("The Series.") + w.name);
      test_support::write_file(target, older_book);
      const std::string named = c.spoil(sample, target);
      try {
        if (c.disk_full) {
          const file_size_limit limit(full_disk_bytes);
          w.write(sample.book, target);
        } else {
          w.write(sample.book, target);
        }
        ADD_FAILURE() << "the write succeeded";
      } catch (const comicfetch::error& failure) {
        const std::string message = failure.what();
        EXPECT_EQ(failure.category(), c.category) << message;
        EXPECT_NE(message.find(named), std::string::npos) << message;
        EXPECT_NE(message.find(c.advice), std::string::npos) << message;
      }
      EXPECT_EQ(test_support::read_file(target), older_book);
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename());
      EXPECT_EQ(left, std::vector<std::string>{target.filename().string()});
    }
  }
}

TEST(epub_pdf_failure, a_disk_that_fills_in_the_last_bytes_leaves_no_book) {
  // Libraries that write through stdio flush their last buffer when closing the file, where a
  // failure is easily left unreported: the book must still not take its name.
  for (const writer& w : writers) {
    SCOPED_TRACE(w.name);
    test_support::temp_dir dir;
    book_sample sample =
        make_book(dir.path(), {{"Ch. 1", {image_format::jpeg, image_format::png}}});
    const fs::path target = dir.path() / (std::string("The Series.") + w.name);
    w.write(sample.book, target);
    const auto whole = fs::file_size(target);
    fs::remove(target);
    try {
      const file_size_limit limit(whole - 3);
      w.write(sample.book, target);
      ADD_FAILURE() << "a book without its last bytes was published";
    } catch (const comicfetch::error& failure) {
      EXPECT_EQ(failure.category(), error_category::storage) << failure.what();
    }
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(target.string() + ".part"));
  }
}

TEST(epub_pdf_failure, a_folder_that_cannot_take_the_book_is_named) {
  test_support::temp_dir dir;
  book_sample sample = make_book(dir.path(), {{"Ch. 1", {image_format::jpeg}}});
  // A file where the folder should be: refused even to root, unlike a read-only folder.
  test_support::write_file(dir.path() / "books", "not a folder");
  for (const writer& w : writers) {
    const fs::path target = dir.path() / "books" / (std::string("The Series.") + w.name);
    try {
      w.write(sample.book, target);
      ADD_FAILURE() << w.name << ": the write succeeded";
    } catch (const comicfetch::error& failure) {
      EXPECT_EQ(failure.category(), error_category::storage) << failure.what();
      EXPECT_NE(std::string(failure.what()).find((dir.path() / "books").string()),
                std::string::npos)
          << failure.what();
    }
    EXPECT_EQ(test_support::read_file(dir.path() / "books"), "not a folder");
  }
}

// A run that stops (Ctrl-C, or a disk that failed under another book) does not wait for a large
// book to be written to its end: the writer asks between pages and gives the book up when told,
// leaving no file behind and an older book in place.
TEST(epub_pdf_failure, a_book_given_up_as_the_run_stops_leaves_no_file_and_keeps_an_older_book) {
  using stopping_writer =
      std::function<void(const books::book&, const fs::path&, const storage::stop_check&)>;
  const stopping_writer epub = [](const books::book& b, const fs::path& target,
                                  const storage::stop_check& stopping) {
    books::write_epub(b, target, books::epub_flavour::standard, stopping);
  };
  // Each writer asks once a page (an archive: at least once an entry), so the third answer comes
  // well before the last of the book's eight pages. The EPUB asks first as it reads the eight
  // pages' headers, so its tenth answer comes while its archive is written.
  struct stopping_case {
    const char* format;  // the book's extension
    const char* when;
    stopping_writer write;
    int stop_at;
  };
  const std::vector<stopping_case> stopping_writers = {
      {"epub", "reading the headers", epub, 3},
      {"epub", "writing the archive", epub, 10},
      {"pdf", "writing the pages",
       [](const books::book& b, const fs::path& target, const storage::stop_check& stopping) {
         books::pdf_writer writer(b, target, stopping);
         for (const auto& chapter : b.chapters) writer.foresee(chapter);
         for (std::size_t c = 0; c < b.chapters.size(); ++c) {
           EXPECT_FALSE(writer.add_chapter(b.chapters[c], c + 1));
         }
         writer.finish();
       },
       3},
      {"cbz", "writing the archive",
       [](const books::book& b, const fs::path& target, const storage::stop_check& stopping) {
         std::vector<storage::cbz_chapter> chapters;
         for (const auto& c : b.chapters) chapters.push_back({c.folder, c.pages});
         storage::pack_cbz_book(chapters, "<ComicInfo/>", "{}", target, stopping);
       },
       3},
  };
  for (const auto& [format, when, write, stop_at] : stopping_writers) {
    SCOPED_TRACE(std::string(format) + ", " + when);
    test_support::temp_dir dir;
    const std::vector<image_format> four(4, image_format::jpeg);
    book_sample sample = make_book(dir.path() / "pages", {{"Ch. 1", four}, {"Ch. 2", four}});
    const fs::path folder = dir.path() / "books";
    fs::create_directories(folder);
    const fs::path target = folder / (std::string("The Series.") + format);
    test_support::write_file(target, older_book);
    int asked = 0;
    try {
      write(sample.book, target, [&] { return ++asked >= stop_at; });
      ADD_FAILURE() << "the book was written to its end";
    } catch (const comicfetch::error& failure) {
      EXPECT_EQ(failure.category(), error_category::interrupted) << failure.what();
      EXPECT_NE(std::string(failure.what()).find(target.filename().string() + " was finished"),
                std::string::npos)
          << failure.what();
    }
    EXPECT_EQ(asked, stop_at) << "the writer went on after it was told to stop";
    EXPECT_EQ(test_support::read_file(target), older_book);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{target.filename().string()});
    // Never told to stop, the same book is written whole.
    fs::remove(target);
    write(sample.book, target, [] { return false; });
    EXPECT_TRUE(fs::exists(target));
  }
}

}  // namespace
