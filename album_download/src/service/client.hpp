// MangaDex requests over the transfer engine, with retries and the service's waits honoured.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// Percent-encodes all but the unreserved characters, for a query or a form field.
std::string url_encode(std::string_view text);

// A person-readable account of a failed answer: status, the service's own words, request id.
std::string describe_failure(const http::response& answer);

// What to do about an answer that came as a success and makes no sense, to end its message with:
// a web page in place of JSON is what a network asking for a sign-in first, or a proxy in the
// way, sends. "" for any other answer.
std::string web_page_advice(const http::response& answer);

// The message for a call to `what` that ends as the policy decided (give_up or stop_run), after
// `failed_before` earlier failed attempts.
std::string failure_message(const std::string& what, const http::response& answer,
                            const http::decision& decision, int failed_before);

class account_session;

// The run stops with this when the service refuses a guest what an account would be given: what
// happened, that an account lifts the limit, and how to set one up. nullopt when the answer is
// not such a refusal (see README "A guest refused").
std::optional<std::string> guest_refusal(const http::response& answer, const std::string& body,
                                         const std::string& what);

class client {
 public:
  client(http::engine& engine, const option& settings);

  // API calls from now on are the account's; nullptr: a guest's.
  void use_account(account_session* account) { account_ = account; }
  bool guest() const { return account_ == nullptr; }
  // The API refused the account's token handed out as `serial` (401): returns whether a fresh one
  // is worth a try.
  bool token_refused(std::uint64_t serial);

  std::string map_legacy_id(std::int64_t legacy_id);
  manga fetch_manga(const std::string& manga_id);
  // Told of the feed's first page when more pages follow, before the next is asked: its chapters,
  // so that work on them can start while the rest of a long list comes.
  using first_page_hook = std::function<void(const std::vector<chapter>&)>;
  // The whole feed in the given languages, all content ratings, paged to the end. Chapters past the
  // service's window (more than 10,000 in one language) are counted in `left_out`.
  // `first`, when given, is the answer to its first page, asked for early.
  std::vector<chapter> fetch_feed(const std::string& manga_id,
                                  const std::vector<std::string>& languages, int& left_out,
                                  http::early_transfer* first = nullptr,
                                  const first_page_hook& first_page = {});
  // Both, with the feed's first page asked together with the manga. `first_page` is called with
  // the manga known.
  using manga_and_first_page_hook = std::function<void(const manga&, const std::vector<chapter>&)>;
  std::pair<manga, std::vector<chapter>> fetch_manga_and_feed(
      const std::string& manga_id, const std::vector<std::string>& languages, int& left_out,
      const manga_and_first_page_hook& first_page = {});

  // `force_port_443`: only nodes on port 443 (a network that blocks other ports).
  std::string at_home_url(const std::string& chapter_id, bool force_port_443 = false) const;

  // Reads an answer the service gave as a success, throwing shape_error when it makes no sense.
  using reader = std::function<void(const std::string&)>;

  // One API call with retries, its answer read by `read`: an answer that makes no sense may be a
  // passing glitch (a body cut short by a proxy yet sent whole), so it is asked again as the
  // retry policy says before the run gives up on it. `what` names it for messages ("manga <id>").
  void call(const std::string& url, const std::string& what, const reader& read,
            const std::string& post_body = {}, http::transfer_kind kind = http::transfer_kind::api);

 private:
  static http::request api_request(const std::string& url, const std::string& post_body = {},
                                   http::transfer_kind kind = http::transfer_kind::api);
  // As call(); its first attempt's answer is `first`'s when given.
  void call_from(http::early_transfer* first, const std::string& url, const std::string& what,
                 const reader& read, const std::string& post_body = {},
                 http::transfer_kind kind = http::transfer_kind::api);
  std::string feed_url(const std::string& manga_id, const std::vector<std::string>& languages,
                       std::int64_t offset) const;
  std::vector<chapter> fetch_feed_once(const std::string& manga_id,
                                       const std::vector<std::string>& languages, bool& overflow,
                                       http::early_transfer* first,
                                       const first_page_hook& first_page);

  http::engine& engine_;
  const option& settings_;
  account_session* account_ = nullptr;
  bool token_refused_before_ = false;  // a second refused token in a row is not asked again
};

// Thrown when an API answer says the thing asked for does not exist (404).
class not_found : public error {
 public:
  using error::error;
};

}  // namespace comicfetch::service
