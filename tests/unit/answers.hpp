// An answer as the HTTP layer hands it to the judges of pages and page lists.
#pragma once

#include <string>
#include <utility>

#include "http/engine.hpp"

namespace test_answers {

inline comicfetch::http::response answered(long status, std::string length = {}) {
  comicfetch::http::response r;
  r.status = status;
  if (!length.empty()) r.headers["content-length"] = std::move(length);
  return r;
}

}  // namespace test_answers
