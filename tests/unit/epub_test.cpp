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
#include "service/model.hpp"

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

TEST(epub_pdf_book, layout_and_identifier_follow_the_manga_and_the_key) {
  service::manga manga;
  manga.original_language = "ja";
  EXPECT_EQ(books::layout_of(manga), book_layout::right_to_left);
  manga.tags = {"Long Strip"};
  EXPECT_EQ(books::layout_of(manga), book_layout::long_strip);
  manga.tags = {};
  manga.original_language = "zh";
  EXPECT_EQ(books::layout_of(manga), book_layout::left_to_right);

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
