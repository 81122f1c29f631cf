// What a person pasted at the prompt, turned into the manga it names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace comicfetch {

// Exactly one of the two is set: a manga UUID (lower case), or an old numeric id that the service
// must map first.
struct album_ref {
  std::string uuid;
  std::optional<std::int64_t> legacy_id;
};

// Accepts, after trimming surrounding white space (CR included): a UUID in any case; a title link
// https://[www.]mangadex.org/title/<uuid>[/slug][/][?query][#fragment] (http too); an old numeric
// id; an old numeric link /title/<n>[/slug] or /manga/<n>[/slug]. Nothing but white space throws
// error(no_identifier); anything else (a chapter link included) throws error(identifier) quoting
// what was read and saying what is accepted.
album_ref parse_album_id(std::string_view text);

}  // namespace comicfetch
