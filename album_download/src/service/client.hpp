// MangaDex requests over the transfer engine, with retries and the service's waits honoured.
#pragma once

#include <string>
#include <vector>

#include "comicfetch/comicfetch.hpp"
#include "http/engine.hpp"
#include "service/model.hpp"

namespace comicfetch::service {

// Limits on what we accept from the network.
inline constexpr std::size_t max_json_body = 32 * 1024 * 1024;
inline constexpr std::int64_t feed_window = 10000;
inline constexpr std::int64_t feed_page_size = 500;

// The retry schedule shared by API calls and page transfers.
std::chrono::milliseconds backoff(int attempt);

// How long the service asks us to wait after a 429 or 503, from X-RateLimit-Retry-After (a UNIX
// time) or Retry-After (seconds or an HTTP date); nullopt when it says nothing usable.
std::optional<std::chrono::milliseconds> server_wait(const http::response& answer);

// The longest server wait we sit through; past it the run stops and says when to try again.
inline constexpr auto longest_server_wait = std::chrono::minutes(5);

// A person-readable account of a failed answer: status, the service's own words, request id.
std::string describe_failure(const http::response& answer);

class client {
 public:
  client(http::engine& engine, const option& settings);

  std::string map_legacy_id(std::int64_t legacy_id);
  manga fetch_manga(const std::string& manga_id);
  // The whole feed in the given languages, all content ratings, paged to the end. Chapters past the
  // service's window (more than 10,000 in one language) are counted in `left_out`.
  std::vector<chapter> fetch_feed(const std::string& manga_id,
                                  const std::vector<std::string>& languages, int& left_out);

  std::string at_home_url(const std::string& chapter_id) const;

  // One API call with retries. `what` names it for messages ("manga <id>").
  std::string call(const std::string& url, const std::string& what,
                   const std::string& post_body = {},
                   http::transfer_kind kind = http::transfer_kind::api);

 private:
  std::vector<chapter> fetch_feed_once(const std::string& manga_id,
                                       const std::vector<std::string>& languages, bool& overflow);

  http::engine& engine_;
  const option& settings_;
};

// Thrown when an API answer says the thing asked for does not exist (404).
class not_found : public error {
 public:
  using error::error;
};

}  // namespace comicfetch::service
