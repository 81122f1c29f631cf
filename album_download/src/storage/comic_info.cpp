#include "storage/comic_info.hpp"
#include "service/direction.hpp"
#include "text/join.hpp"
#include "text/utf8.hpp"

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace comicfetch::storage {
namespace {

constexpr std::string_view site_credit = "Downloaded from MangaDex (https://mangadex.org/).";

// The Char production of XML 1.0.
bool xml_can_carry(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

std::vector<std::string> group_names(const service::chapter& chapter) {
  std::vector<std::string> names;
  for (const service::group& group : chapter.groups) names.push_back(group.name);
  return names;
}

// The schema types Volume as xs:int: only a plain non-negative integer that fits goes there.
std::optional<int> integer_volume(const std::optional<std::string>& volume) {
  if (!volume || volume->empty()) return std::nullopt;
  for (char c : *volume) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int value = 0;
  const auto [end, status] =
      std::from_chars(volume->data(), volume->data() + volume->size(), value);
  if (status != std::errc() || end != volume->data() + volume->size()) return std::nullopt;
  return value;
}

// Only values the schema's AgeRating enumeration allows.
std::string_view age_rating(std::string_view content_rating) {
  if (content_rating == "safe") return "Everyone";
  if (content_rating == "suggestive") return "Teen";
  if (content_rating == "erotica") return "M";
  if (content_rating == "pornographic") return "Adults Only 18+";
  return "";
}

class document {
 public:
  // Empty values are left out: an empty element would claim the field is known and blank.
  void element(std::string_view name, std::string_view value) {
    if (value.empty()) return;
    text_ += "  <";
    text_ += name;
    text_ += '>';
    text_ += xml_escape(value);
    text_ += "</";
    text_ += name;
    text_ += ">\n";
  }
  void raw(std::string_view text) { text_ += text; }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const std::size_t length = utf8_sequence(text, at, &c);
    if (length == 0) {
      ++at;  // not UTF-8: no character to carry
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        if (xml_can_carry(c)) out += text.substr(at, length);
    }
    at += length;
  }
  return out;
}

std::string comic_info_xml(const comic_info_input& input) {
  const service::manga& manga = input.manga;
  const service::chapter& chapter = input.chapter;
  const std::string groups = join(group_names(chapter));

  std::string notes(site_credit);
  if (!groups.empty()) notes += " Scanlation: " + groups + ".";

  document doc;
  doc.raw(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<ComicInfo xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n");
  // Element order is fixed by the schema's sequence.
  doc.element("Title", chapter.title.value_or(""));
  doc.element("Series", manga.title);
  doc.element("Number", chapter.number.value_or(""));
  if (input.count > 0) doc.element("Count", std::to_string(input.count));
  if (const auto volume = integer_volume(chapter.volume)) {
    doc.element("Volume", std::to_string(*volume));
  }
  doc.element("Summary", manga.description);
  doc.element("Notes", notes);
  if (manga.year) doc.element("Year", std::to_string(*manga.year));
  doc.element("Writer", join(manga.authors));
  doc.element("Penciller", join(manga.artists));
  doc.element("Genre", join(manga.tags));
  doc.element("Web", input.web);
  doc.element("PageCount", std::to_string(input.pages.size()));
  doc.element("LanguageISO", chapter.language);
  // The schema tells only right to left apart; a vertical strip is read as a manga too.
  doc.element("Manga", service::reading_direction_of(manga) == reading_direction::right_to_left
                           ? "YesAndRightToLeft"
                           : "Yes");
  // The schema has no translator field: the scanlation groups go where scan credits belong.
  doc.element("ScanInformation", groups);
  doc.element("AgeRating", age_rating(manga.content_rating));
  if (!input.pages.empty()) {
    doc.raw("  <Pages>\n");
    for (std::size_t i = 0; i < input.pages.size(); ++i) {
      doc.raw("    <Page Image=\"" + std::to_string(i) + "\"" +
              (i == 0 ? " Type=\"FrontCover\"" : "") + " ImageSize=\"" +
              std::to_string(input.pages[i].size) + "\" />\n");
    }
    doc.raw("  </Pages>\n");
  }
  doc.raw("</ComicInfo>\n");
  return doc.take();
}

}  // namespace comicfetch::storage
