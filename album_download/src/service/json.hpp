// The service's JSON answers turned into the model. Pure functions: no I/O.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/model.hpp"

namespace comicfetch::service {

// An answer that is not JSON, or not of the shape the service documents.
class shape_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

manga parse_manga(std::string_view body, const std::vector<std::string>& languages);
feed_page parse_feed(std::string_view body);
at_home parse_at_home(std::string_view body);
// (legacy id, manga UUID) pairs.
std::vector<std::pair<std::int64_t, std::string>> parse_legacy_mapping(std::string_view body);

// A group's relationship comes without its attributes in some chapters of a list: each nameless
// group takes the name another chapter of the list gives it.
void share_group_names(std::vector<chapter>& chapters);

// "Not found: Manga could not be found" from an error envelope; "" when the body is not one.
std::string error_envelope_text(std::string_view body);

// The token endpoint's answer to a login or a refresh (OpenID Connect).
struct token_answer {
  std::string access_token;
  std::int64_t expires_in = 0;          // seconds
  std::string refresh_token;            // "" when none came
  std::int64_t refresh_expires_in = 0;  // seconds; 0 when not said
};
// Throws shape_error (saying nothing of the tokens) when the answer is not one.
token_answer parse_token_answer(std::string_view body);

// "invalid_grant: Invalid user credentials" from the token endpoint's error; "" when the body is
// not one.
std::string token_error_text(std::string_view body);
// The error code alone ("invalid_grant"); "" when the body is not one.
std::string token_error_code(std::string_view body);

}  // namespace comicfetch::service
