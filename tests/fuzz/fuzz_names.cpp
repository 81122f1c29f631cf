// Names from the service made into names on disk: always one safe, portable path component.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "service/model.hpp"
#include "storage/names.hpp"

namespace storage = comicfetch::storage;

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool reserved_on_windows(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = ascii_lower(c);
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

void check_component(std::string_view name, std::size_t max_bytes = 255) {
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(name.size() <= max_bytes);
  FUZZ_CHECK(name != "." && name != "..");
  FUZZ_CHECK(name.front() != ' ' && name.front() != '.');
  FUZZ_CHECK(name.back() != ' ' && name.back() != '.');
  FUZZ_CHECK(name.find_first_of(std::string_view("/\\:*?\"<>|\0", 10)) == std::string_view::npos);
  FUZZ_CHECK(fuzz::clean_utf8(name));
  FUZZ_CHECK(!reserved_on_windows(name));
}

// Fields of a chapter, one a line: number, then title. A missing line is a missing field.
comicfetch::service::chapter chapter_from(std::string_view text) {
  comicfetch::service::chapter chapter;
  chapter.id = "a1c7c817-4e59-43b7-9365-09675a149a6f";
  std::optional<std::string_view> rest = text;
  for (std::optional<std::string>* field : {&chapter.number, &chapter.title}) {
    if (!rest) break;
    const std::size_t end = rest->find('\n');
    *field = std::string(rest->substr(0, end));
    rest = end == std::string_view::npos ? std::nullopt : std::optional(rest->substr(end + 1));
  }
  return chapter;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  check_component(storage::portable_name(text, "_"));
  if (size > 0) {
    const std::size_t max_bytes = data[0];
    const std::string small = storage::portable_name(text.substr(1), "_", max_bytes);
    check_component(small, small == "_" ? 1 : max_bytes);
  }

  check_component(storage::chapter_folder_name(chapter_from(text)));

  if (const auto value = storage::chapter_number_value(text)) {
    FUZZ_CHECK(std::isfinite(*value) && *value >= 0);
  }

  const int page = 1 + static_cast<int>(size > 0 ? data[size - 1] : 0) * 40;
  check_component(storage::page_file_name(page, text));

  const std::string digest = storage::digest_in_file_name(text);
  FUZZ_CHECK(digest.empty() || digest.size() == 64);
  FUZZ_CHECK(digest.find_first_not_of("0123456789abcdef") == std::string::npos);
  return 0;
}
