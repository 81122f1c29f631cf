#include "storage/pdf.hpp"

#include "text/join.hpp"

#include <fcntl.h>
#include <hpdf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "storage/files.hpp"
#include "text/utf8.hpp"

namespace comicfetch::storage {
namespace {

using download::image_kind;

// A PDF page may be at most 14,400 units on a side (and at least 3): a taller strip is scaled
// down to fit, keeping its proportions and every pixel of the image.
constexpr double largest_page_side = HPDF_MAX_PAGE_SIZE;
constexpr double smallest_page_side = HPDF_MIN_PAGE_SIZE;
// libharu refuses strings past 65,535 bytes; a description is cut well before, on a character.
constexpr std::size_t longest_info_bytes = 8192;
constexpr const char* creator_name = "comicfetch";
constexpr const char* text_encoding = "UTF-8";
// The JPEG frames PDF's DCTDecode reads: baseline, extended sequential and progressive (Huffman).
constexpr std::uint8_t jpeg_baseline = 0xC0;
constexpr std::uint8_t jpeg_progressive = 0xC2;

// libharu reports an error to this callback and then returns an error code. Throwing from here
// would unwind through C frames built without unwind tables (and leave the library's state half
// changed); longjmp would skip C++ destructors. So it only records, and every call's result is
// checked where it is made.
struct error_record {
  HPDF_STATUS code = HPDF_OK;
  HPDF_STATUS detail = 0;
  int system_error = 0;  // errno when the library's file call failed
};

void record_error(HPDF_STATUS code, HPDF_STATUS detail, void* user_data) noexcept {
  auto* record = static_cast<error_record*>(user_data);
  if (record->code != HPDF_OK) return;  // the first error is the cause, the rest follow from it
  record->code = code;
  record->detail = detail;
  if (code == HPDF_FILE_IO_ERROR || code == HPDF_FILE_OPEN_ERROR) record->system_error = errno;
}

std::string describe(const error_record& record) {
  switch (record.code) {
    case HPDF_FAILD_TO_ALLOC_MEM:
      return "out of memory";
    case HPDF_INVALID_JPEG_DATA:
    case HPDF_UNSUPPORTED_JPEG_FORMAT:
      return "a JPEG the PDF library cannot read";
    case HPDF_INVALID_PNG_IMAGE:
    case HPDF_LIBPNG_ERROR:
      return "a PNG the PDF library cannot read";
    default:
      break;
  }
  char code[8];
  std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(record.code));
  return "PDF library error 0x" + std::string(code) + " (detail " + std::to_string(record.detail) +
         ")";
}

// Owns the document; the error record lives beside it at a fixed address the library keeps.
class pdf_document {
 public:
  pdf_document() : record_(std::make_unique<error_record>()) {
    doc_.reset(HPDF_New(record_error, record_.get()));
    if (!doc_) throw error(error_category::other, "cannot start a PDF: out of memory");
  }
  HPDF_Doc get() const { return doc_.get(); }

  // Throws unless the call succeeded: `what` says what was being done, for the person to act on.
  void check(HPDF_STATUS status, const std::string& what,
             const std::filesystem::path& subject) const {
    if (status == HPDF_OK && record_->code == HPDF_OK) return;
    fail(what, subject);
  }
  template <typename handle>
  handle check(handle value, const std::string& what, const std::filesystem::path& subject) const {
    if (value != nullptr && record_->code == HPDF_OK) return value;
    fail(what, subject);
  }

 private:
  [[noreturn]] void fail(const std::string& what, const std::filesystem::path& subject) const {
    if ((record_->code == HPDF_FILE_IO_ERROR || record_->code == HPDF_FILE_OPEN_ERROR) &&
        record_->system_error != 0) {
      throw storage_failure(what, subject, record_->system_error);
    }
    throw error(error_category::storage, "cannot " + what + " " + subject.string() + ": " +
                                             describe(*record_) +
                                             "; choose the cbz or epub format for this album");
  }

  struct doc_deleter {
    void operator()(std::remove_pointer_t<HPDF_Doc>* doc) const noexcept { HPDF_Free(doc); }
  };
  std::unique_ptr<error_record> record_;
  std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, doc_deleter> doc_;
};

// What libharu's UTF-8 encoder can carry: characters of the Basic Multilingual Plane. Anything
// else (emoji, broken UTF-8) becomes U+FFFD, and control characters a space.
std::string pdf_text(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size() && out.size() < longest_info_bytes;) {
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    char32_t c = 0;
    const std::size_t length = utf8_sequence(text, at, &c);
    if (length == 0 || c > 0xFFFF) {
      out += replacement;
    } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      out += ' ';
    } else {
      out.append(text.substr(at, length));
    }
    at += length == 0 ? 1 : length;
  }
  return out;
}

// Where a page stands in the book, for messages: "page 3 of Ch. 2 (/path/003.webp)".
std::string page_place(const book& b, const book_page& page, std::size_t number) {
  if (page.is_cover) return "the cover";
  return "page " + std::to_string(number) + " of \"" + chapter_title(b, page.chapter) + "\"";
}

// Why a PDF cannot hold the book's pages as they are; nullopt when it can.
std::optional<std::string> format_problem(const book& b, const std::vector<book_page>& pages) {
  std::size_t number = 0;
  std::size_t chapter = 0;
  for (const book_page& page : pages) {
    if (!page.is_cover) {
      number = page.chapter == chapter && number > 0 ? number + 1 : 1;
      chapter = page.chapter;
    }
    const image_header& header = page.header;
    std::string problem;
    if (header.kind == image_kind::gif || header.kind == image_kind::webp) {
      problem = std::string(header.kind == image_kind::gif ? "a GIF" : "a WebP") +
                " image, which a PDF cannot hold without converting it";
    } else if (header.kind == image_kind::jpeg &&
               (header.jpeg_frame < jpeg_baseline || header.jpeg_frame > jpeg_progressive)) {
      problem = "a lossless or arithmetic-coded JPEG, which PDF readers cannot show";
    }
    if (!problem.empty()) {
      return "cannot make a PDF of \"" + shelf_title(b) + "\": " + page_place(b, page, number) +
             " (" + page.file.string() + ") is " + problem +
             "; choose the cbz or epub format for this album, which keep every page as it is";
    }
  }
  return std::nullopt;
}

HPDF_Date now_utc() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  HPDF_Date date{};
  date.year = utc.tm_year + 1900;
  date.month = utc.tm_mon + 1;
  date.day = utc.tm_mday;
  date.hour = utc.tm_hour;
  date.minutes = utc.tm_min;
  date.seconds = utc.tm_sec;
  date.ind = 'Z';
  return date;
}

void set_information(const pdf_document& pdf, const book& b, const std::filesystem::path& target) {
  const auto set = [&](HPDF_InfoType type, const std::string& value) {
    if (value.empty()) return;
    pdf.check(HPDF_SetInfoAttr(pdf.get(), type, pdf_text(value).c_str()), "describe", target);
  };
  std::vector<std::string> people = b.authors;
  for (const std::string& artist : b.artists) {
    if (std::find(people.begin(), people.end(), artist) == people.end()) people.push_back(artist);
  }
  std::string subject = b.series;
  if (!subject.empty() && b.volume_index) subject += ", volume " + std::to_string(*b.volume_index);
  const std::string credits = credit_line(b);
  if (!credits.empty()) subject += (subject.empty() ? "" : ". ") + credits;
  if (!b.source_url.empty()) subject += (subject.empty() ? "" : " ") + b.source_url;
  std::vector<std::string> keywords = {b.series};
  keywords.insert(keywords.end(), b.credits.begin(), b.credits.end());

  set(HPDF_INFO_TITLE, shelf_title(b));
  set(HPDF_INFO_AUTHOR, join(people));
  set(HPDF_INFO_SUBJECT, subject);
  set(HPDF_INFO_KEYWORDS, join(keywords));
  set(HPDF_INFO_CREATOR, creator_name);
  pdf.check(HPDF_SetInfoDateAttr(pdf.get(), HPDF_INFO_CREATION_DATE, now_utc()), "describe",
            target);
}

// Viewers pair facing pages right to left when the document says so; libharu's own viewer
// preference call only knows toolbar flags, so the entry is added to the catalogue directly.
void set_right_to_left(const pdf_document& pdf, const std::filesystem::path& target) {
  HPDF_Dict preferences =
      pdf.check(HPDF_Dict_New(pdf.get()->mmgr), "set the reading direction of", target);
  pdf.check(HPDF_Dict_Add(pdf.get()->catalog, "ViewerPreferences", preferences),
            "set the reading direction of", target);
  pdf.check(HPDF_Dict_AddName(preferences, "Direction", "R2L"), "set the reading direction of",
            target);
}

HPDF_Image load_image(const pdf_document& pdf, const book_page& page) {
  const std::string bytes = read_image_bytes(page.file);
  const auto* data = reinterpret_cast<const HPDF_BYTE*>(bytes.data());
  const auto size = static_cast<HPDF_UINT>(bytes.size());
  // JPEG data goes in untouched; libharu copies it, so the bytes may go once loaded.
  HPDF_Image image = page.header.kind == image_kind::jpeg
                         ? HPDF_LoadJpegImageFromMem(pdf.get(), data, size)
                         : HPDF_LoadPngImageFromMem(pdf.get(), data, size);
  return pdf.check(image, "put into the PDF the page", page.file);
}

// A finished PDF ends with "startxref", the offset of its cross-reference table, and "%%EOF".
// libharu writes through stdio and ignores the result of fclose, so a last buffer that failed to
// reach the disk would pass unseen: check the end is there and points at the table.
void check_whole(const std::filesystem::path& file) {
  constexpr std::size_t tail_bytes = 64;
  constexpr std::string_view end_marker = "%%EOF";
  constexpr std::string_view offset_marker = "startxref";
  constexpr std::string_view table_marker = "xref";
  const int raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) throw storage_failure("write", file, errno);
  file_descriptor fd{raw};
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  const auto read_at = [&](off_t at, std::size_t count) {
    std::string bytes(count, '\0');
    const ssize_t got = ::pread(fd.get(), bytes.data(), count, at);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
  };
  const std::size_t tail_size = std::min<std::size_t>(tail_bytes, size > 0 ? size : 0);
  std::string tail = read_at(size - static_cast<off_t>(tail_size), tail_size);
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  bool whole = tail.ends_with(end_marker);
  const std::size_t offset_at = tail.rfind(offset_marker);
  if (whole && offset_at != std::string::npos) {
    std::size_t start = offset_at + offset_marker.size();
    while (start < tail.size() && (tail[start] == '\n' || tail[start] == '\r')) ++start;
    long long offset = -1;
    std::from_chars(tail.data() + start, tail.data() + tail.size(), offset);
    whole = offset >= 0 && offset < size &&
            read_at(static_cast<off_t>(offset), table_marker.size()) == table_marker;
  } else {
    whole = false;
  }
  if (!whole) throw storage_failure("write", file, EIO);
}

}  // namespace

std::optional<std::string> pdf_refusal(const book& b) { return format_problem(b, book_pages(b)); }

void write_pdf(const book& b, const std::filesystem::path& target) {
  const std::vector<book_page> pages = book_pages(b);
  if (auto problem = format_problem(b, pages)) throw error(error_category::storage, *problem);

  pdf_document pdf;
  HPDF_Doc doc = pdf.get();
  // PNG pixels are stored deflated; JPEG data keeps its own coding whatever this says.
  pdf.check(HPDF_SetCompressionMode(doc, HPDF_COMP_ALL), "start", target);
  pdf.check(HPDF_UseUTFEncodings(doc), "start", target);
  pdf.check(HPDF_SetCurrentEncoder(doc, text_encoding), "start", target);
  HPDF_Encoder encoder = pdf.check(HPDF_GetEncoder(doc, text_encoding), "start", target);
  set_information(pdf, b, target);
  if (b.layout == book_layout::right_to_left) set_right_to_left(pdf, target);
  pdf.check(
      HPDF_SetPageLayout(doc, b.layout == book_layout::long_strip ? HPDF_PAGE_LAYOUT_ONE_COLUMN
                                                                  : HPDF_PAGE_LAYOUT_SINGLE),
      "start", target);
  pdf.check(HPDF_SetPageMode(doc, HPDF_PAGE_MODE_USE_OUTLINE), "start", target);

  std::vector<bool> bookmarked(b.chapters.size(), false);
  for (const book_page& page : pages) {
    HPDF_Image image = load_image(pdf, page);
    const double width = page.header.width;
    const double height = page.header.height;
    const double scale = std::min(1.0, largest_page_side / std::max(width, height));
    const auto page_width = static_cast<HPDF_REAL>(std::max(smallest_page_side, width * scale));
    const auto page_height = static_cast<HPDF_REAL>(std::max(smallest_page_side, height * scale));
    HPDF_Page pdf_page = pdf.check(HPDF_AddPage(doc), "add a page for", page.file);
    pdf.check(HPDF_Page_SetWidth(pdf_page, page_width), "size the page for", page.file);
    pdf.check(HPDF_Page_SetHeight(pdf_page, page_height), "size the page for", page.file);
    pdf.check(HPDF_Page_DrawImage(pdf_page, image, 0, 0, page_width, page_height), "draw the page",
              page.file);
    if (!page.is_cover && !bookmarked[page.chapter]) {
      bookmarked[page.chapter] = true;
      HPDF_Outline outline =
          pdf.check(HPDF_CreateOutline(doc, nullptr,
                                       pdf_text(chapter_title(b, page.chapter)).c_str(), encoder),
                    "bookmark the chapter starting with", page.file);
      HPDF_Destination destination =
          pdf.check(HPDF_Page_CreateDestination(pdf_page), "bookmark the page", page.file);
      pdf.check(HPDF_Outline_SetDestination(outline, destination), "bookmark the page", page.file);
    }
  }

  pending_file part(target);
  {
    // Created here first so that a folder that cannot take the file is reported with its reason.
    const int raw =
        ::open(part.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (raw < 0) throw storage_failure("write", part.path(), errno);
    file_descriptor created{raw};
    created.close(part.path());
  }
  pdf.check(HPDF_SaveToFile(doc, part.path().c_str()), "write", part.path());
  check_whole(part.path());
  part.publish();
}

}  // namespace comicfetch::storage
