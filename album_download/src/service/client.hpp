// MangaDex requests over the transfer engine, with retries and the service's waits honoured.
#pragma once

#include <string>
#include <vector>

#include "comicfetch/comicfetch.hpp"
#include "http/engine.hpp"
#include "http/retry_policy.hpp"
#include "service/model.hpp"

namespace comicfetch::service {

// Limits on what we accept from the network.
inline constexpr std::size_t max_json_body = 32 * 1024 * 1024;
inline constexpr std::int64_t feed_window = 10000;
inline constexpr std::int64_t feed_page_size = 500;

// A person-readable account of a failed answer: status, the service's own words, request id.
std::string describe_failure(const http::response& answer);

// The message for a call to `what` that ends as the policy decided (give_up or stop_run), after
// `failed_before` earlier failed attempts.
std::string failure_message(const std::string& what, const http::response& answer,
                            const http::decision& decision, int failed_before);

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
