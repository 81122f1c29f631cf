#include "books/epub.hpp"

#include <zip.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/files.hpp"
#include "storage/zip_archive.hpp"

namespace comicfetch::books {
namespace {

using storage::image_kind;

// Where the package document and everything it lists live inside the archive.
constexpr std::string_view content_folder = "OEBPS/";
// Image and page numbers are zero-padded to this many digits so names sort in reading order.
constexpr int page_number_digits = 4;
constexpr int chapter_number_digits = 3;

std::string_view media_type(image_kind kind) {
  switch (kind) {
    case image_kind::png:
      return "image/png";
    case image_kind::jpeg:
      return "image/jpeg";
    case image_kind::gif:
      return "image/gif";
    case image_kind::webp:
      return "image/webp";
    case image_kind::unknown:
      break;
  }
  return "application/octet-stream";
}

std::string padded(std::size_t number, int digits) {
  std::string text = std::to_string(number);
  if (text.size() < static_cast<std::size_t>(digits)) {
    text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
  }
  return text;
}

// The time as EPUB's dcterms:modified wants it: UTC, to the second, with a Z.
std::string modified_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[sizeof "2000-01-01T00:00:00Z"];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// One image of the book with its names inside the archive.
struct laid_page {
  const book_page* page;
  std::string image;  // "images/p0001.png", relative to the content folder
  std::string image_id;
  std::string alt;       // "Cover", "Page 12"
  std::string document;  // the XHTML that shows it: its own page, or its chapter's strip
};

struct laid_document {
  std::string name;  // "pages/p0001.xhtml", relative to the content folder
  std::string id;
  std::vector<const laid_page*> images;
};

struct layout_plan {
  bool scrolled = false;  // one document per chapter, scrolled; else a fixed page per image
  bool kepub = false;
  std::deque<laid_page> pages;
  std::deque<laid_document> documents;      // in spine order
  std::vector<std::string> chapter_starts;  // the document each chapter starts in
  const laid_page* cover = nullptr;
};

layout_plan plan_layout(const book& b, const std::vector<book_page>& pages, epub_flavour flavour) {
  layout_plan plan;
  plan.kepub = flavour == epub_flavour::kepub;
  plan.scrolled = b.layout == book_layout::long_strip && !plan.kepub;
  plan.chapter_starts.resize(b.chapters.size());
  std::size_t number = 0;
  for (const book_page& page : pages) {
    const std::string extension(storage::extension_of(page.header.kind));
    const std::string stem = page.is_cover ? "cover" : "p" + padded(++number, page_number_digits);
    laid_page& laid = plan.pages.emplace_back();
    laid.page = &page;
    laid.image = "images/" + stem + "." + extension;
    laid.image_id = "image-" + stem;
    laid.alt = page.is_cover ? "Cover" : "Page " + std::to_string(number);
    // A long strip shows each chapter as one document, its images one under the other.
    const bool own_document = page.is_cover || !plan.scrolled;
    const std::string document_stem =
        own_document ? stem : "c" + padded(page.chapter + 1, chapter_number_digits);
    laid.document = "pages/" + document_stem + ".xhtml";
    if (plan.documents.empty() || plan.documents.back().name != laid.document) {
      plan.documents.push_back({laid.document, "page-" + document_stem, {}});
      if (!page.is_cover && plan.chapter_starts[page.chapter].empty()) {
        plan.chapter_starts[page.chapter] = laid.document;
      }
    }
    plan.documents.back().images.push_back(&laid);
  }
  plan.cover = &plan.pages.front();
  return plan;
}

std::string language_of(const book& b) { return b.language.empty() ? "und" : b.language; }

std::string xhtml_start(const book& b, const std::string& title, const std::string& head) {
  const std::string language = storage::xml_escape(language_of(b));
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
         "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\""
         " xml:lang=\"" +
         language + "\" lang=\"" + language + "\">\n<head>\n<meta charset=\"UTF-8\"/>\n" + head +
         "<title>" + storage::xml_escape(title) + "</title>\n</head>\n";
}

std::string page_document(const book& b, const layout_plan& plan, const laid_document& document) {
  std::string head;
  // A fixed-layout page is exactly its image's size: the reader scales the whole page to fit.
  if (!plan.scrolled) {
    const image_header& header = document.images.front()->page->header;
    head = "<meta name=\"viewport\" content=\"width=" + std::to_string(header.width) +
           ", height=" + std::to_string(header.height) + "\"/>\n";
  }
  head += "<link rel=\"stylesheet\" type=\"text/css\" href=\"../style.css\"/>\n";
  std::string body = "<body>\n";
  std::size_t number = 0;
  for (const laid_page* page : document.images) {
    const std::string image = "<img src=\"../" + page->image + "\" alt=\"" + page->alt +
                              "\" width=\"" + std::to_string(page->page->header.width) +
                              "\" height=\"" + std::to_string(page->page->header.height) + "\"/>";
    // Kobo's reader keeps a reader's place by these spans, numbered from 1 in each document.
    body += plan.kepub ? "<span class=\"koboSpan\" id=\"kobo." + std::to_string(++number) +
                             ".1\">" + image + "</span>\n"
                       : image + "\n";
  }
  return xhtml_start(b, shelf_title(b), head) + body + "</body>\n</html>\n";
}

// Used by fixed pages and strips alike: the image fills the width and keeps its proportions, so
// a fixed page (whose width is the image's) shows it at its own size and a strip has no seams.
constexpr std::string_view style_sheet =
    "html, body { margin: 0; padding: 0; }\n"
    "img { display: block; margin: 0; width: 100%; height: auto; }\n";

// A notice a reader shows in place of a page it cannot: two lines on a white portrait page.
std::string notice_svg(std::string_view first, std::string_view second) {
  return std::string{
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" viewBox=\"0 0 600 800\" "
             "preserveAspectRatio=\"xMidYMid meet\">\n"
             "  <rect width=\"600\" height=\"800\" fill=\"#ffffff\"/>\n"
             "  <text x=\"300\" y=\"380\" font-size=\"24\" text-anchor=\"middle\">"} +
         std::string{first} +
         "</text>\n"
         "  <text x=\"300\" y=\"420\" font-size=\"24\" text-anchor=\"middle\">" +
         std::string{second} + "</text>\n</svg>\n";
}

// EPUB 3.2 readers need not show WebP, so each WebP page names a fallback they must show: this
// notice, drawn at the page's size. Readers that show WebP (most today) never use it.
constexpr std::string_view webp_fallback_name = "images/webp-fallback.svg";
constexpr std::string_view webp_fallback_id = "webp-fallback";

bool has_webp(const layout_plan& plan) {
  for (const laid_page& page : plan.pages) {
    if (page.page->header.kind == image_kind::webp) return true;
  }
  return false;
}

// A page whose header cannot be read goes in as the service sent it, under a type no reader
// mistakes for an image it can show; readers show this notice in its place.
constexpr std::string_view unreadable_fallback_name = "images/unreadable-fallback.svg";
constexpr std::string_view unreadable_fallback_id = "unreadable-fallback";

bool has_unreadable(const layout_plan& plan) {
  for (const laid_page& page : plan.pages) {
    if (page.page->unreadable) return true;
  }
  return false;
}

// Where a fixed page sits when a reader shows two side by side: the cover and landscape pages
// (a spread drawn as one image) alone in the middle; the rest paired, the first of a pair on the
// side the reading starts from. Nothing for scrolled books and vertical strips, which have no
// spreads.
std::vector<std::string_view> spread_sides(const book& b, const layout_plan& plan) {
  std::vector<std::string_view> sides;
  if (plan.scrolled || b.layout == book_layout::long_strip) {
    sides.resize(plan.documents.size());
    return sides;
  }
  const bool right_first = b.layout == book_layout::right_to_left;
  bool first_side = true;
  for (const laid_document& document : plan.documents) {
    const image_header& header = document.images.front()->page->header;
    if (&document == &plan.documents.front() || header.width > header.height) {
      sides.push_back("rendition:page-spread-center");
      first_side = true;
      continue;
    }
    sides.push_back(first_side == right_first ? "page-spread-right" : "page-spread-left");
    first_side = !first_side;
  }
  return sides;
}

// The size the pages were drawn at, for converters that size a comic's screen by it: the first
// readable page's.
std::string original_resolution(const layout_plan& plan) {
  for (const laid_page& page : plan.pages) {
    if (page.page->is_cover || page.page->unreadable) continue;
    return std::to_string(page.page->header.width) + "x" + std::to_string(page.page->header.height);
  }
  return "";
}

constexpr std::string_view container_xml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
    "  <rootfiles>\n"
    "    <rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>\n"
    "  </rootfiles>\n"
    "</container>\n";

std::string navigation_document(const book& b, const layout_plan& plan) {
  std::string body = "<body>\n<nav epub:type=\"toc\" id=\"toc\">\n<h1>Contents</h1>\n<ol>\n";
  for (std::size_t c = 0; c < b.chapters.size(); ++c) {
    if (plan.chapter_starts[c].empty()) continue;  // a chapter without pages
    body += "<li><a href=\"" + plan.chapter_starts[c] + "\">" +
            storage::xml_escape(chapter_title(b, c)) + "</a></li>\n";
  }
  body +=
      "</ol>\n</nav>\n<nav epub:type=\"landmarks\" id=\"landmarks\" hidden=\"hidden\">\n"
      "<h1>Landmarks</h1>\n<ol>\n";
  body += "<li><a epub:type=\"cover\" href=\"" + plan.cover->document + "\">Cover</a></li>\n";
  for (const std::string& start : plan.chapter_starts) {
    if (start.empty()) continue;
    body += "<li><a epub:type=\"bodymatter\" href=\"" + start + "\">Start</a></li>\n";
    break;
  }
  body += "</ol>\n</nav>\n</body>\n</html>\n";
  return xhtml_start(b, shelf_title(b), "") + body;
}

class metadata_writer {
 public:
  void element(std::string_view name, std::string_view value, const std::string& id = "") {
    if (value.empty()) return;
    text_ += "    <" + std::string(name) + (id.empty() ? "" : " id=\"" + id + "\"") + ">" +
             storage::xml_escape(value) + "</" + std::string(name) + ">\n";
  }
  void property(std::string_view property, std::string_view value, const std::string& refines = "",
                std::string_view scheme = "", const std::string& id = "") {
    text_ += "    <meta";
    if (!id.empty()) text_ += " id=\"" + id + "\"";
    if (!refines.empty()) text_ += " refines=\"#" + refines + "\"";
    text_ += " property=\"" + std::string(property) + "\"";
    if (!scheme.empty()) text_ += " scheme=\"" + std::string(scheme) + "\"";
    text_ += ">" + storage::xml_escape(value) + "</meta>\n";
  }
  void raw(std::string_view text) { text_ += text; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Roles from the MARC relator list, which EPUB readers understand.
constexpr std::string_view author_role = "aut";
constexpr std::string_view artist_role = "art";
constexpr std::string_view translator_role = "trl";
constexpr std::string_view relator_scheme = "marc:relators";

std::string package_document(const book& b, const layout_plan& plan) {
  metadata_writer meta;
  meta.element("dc:identifier", book_identifier(b), "book-id");
  meta.element("dc:title", shelf_title(b), "title");
  meta.element("dc:language", language_of(b));
  // One creator per person, with every role they hold: an author who also draws is listed once.
  std::vector<std::pair<std::string, std::vector<std::string_view>>> people;
  const auto add_person = [&people](const std::string& name, std::string_view role) {
    if (name.empty()) return;
    for (auto& [known, roles] : people) {
      if (known == name) {
        roles.push_back(role);
        return;
      }
    }
    people.push_back({name, {role}});
  };
  for (const std::string& name : b.authors) add_person(name, author_role);
  for (const std::string& name : b.artists) add_person(name, artist_role);
  for (std::size_t i = 0; i < people.size(); ++i) {
    const std::string id = "creator-" + std::to_string(i + 1);
    meta.element("dc:creator", people[i].first, id);
    for (std::string_view role : people[i].second) meta.property("role", role, id, relator_scheme);
  }
  std::size_t contributors = 0;
  for (const std::string& group : b.credits) {
    if (group.empty()) continue;
    const std::string id = "contributor-" + std::to_string(++contributors);
    meta.element("dc:contributor", group, id);
    meta.property("role", translator_role, id, relator_scheme);
  }
  std::string description = b.description;
  const std::string credits = credit_line(b);
  if (!credits.empty()) description += (description.empty() ? "" : "\n\n") + credits;
  meta.element("dc:description", description);
  meta.element("dc:source", b.source_url);
  meta.property("dcterms:modified", modified_now());
  if (!b.series.empty()) {
    meta.property("belongs-to-collection", b.series, "", "", "series");
    meta.property("collection-type", "series", "series");
    if (b.volume_index) {
      meta.property("group-position", std::to_string(*b.volume_index), "series");
    } else if (b.chapter_number) {
      meta.property("group-position", *b.chapter_number, "series");
    }
    if (b.volume) {  // a chapter's book: the volume it belongs to is a set within the series
      meta.property("belongs-to-collection", b.series + ", Vol. " + *b.volume, "", "", "volume");
      meta.property("collection-type", "set", "volume");
    }
  }
  if (plan.scrolled) {
    meta.property("rendition:flow", "scrolled-continuous");
  } else {
    meta.property("rendition:layout", "pre-paginated");
    meta.property("rendition:spread", b.layout == book_layout::long_strip ? "none" : "auto");
  }
  // For readers that only know the EPUB 2 way of naming the cover.
  const bool cover_readable = !plan.cover->page->unreadable;
  if (cover_readable) {
    meta.raw("    <meta name=\"cover\" content=\"" + plan.cover->image_id + "\"/>\n");
  }
  // What converters for Kindle readers look for in a comic (EPUB 2 style, which EPUB 3 allows):
  // its kind, the pages' size, fixed pages, and right-to-left writing for manga.
  meta.raw("    <meta name=\"book-type\" content=\"comic\"/>\n");
  if (const std::string resolution = original_resolution(plan); !resolution.empty()) {
    meta.raw("    <meta name=\"original-resolution\" content=\"" + resolution + "\"/>\n");
  }
  if (!plan.scrolled) meta.raw("    <meta name=\"fixed-layout\" content=\"true\"/>\n");
  if (b.layout == book_layout::right_to_left) {
    meta.raw("    <meta name=\"primary-writing-mode\" content=\"horizontal-rl\"/>\n");
  }

  std::string manifest;
  manifest +=
      "    <item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" "
      "properties=\"nav\"/>\n"
      "    <item id=\"style\" href=\"style.css\" media-type=\"text/css\"/>\n";
  for (const laid_page& page : plan.pages) {
    const image_kind kind = page.page->header.kind;
    std::string fallback;
    if (page.page->unreadable) fallback = unreadable_fallback_id;
    if (kind == image_kind::webp) fallback = webp_fallback_id;
    manifest += "    <item id=\"" + page.image_id + "\" href=\"" + page.image + "\" media-type=\"" +
                std::string(media_type(kind)) + "\"" +
                (fallback.empty() ? std::string() : " fallback=\"" + fallback + "\"") +
                (&page == plan.cover && cover_readable ? " properties=\"cover-image\"" : "") +
                "/>\n";
  }
  if (has_webp(plan)) {
    manifest += "    <item id=\"" + std::string(webp_fallback_id) + "\" href=\"" +
                std::string(webp_fallback_name) + "\" media-type=\"image/svg+xml\"/>\n";
  }
  if (has_unreadable(plan)) {
    manifest += "    <item id=\"" + std::string(unreadable_fallback_id) + "\" href=\"" +
                std::string(unreadable_fallback_name) + "\" media-type=\"image/svg+xml\"/>\n";
  }
  std::string spine;
  const std::vector<std::string_view> sides = spread_sides(b, plan);
  for (std::size_t i = 0; i < plan.documents.size(); ++i) {
    const laid_document& document = plan.documents[i];
    manifest += "    <item id=\"" + document.id + "\" href=\"" + document.name +
                "\" media-type=\"application/xhtml+xml\"/>\n";
    spine += "    <itemref idref=\"" + document.id + "\"" +
             (sides[i].empty() ? std::string() : " properties=\"" + std::string(sides[i]) + "\"") +
             "/>\n";
  }
  const std::string_view direction = b.layout == book_layout::right_to_left ? "rtl" : "ltr";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" "
         "unique-identifier=\"book-id\" xml:lang=\"" +
         storage::xml_escape(language_of(b)) +
         "\">\n  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n" + meta.text() +
         "  </metadata>\n  <manifest>\n" + manifest +
         "  </manifest>\n  <spine page-progression-direction=\"" + std::string(direction) +
         "\">\n" + spine + "  </spine>\n</package>\n";
}

// Adds entries in order; text entries are kept alive here until the archive is written.
class archive_writer {
 public:
  archive_writer(const std::filesystem::path& part, const std::filesystem::path& target,
                 const storage::stop_check& stopping)
      : part_(part), target_(target), za_(storage::create_archive(part, &stopping)) {}

  void add_text(const std::string& name, std::string text, bool compress = true) {
    const std::string& kept = texts_.emplace_back(std::move(text));
    zip_source_t* source = zip_source_buffer(za_.get(), kept.data(), kept.size(), 0);
    if (source == nullptr) storage::zip_failure("add " + name + " to", target_, za_.get());
    add(name, source, compress);
  }

  // Images are compressed already: storing them costs nothing in size and keeps pages quick to
  // open on a slow reader.
  void add_image(const std::string& name, const std::filesystem::path& file) {
    storage::add_file(za_.get(), file, name, false, target_);
  }

  // Writes the archive; on failure the handle stays ours to discard.
  void close() {
    if (zip_close(za_.get()) != 0) storage::zip_failure("write", part_, za_.get());
    static_cast<void>(za_.release());
  }

 private:
  void add(const std::string& name, zip_source_t* source, bool compress) {
    const zip_int64_t index = zip_file_add(za_.get(), name.c_str(), source, 0);
    if (index < 0) {
      zip_source_free(source);
      storage::zip_failure("add " + name + " to", target_, za_.get());
    }
    if (zip_set_file_compression(za_.get(), static_cast<zip_uint64_t>(index),
                                 compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0) {
      storage::zip_failure("add " + name + " to", target_, za_.get());
    }
  }

  std::filesystem::path part_;
  std::filesystem::path target_;
  storage::zip_archive za_;
  std::deque<std::string> texts_;
};

}  // namespace

epub_notes write_epub(const book& b, const std::filesystem::path& target, epub_flavour flavour,
                      const storage::stop_check& stopping) {
  const std::vector<book_page> pages =
      book_pages(b, [&] { storage::give_up_if_stopping(stopping, target); });
  const layout_plan plan = plan_layout(b, pages, flavour);
  epub_notes notes;
  for (const book_page& page : pages) {
    if (!page.unreadable) continue;
    if (notes.unreadable_pages++ == 0) notes.first_unreadable = page_place(b, page);
  }

  storage::pending_file part(target);
  archive_writer zip(part.path(), target, stopping);
  // The format requires this entry first and stored, so a reader can tell the file's type from
  // its first bytes.
  zip.add_text("mimetype", "application/epub+zip", false);
  zip.add_text("META-INF/container.xml", std::string(container_xml));
  const std::string folder(content_folder);
  zip.add_text(folder + "content.opf", package_document(b, plan));
  zip.add_text(folder + "nav.xhtml", navigation_document(b, plan));
  zip.add_text(folder + "style.css", std::string(style_sheet));
  // Page documents are stored: each is a few hundred bytes, and libzip starts a fresh deflater
  // per entry, whose quarter-megabyte of state costs more to set up than the bytes it would save.
  for (const laid_document& document : plan.documents) {
    zip.add_text(folder + document.name, page_document(b, plan, document), false);
  }
  for (const laid_page& page : plan.pages) zip.add_image(folder + page.image, page.page->file);
  if (has_webp(plan)) {
    zip.add_text(folder + std::string(webp_fallback_name),
                 notice_svg("This page is a WebP image,", "which this reader cannot show."));
  }
  if (has_unreadable(plan)) {
    zip.add_text(folder + std::string(unreadable_fallback_name),
                 notice_svg("This page is kept as the service sent it,",
                            "which is not an image a reader can show."));
  }
  zip.close();
  part.publish();
  return notes;
}

}  // namespace comicfetch::books
