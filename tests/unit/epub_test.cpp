#include "books/epub.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "book_samples.hpp"
#include "books/image_header.hpp"
#include "service/direction.hpp"
#include "service/model.hpp"
#include "storage/comic_info.hpp"

namespace {

using namespace book_samples;
using namespace comicfetch;
using books::book_layout;

struct entry {
  std::string name;
  bool stored = false;
  std::string bytes;
};

// Every entry of the archive in the order it was written.
std::vector<entry> read_archive(const fs::path& file) {
  int open_error = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> za(
      zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &open_error), &zip_discard);
  if (!za) throw std::runtime_error("not a zip: " + file.string());
  std::vector<entry> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za.get(), 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &stat);
    entry e{stat.name, stat.comp_method == ZIP_CM_STORE, std::string(stat.size, '\0')};
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(
        zip_fopen_index(za.get(), static_cast<zip_uint64_t>(i), 0), &zip_fclose);
    if (!f ||
        zip_fread(f.get(), e.bytes.data(), stat.size) != static_cast<zip_int64_t>(stat.size)) {
      throw std::runtime_error("cannot read " + e.name);
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

std::map<std::string, std::string> by_name(const std::vector<entry>& entries) {
  std::map<std::string, std::string> files;
  for (const entry& e : entries) files[e.name] = e.bytes;
  return files;
}

std::vector<std::string> all_matches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    found.push_back((*it)[1]);
  }
  return found;
}

// The href of the manifest item with this id.
std::string href_of(const std::string& opf, const std::string& id) {
  std::smatch m;
  const std::regex re("<item id=\"" + id + "\" href=\"([^\"]+)\"");
  if (!std::regex_search(opf, m, re)) throw std::runtime_error("no item " + id);
  return m[1];
}

// What a reader shows, in order: for each spine document, its images (archive names).
std::vector<std::vector<std::string>> reading_order(
    const std::map<std::string, std::string>& files) {
  const std::string& opf = files.at("OEBPS/content.opf");
  std::vector<std::vector<std::string>> documents;
  for (const std::string& idref : all_matches(opf, "<itemref idref=\"([^\"]+)\"")) {
    const std::string document = "OEBPS/" + href_of(opf, idref);
    std::vector<std::string> images;
    for (const std::string& src : all_matches(files.at(document), "<img src=\"\\.\\./([^\"]+)\"")) {
      images.push_back("OEBPS/" + src);
    }
    documents.push_back(images);
  }
  return documents;
}

using test_support::epubcheck;

class epub_writer : public ::testing::Test {
 protected:
  test_support::temp_dir dir;
  book_sample sample =
      make_book(dir.path(),
                {{"Ch. 1 - " + hostile, {image_format::png, image_format::jpeg, image_format::gif}},
                 {"", {image_format::webp, image_format::jpeg}}});
  fs::path target = dir.path() / "The Series 3.epub";
};

TEST_F(epub_writer, fixed_layout_book_is_valid_with_every_image_untouched_in_reading_order) {
  sample.book.title = "Vol. 3: " + hostile;
  add_cover(sample, dir.path() / "cover.jpg", image_format::jpeg);
  books::write_epub(sample.book, target);

  EXPECT_EQ(epubcheck(target), "");
  const std::vector<entry> entries = read_archive(target);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].name, "mimetype");
  EXPECT_TRUE(entries[0].stored);
  EXPECT_EQ(entries[0].bytes, "application/epub+zip");
  const auto files = by_name(entries);

  // One document per image, each image stored byte for byte, in the order of the sources.
  const auto order = reading_order(files);
  ASSERT_EQ(order.size(), sample.sources.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    ASSERT_EQ(order[i].size(), 1u) << "document " << i;
    EXPECT_TRUE(files.at(order[i][0]) == sample.sources[i]) << "page " << i << " differs";
    for (const entry& e : entries) {
      if (e.name == order[i][0]) {
        EXPECT_TRUE(e.stored) << e.name << " was compressed";
      }
    }
  }
  // Each page is laid out at its image's own size.
  const std::string& opf = files.at("OEBPS/content.opf");
  const auto idrefs = all_matches(opf, "<itemref idref=\"([^\"]+)\"");
  for (std::size_t i = 0; i < idrefs.size(); ++i) {
    const auto header = books::parse_image_header(sample.sources[i]);
    ASSERT_TRUE(header);
    EXPECT_NE(files.at("OEBPS/" + href_of(opf, idrefs[i]))
                  .find("<meta name=\"viewport\" content=\"width=" + std::to_string(header->width) +
                        ", height=" + std::to_string(header->height) + "\"/>"),
              std::string::npos)
        << "page " << i;
  }

  // What the reader's library shows.
  for (const std::string& expected : {
           "<dc:identifier id=\"book-id\">" + books::book_identifier(sample.book) +
               "</dc:identifier>",
           std::string("<dc:title id=\"title\">Vol. 3: A &amp; B &lt;i&gt;"),
           std::string("<dc:language>en</dc:language>"),
           std::string("<dc:creator id=\"creator-1\">Author One</dc:creator>"),
           std::string("<meta refines=\"#creator-1\" property=\"role\" "
                       "scheme=\"marc:relators\">aut</meta>"),
           // Someone who both writes and draws is one creator with both roles.
           std::string("<dc:creator id=\"creator-2\">Both Hands</dc:creator>\n"
                       "    <meta refines=\"#creator-2\" property=\"role\" "
                       "scheme=\"marc:relators\">aut</meta>\n"
                       "    <meta refines=\"#creator-2\" property=\"role\" "
                       "scheme=\"marc:relators\">art</meta>"),
           std::string("<dc:creator id=\"creator-3\">Artist Two</dc:creator>\n"
                       "    <meta refines=\"#creator-3\" property=\"role\" "
                       "scheme=\"marc:relators\">art</meta>"),
           std::string("<dc:contributor id=\"contributor-2\">Group &amp; B</dc:contributor>"),
           std::string("Scanlation: Group A, Group &amp; B."),
           "<dc:source>" + sample.book.source_url + "</dc:source>",
           std::string("<meta id=\"series\" property=\"belongs-to-collection\">The Series</meta>"),
           std::string("<meta refines=\"#series\" property=\"group-position\">3</meta>"),
           std::string("<meta property=\"rendition:layout\">pre-paginated</meta>"),
           std::string("<spine page-progression-direction=\"ltr\">"),
           std::string(
               "href=\"images/cover.jpg\" media-type=\"image/jpeg\" properties=\"cover-image\""),
       }) {
    EXPECT_NE(opf.find(expected), std::string::npos) << expected;
  }
  EXPECT_TRUE(std::regex_search(
      opf, std::regex(
               "<meta "
               "property=\"dcterms:modified\">\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ</meta>")));

  // The table of contents leads to the first page of each chapter (the cover comes before).
  const std::string& nav = files.at("OEBPS/nav.xhtml");
  const auto links = all_matches(nav, "<li><a href=\"([^\"]+)\">");
  const auto titles = all_matches(nav, "<li><a href=\"[^\"]+\">([^<]*)</a>");
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ("OEBPS/" + links[0], "OEBPS/" + href_of(opf, idrefs[1]));
  EXPECT_EQ("OEBPS/" + links[1], "OEBPS/" + href_of(opf, idrefs[4]));
  EXPECT_EQ(titles[1], "Chapter 2");
  EXPECT_NE(titles[0].find("Ch. 1 - A &amp; B &lt;i&gt;&quot;x&quot;"), std::string::npos);
}

// Readers pair fixed pages in the reading direction (the cover alone), vertical strips have no
// spreads, and converters for Kindle readers find what marks a comic; Kobo's flavour is fixed
// layout whatever the direction, each image in the span its reader keeps its place by.
TEST_F(epub_writer, spreads_and_reader_metadata_follow_the_direction_in_each_flavour) {
  struct flavour_case {
    const char* name;
    book_layout layout;
    books::epub_flavour flavour;
    std::vector<std::string> sides;  // each spine document's spread property ("" for none)
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::string center = "rendition:page-spread-center";
  const std::string left = "page-spread-left", right = "page-spread-right";
  const std::string writing_rl = "<meta name=\"primary-writing-mode\" content=\"horizontal-rl\"/>";
  const std::string kobo_span = "<span class=\"koboSpan\" id=\"kobo.1.1\"><img ";
  const std::vector<flavour_case> cases = {
      {"left to right",
       book_layout::left_to_right,
       books::epub_flavour::standard,
       {center, left, right, left, right},
       {"<spine page-progression-direction=\"ltr\">",
        "<meta property=\"rendition:spread\">auto</meta>",
        "<meta name=\"fixed-layout\" content=\"true\"/>"},
       {writing_rl, kobo_span}},
      {"right to left for Kobo",
       book_layout::right_to_left,
       books::epub_flavour::kepub,
       {center, right, left, right, left},
       {"<spine page-progression-direction=\"rtl\">", writing_rl, kobo_span},
       {}},
      {"vertical for Kobo",
       book_layout::long_strip,
       books::epub_flavour::kepub,
       {"", "", "", "", ""},
       {"<meta property=\"rendition:layout\">pre-paginated</meta>",
        "<meta property=\"rendition:spread\">none</meta>", kobo_span},
       {"scrolled-continuous", writing_rl}},
  };
  const auto first = books::parse_image_header(sample.sources[0]);
  ASSERT_TRUE(first);
  const std::string resolution = "<meta name=\"original-resolution\" content=\"" +
                                 std::to_string(first->width) + "x" +
                                 std::to_string(first->height) + "\"/>";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sample.book.layout = c.layout;
    books::write_epub(sample.book, target, c.flavour);
    EXPECT_EQ(epubcheck(target), "");
    const auto files = by_name(read_archive(target));
    const std::string& opf = files.at("OEBPS/content.opf");
    std::vector<std::string> sides;
    for (const std::string& itemref : all_matches(opf, "(<itemref [^>]*>)")) {
      const auto property = all_matches(itemref, "properties=\"([^\"]+)\"");
      sides.push_back(property.empty() ? "" : property[0]);
    }
    EXPECT_EQ(sides, c.sides);
    std::vector<std::string> present = c.present;
    present.push_back("<meta name=\"book-type\" content=\"comic\"/>");
    present.push_back(resolution);
    for (const std::string& expected : present) {
      const bool in_page = expected == kobo_span;
      const std::string& text = in_page ? files.at("OEBPS/pages/p0002.xhtml") : opf;
      EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    for (const std::string& unexpected : c.absent) {
      EXPECT_EQ(opf.find(unexpected), std::string::npos) << unexpected;
      EXPECT_EQ(files.at("OEBPS/pages/p0002.xhtml").find(unexpected), std::string::npos)
          << unexpected;
    }
  }
}

// A broken upload its digest vouched for is the page the service has: it goes in as it is, laid
// out at its neighbour's size, with a notice readers show instead, and the writer says so.
TEST_F(epub_writer, a_page_whose_header_cannot_be_read_goes_in_as_the_service_sent_it) {
  const std::string broken = "<html>502</html>";
  const auto& chapter = sample.book.chapters[0];
  test_support::write_file(chapter.folder / chapter.pages[1].file, broken);
  const auto notes = books::write_epub(sample.book, target);
  EXPECT_EQ(notes.unreadable_pages, 1u);
  EXPECT_NE(notes.first_unreadable.find("page 2 of \"Ch. 1 - "), std::string::npos)
      << notes.first_unreadable;

  EXPECT_EQ(epubcheck(target), "");
  const auto files = by_name(read_archive(target));
  const auto order = reading_order(files);
  ASSERT_EQ(order.size(), sample.sources.size());
  EXPECT_EQ(files.at(order[1][0]), broken);
  const std::string& opf = files.at("OEBPS/content.opf");
  EXPECT_NE(opf.find("href=\"" + order[1][0].substr(6) +
                     "\" media-type=\"application/octet-stream\" fallback=\"unreadable-fallback\""),
            std::string::npos)
      << opf;
  const auto before = books::parse_image_header(sample.sources[0]);
  ASSERT_TRUE(before);
  EXPECT_NE(files.at("OEBPS/pages/p0002.xhtml")
                .find("content=\"width=" + std::to_string(before->width) +
                      ", height=" + std::to_string(before->height) + "\""),
            std::string::npos);
}

// A book of one chapter says where it stands: its chapter's place in the series, and its volume.
TEST_F(epub_writer, a_chapter_book_carries_its_series_position_and_volume) {
  sample.book.volume_index.reset();
  sample.book.chapter_number = "10.5";
  sample.book.volume = "2";
  books::write_epub(sample.book, target);

  EXPECT_EQ(epubcheck(target), "");
  const auto files = by_name(read_archive(target));
  const std::string& opf = files.at("OEBPS/content.opf");
  for (const std::string expected : {
           "<meta id=\"series\" property=\"belongs-to-collection\">The Series</meta>",
           "<meta refines=\"#series\" property=\"group-position\">10.5</meta>",
           "<meta id=\"volume\" property=\"belongs-to-collection\">The Series, Vol. 2</meta>",
           "<meta refines=\"#volume\" property=\"collection-type\">set</meta>",
       }) {
    EXPECT_NE(opf.find(expected), std::string::npos) << expected << "\n" << opf;
  }
}

TEST_F(epub_writer, japanese_original_turns_right_to_left_with_the_first_page_as_cover) {
  service::manga manga;
  manga.original_language = "ja";
  sample.book.layout = books::layout_of(manga);
  books::write_epub(sample.book, target);

  EXPECT_EQ(epubcheck(target), "");
  const auto files = by_name(read_archive(target));
  const std::string& opf = files.at("OEBPS/content.opf");
  EXPECT_NE(opf.find("<spine page-progression-direction=\"rtl\">"), std::string::npos);
  EXPECT_NE(opf.find("<meta property=\"rendition:layout\">pre-paginated</meta>"),
            std::string::npos);
  const auto order = reading_order(files);
  ASSERT_EQ(order.size(), sample.sources.size());
  const auto covers =
      all_matches(opf, "href=\"([^\"]+)\" media-type=\"[^\"]+\"[^>]* properties=\"cover-image\"");
  ASSERT_EQ(covers.size(), 1u);
  EXPECT_EQ("OEBPS/" + covers[0], order[0][0]);
}

TEST_F(epub_writer, long_strip_scrolls_each_chapter_as_one_document) {
  service::manga manga;
  manga.original_language = "ko";
  manga.tags = {"Action", "Long Strip"};
  sample.book.layout = books::layout_of(manga);
  add_cover(sample, dir.path() / "cover.png", image_format::png);
  books::write_epub(sample.book, target);

  EXPECT_EQ(epubcheck(target), "");
  const auto files = by_name(read_archive(target));
  const std::string& opf = files.at("OEBPS/content.opf");
  EXPECT_NE(opf.find("<meta property=\"rendition:flow\">scrolled-continuous</meta>"),
            std::string::npos);
  EXPECT_EQ(opf.find("pre-paginated"), std::string::npos);
  EXPECT_NE(opf.find("<spine page-progression-direction=\"ltr\">"), std::string::npos);
  // The cover on its own, then one document per chapter.
  const auto order = reading_order(files);
  ASSERT_EQ(order.size(), 3u);
  ASSERT_EQ(order[0].size(), 1u);
  ASSERT_EQ(order[1].size(), 3u);
  ASSERT_EQ(order[2].size(), 2u);
  std::size_t i = 0;
  for (const auto& document : order) {
    for (const std::string& image : document) {
      EXPECT_TRUE(files.at(image) == sample.sources[i]) << "page " << i << " differs";
      ++i;
    }
  }
}

// One answer for the books' layout and ComicInfo.xml: inferred from the original language and the
// tags, or the user's choice.
TEST(epub_pdf_book, reading_direction_is_inferred_or_chosen_and_one_answer_for_every_form) {
  struct direction_case {
    const char* language;
    std::vector<std::string> tags;
    reading_direction chosen;
    book_layout expected;
  };
  const auto automatic = reading_direction::automatic;
  const std::vector<direction_case> cases = {
      {"ja", {}, automatic, book_layout::right_to_left},
      {"ja", {"Long Strip"}, automatic, book_layout::right_to_left},
      {"ko", {"Action", "Long Strip"}, automatic, book_layout::long_strip},
      {"zh-hk", {"Web Comic"}, automatic, book_layout::long_strip},
      {"zh", {}, automatic, book_layout::left_to_right},
      {"ko", {}, automatic, book_layout::left_to_right},
      {"en", {"Long Strip"}, automatic, book_layout::left_to_right},
      {"ja", {}, reading_direction::left_to_right, book_layout::left_to_right},
      {"en", {}, reading_direction::right_to_left, book_layout::right_to_left},
      {"ja", {}, reading_direction::vertical, book_layout::long_strip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + std::to_string(c.tags.size()) + " tags, chosen " +
                 std::to_string(static_cast<int>(c.chosen)));
    service::manga manga;
    manga.original_language = c.language;
    manga.tags = c.tags;
    manga = service::with_direction(manga, c.chosen);
    EXPECT_EQ(books::layout_of(manga), c.expected);
    service::chapter chapter;
    const std::string info = storage::comic_info_xml({manga, chapter, {}, 0, ""});
    EXPECT_NE(info.find(c.expected == book_layout::right_to_left ? "<Manga>YesAndRightToLeft<"
                                                                 : "<Manga>Yes<"),
              std::string::npos)
        << info;
  }
}

TEST(epub_pdf_book, identifier_follows_the_key) {
  books::book a;
  a.id = "a1c7c817-4e59-43b7-9365-09675a149a6f/vol-3";
  books::book same = a;
  same.title = "Renamed";
  books::book other = a;
  other.id = "a1c7c817-4e59-43b7-9365-09675a149a6f/vol-4";
  const std::string identifier = books::book_identifier(a);
  EXPECT_TRUE(std::regex_match(
      identifier,
      std::regex("urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << identifier;
  EXPECT_EQ(books::book_identifier(same), identifier);
  EXPECT_NE(books::book_identifier(other), identifier);
}

}  // namespace
