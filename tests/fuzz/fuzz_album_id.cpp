// Whatever is pasted at the prompt: a clean rejection or exactly one well-formed reference.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "album_id.hpp"
#include "check.hpp"
#include "comicfetch/comicfetch.hpp"
#include "text/quote.hpp"

namespace {

void check_quote(std::string_view text, std::size_t max_bytes) {
  const std::string quoted = comicfetch::quote_for_message(text, max_bytes);
  FUZZ_CHECK(fuzz::clean_utf8(quoted));
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"');
  // Two quotes and an ellipsis around at most max_bytes.
  FUZZ_CHECK(quoted.size() <= max_bytes + 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const comicfetch::album_ref ref = comicfetch::parse_album_id(text);
    FUZZ_CHECK(ref.uuid.empty() == ref.legacy_id.has_value());
    if (ref.legacy_id) {
      FUZZ_CHECK(*ref.legacy_id > 0);
      // What was read is what a bare number names.
      FUZZ_CHECK(comicfetch::parse_album_id(std::to_string(*ref.legacy_id)).legacy_id ==
                 ref.legacy_id);
    } else {
      FUZZ_CHECK(fuzz::canonical_uuid(ref.uuid));
      FUZZ_CHECK(comicfetch::parse_album_id(ref.uuid).uuid == ref.uuid);
    }
  } catch (const comicfetch::error& e) {
    FUZZ_CHECK(e.category() == comicfetch::error_category::identifier ||
               e.category() == comicfetch::error_category::no_identifier);
    // Shown to a person on one line, whatever was pasted.
    const std::string_view message = e.what();
    FUZZ_CHECK(fuzz::clean_utf8(message));
    FUZZ_CHECK(message.size() <= 512);
  }

  check_quote(text, 80);
  if (size > 0) check_quote(text.substr(1), data[0] % 64);
  return 0;
}
