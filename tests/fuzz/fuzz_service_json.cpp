// Any answer body: a shape_error or data the download can rely on. Every other exception is a
// bug and is left to crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "service/json.hpp"
#include "service/model.hpp"

namespace service = comicfetch::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  try {
    const service::manga manga = service::parse_manga(body, {"fr", "ja-ro"});
    FUZZ_CHECK(fuzz::canonical_uuid(manga.id));
    FUZZ_CHECK(!manga.year || (*manga.year >= 0 && *manga.year <= 9999));
  } catch (const service::shape_error&) {
  }

  try {
    const service::feed_page page = service::parse_feed(body);
    FUZZ_CHECK(page.limit >= 0 && page.offset >= 0 && page.total >= 0);
    for (const service::chapter& chapter : page.chapters) {
      FUZZ_CHECK(fuzz::canonical_uuid(chapter.id));
      FUZZ_CHECK(chapter.pages >= 0);
      for (const service::group& group : chapter.groups) FUZZ_CHECK(!group.id.empty());
    }
  } catch (const service::shape_error&) {
  }

  try {
    // The pipeline judges the base URL, hash and file names itself; here only the shape counts.
    service::parse_at_home(body);
  } catch (const service::shape_error&) {
  }

  try {
    for (const auto& [legacy, uuid] : service::parse_legacy_mapping(body)) {
      FUZZ_CHECK(fuzz::canonical_uuid(uuid));
    }
  } catch (const service::shape_error&) {
  }

  // Read while reporting another failure: it must never throw.
  service::error_envelope_text(body);
  return 0;
}
