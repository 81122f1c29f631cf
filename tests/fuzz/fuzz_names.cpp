// Names from the service made into names on disk: always one safe, portable path component.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "check.hpp"
#include "service/model.hpp"
#include "storage/names.hpp"

namespace storage = comicfetch::storage;

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the part before the first dot counts, without trailing spaces and in lower case, so "Con
// .tar.gz" is judged as "con". A name with no dot is judged whole.
bool reserved_on_windows(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = ascii_lower(c);
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  // The length test comes first, so stem[3] exists when it is read. "com1" to "com9" match, while
  // "com0" and "com10" do not.
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

void check_component(std::string_view name, std::size_t max_bytes = 255) {
  // Emptiness is tested first because front() and back() below are undefined on an empty view.
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(name.size() <= max_bytes);
  FUZZ_CHECK(name != "." && name != "..");
  FUZZ_CHECK(name.front() != ' ' && name.front() != '.');
  FUZZ_CHECK(name.back() != ' ' && name.back() != '.');
  // The length of 10 is spelled out because the set ends in a NUL, which a plain literal would
  // lose as its terminator.
  FUZZ_CHECK(name.find_first_of(std::string_view("/\\:*?\"<>|\0", 10)) == std::string_view::npos);
  FUZZ_CHECK(fuzz::clean_utf8(name));
  FUZZ_CHECK(!reserved_on_windows(name));
}

// The next line of the input; nullopt once there is none, which makes a missing field.
std::optional<std::string> next_line(std::optional<std::string_view>& rest) {
  if (!rest) return std::nullopt;
  const std::size_t end = rest->find('\n');
  std::string line(rest->substr(0, end));
  // A final newline still leaves one empty line to read: "a\n" gives "a", then "", then nullopt.
  // Empty input likewise gives one empty line before fields go missing.
  rest = end == std::string_view::npos ? std::nullopt : std::optional(rest->substr(end + 1));
  return line;
}

// Two chapters from the input, one field a line: number, title, number, title.
std::pair<comicfetch::service::chapter, comicfetch::service::chapter> chapters_from(
    std::string_view text) {
  std::optional<std::string_view> rest = text;
  std::pair<comicfetch::service::chapter, comicfetch::service::chapter> result;
  for (comicfetch::service::chapter* chapter : {&result.first, &result.second}) {
    // Both chapters share one id, so it cannot account for a difference in the order of their
    // names.
    chapter->id = "a1c7c817-4e59-43b7-9365-09675a149a6f";
    chapter->number = next_line(rest);
    chapter->title = next_line(rest);
  }
  return result;
}

// Where a chapter belongs in a byte-wise listing of folders: numbers (by value), then text, then
// oneshots.
struct place {
  int rank;
  std::string whole;  // digits without leading zeros
};

// Blanks around the number are trimmed first, so a missing, empty or all-blank number has rank 2.
// Text that does not parse has rank 1, with `whole` left empty.
place place_of(const comicfetch::service::chapter& chapter) {
  std::string_view number = chapter.number ? std::string_view(*chapter.number) : "";
  while (!number.empty() && (number.front() == ' ' || number.front() == '\t')) {
    number.remove_prefix(1);
  }
  while (!number.empty() && (number.back() == ' ' || number.back() == '\t')) {
    number.remove_suffix(1);
  }
  if (number.empty()) return {2, {}};
  if (const auto value = storage::parse_chapter_number(number)) return {0, value->whole};
  return {1, {}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string name = storage::portable_name(text, "_");
  check_component(name);
  // Making a portable name portable again must change nothing.
  FUZZ_CHECK(storage::portable_name(name, "_") == name);
  if (size > 0) {
    // The first byte serves as the limit, 0 to 255, and is left out of the text.
    const std::size_t max_bytes = data[0];
    const std::string small = storage::portable_name(text.substr(1), "_", max_bytes);
    // A lone "_" may exceed the limit: with a limit of 0 it is still one byte long.
    check_component(small, small == "_" ? 1 : max_bytes);
  }

  const auto [first, second] = chapters_from(text);
  const std::string first_name = storage::chapter_folder_name(first);
  const std::string second_name = storage::chapter_folder_name(second);
  check_component(first_name);
  check_component(second_name);
  const place a = place_of(first);
  const place b = place_of(second);
  if (a.rank != b.rank) {
    FUZZ_CHECK((first_name < second_name) == (a.rank < b.rank));
  } else if (a.rank == 0 && a.whole != b.whole && a.whole.size() <= 4 && b.whole.size() <= 4) {
    // Four-digit padding keeps byte order and reading order the same below 10,000.
    const bool a_first =
        a.whole.size() != b.whole.size() ? a.whole.size() < b.whole.size() : a.whole < b.whole;
    // Without leading zeros a shorter number is the smaller, so 9 comes before 10 although "9"
    // sorts after "10" as bytes. Equal whole parts are not compared here, whatever their
    // fractions.
    FUZZ_CHECK((first_name < second_name) == a_first);
  }

  if (const auto value = storage::parse_chapter_number(text)) {
    FUZZ_CHECK(!value->whole.empty() && (value->whole == "0" || value->whole.front() != '0'));
    // A fraction of zeros alone must come back as empty.
    FUZZ_CHECK(value->fraction.empty() ||
               value->fraction.find_first_not_of('0') != std::string::npos);
  }

  // Pages run from 1 to 10201 (1 + 255 * 40), so numbers of one to five digits are tried.
  const int page = 1 + static_cast<int>(size > 0 ? data[size - 1] : 0) * 40;
  check_component(storage::page_file_name(page, text));

  const std::string digest = storage::digest_in_file_name(text);
  FUZZ_CHECK(digest.empty() || digest.size() == 64);
  // An empty digest passes too, as there is no character to find.
  FUZZ_CHECK(digest.find_first_not_of("0123456789abcdef") == std::string::npos);
  return 0;
}
