#include "service/client.hpp"

#include <cctype>
#include <random>
#include <set>

#include "service/account.hpp"
#include "service/json.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace comicfetch::service {
namespace {

constexpr const char* content_ratings[] = {"safe", "suggestive", "erotica", "pornographic"};

// A feed page's size from `offset`: the service refuses a query that reaches past its window.
std::int64_t feed_limit(std::int64_t offset) {
  return std::min(feed_page_size, feed_window - offset);
}

}  // namespace

std::string url_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string describe_failure(const http::response& answer) {
  std::string text;
  if (!answer.transport_ok()) {
    text = answer.failure_text;
  } else {
    text = "the service answered " + std::to_string(answer.status);
    if (const std::string words = error_envelope_text(answer.error_body); !words.empty()) {
      text += " " + quote_for_message(words, 200);
    } else if (!answer.error_body.empty()) {
      const std::string type = answer.header("content-type");
      text +=
          " with a non-JSON body" + (type.empty() ? "" : " (" + quote_for_message(type, 60) + ")");
    }
  }
  if (const std::string id = answer.header("x-request-id"); !id.empty()) {
    text += ", request id " + quote_for_message(id, 80);
  }
  return text;
}

std::string web_page_advice(const http::response& answer) {
  std::string type;
  for (const char c : answer.header("content-type")) type += ascii_lower(c);
  if (!type.starts_with("text/html")) return {};
  return "; it is a web page, as a network that asks you to sign in first (a hotel's or a "
         "train's Wi-Fi) or a proxy in the way answers: open any web page in a browser, then run "
         "again";
}

client::client(http::engine& engine, const option& settings)
    : engine_(engine), settings_(settings) {}

std::optional<std::string> guest_refusal(const http::response& answer, const std::string& body,
                                         const std::string& what) {
  if (!answer.transport_ok()) return std::nullopt;
  // The service documents no refusal of its own for guests: what it documents for refusals is an
  // error envelope (a 403 or 401 for permission, a 429 that names a quota) where its ban page or
  // a proxy's is HTML, or an at-home answer whose result is an error.
  const bool success = answer.succeeded();
  // An answer that is one says so at its start; a long list is not read twice to find out.
  constexpr std::size_t result_said_within = 256;
  if (success && body.substr(0, result_said_within).find("\"error\"") == std::string::npos) {
    return std::nullopt;
  }
  const std::string words = error_envelope_text(success ? body : answer.error_body);
  if (words.empty()) return std::nullopt;
  bool refusal = success || answer.status == 401 || answer.status == 403;
  if (answer.status == 429) {
    std::string lower;
    for (const char c : words) lower += ascii_lower(c);
    for (const char* sign : {"quota", "guest", "account", "log in", "login", "sign in", "daily"}) {
      refusal = refusal || lower.find(sign) != std::string::npos;
    }
  }
  if (!refusal) return std::nullopt;
  std::string said =
      "the service answered " + std::to_string(answer.status) + " " + quote_for_message(words, 200);
  if (const std::string id = answer.header("x-request-id"); !id.empty()) {
    said += ", request id " + quote_for_message(id, 80);
  }
  return "the service refused " + what + " to a guest (" + said +
         "); it limits what guests may read a day, and an account lifts the limit: create a "
         "personal API client on https://mangadex.org/settings (API Clients), put its id and "
         "secret with your username and password in an [account] section of the option file (see "
         "the README), and run again; what was saved is kept";
}

bool client::token_refused(std::uint64_t serial) {
  if (account_ == nullptr || serial == 0) return false;
  // Calls that went out together carried the same token: one 401 costs the refresh, the others
  // go again with what it brings.
  if (account_->outdated(serial)) return true;
  if (token_refused_before_) return false;
  token_refused_before_ = true;
  account_->refused(serial);
  return true;
}

std::string failure_message(const std::string& what, const http::response& answer,
                            const http::decision& decision, int failed_before) {
  if (decision.wait > http::longest_server_wait) {
    return http::long_wait_message(decision.wait, what) + " (" + describe_failure(answer) + "); " +
           decision.advice;
  }
  return "cannot get " + what + ": " + describe_failure(answer) +
         (failed_before > 0 ? " (after " + std::to_string(failed_before + 1) + " attempts)" : "") +
         (decision.advice.empty() ? "" : "; " + decision.advice);
}

http::request client::api_request(const std::string& url, const std::string& post_body,
                                  http::transfer_kind kind) {
  http::request request;
  request.kind = kind;
  request.url = url;
  request.post_body = post_body;
  request.max_body = max_json_body;
  return request;
}

void client::call(const std::string& url, const std::string& what, const reader& read,
                  const std::string& post_body, http::transfer_kind kind) {
  call_from(nullptr, url, what, read, post_body, kind);
}

void client::call_from(http::early_transfer* first, const std::string& url, const std::string& what,
                       const reader& read, const std::string& post_body, http::transfer_kind kind) {
  // A retry's pause is a wait of the loop's, so a person is told of it as of any other.
  http::clock::time_point not_before{};
  std::string why_later;
  bool as_sent = false;
  for (int attempt = 0;; ++attempt) {
    http::memory_sink fresh{max_json_body};
    http::memory_sink* sink = &fresh;
    http::response answer;
    if (attempt == 0 && first != nullptr) {
      answer = std::move(first->wait());
      sink = &first->body();
    } else {
      http::request request = api_request(url, post_body, kind);
      request.sink = &fresh;
      request.why_later = std::move(why_later);
      request.as_sent = as_sent;
      answer = engine_.perform(std::move(request), not_before);
    }
    http::memory_sink& body = *sink;
    if (body.too_large()) {
      throw error(error_category::network, "the answer for " + what + " is larger than " +
                                               std::to_string(max_json_body / (1024 * 1024)) +
                                               " MiB; refusing it");
    }
    if (answer.transport_ok() && answer.status == 401 && token_refused(answer.token_serial)) {
      continue;
    }
    if (guest()) {
      if (auto refused = guest_refusal(answer, body.body(), what)) {
        throw error(error_category::network, *refused);
      }
    }
    auto verdict = http::body_verdict::not_checked;
    std::string nonsense;
    if (answer.succeeded()) {
      token_refused_before_ = false;
      try {
        read(body.body());
        verdict = http::body_verdict::good;
      } catch (const shape_error& bad) {
        verdict = http::body_verdict::damaged;
        nonsense = bad.what();
      }
    }
    const auto decision = http::decide(answer, kind, verdict, attempt, settings_.retries);
    as_sent = decision.as_sent;
    if (decision.hold_api) {
      engine_.hold_api_until(http::clock::now() + decision.wait, decision.why);
    }
    switch (decision.what) {
      case http::action::accept:
        return;
      case http::action::retry:
      case http::action::retry_elsewhere:
        // A hold paces the next call by itself; anything else waits its backoff.
        if (!decision.hold_api) {
          not_before = http::clock::now() + decision.wait;
          why_later = decision.why;
        }
        continue;
      case http::action::give_up:
      case http::action::stop_run:
        break;
    }
    if (verdict == http::body_verdict::damaged) {
      throw error(error_category::network,
                  "the service's answer for " + what + " makes no sense: " + nonsense +
                      (attempt > 0 ? " (after " + std::to_string(attempt + 1) + " attempts)" : "") +
                      web_page_advice(answer));
    }
    if (answer.transport_ok() && answer.status == 404) {
      throw not_found(error_category::identifier,
                      "the service has no " + what + " (" + describe_failure(answer) + ")");
    }
    throw error(error_category::network, failure_message(what, answer, decision, attempt));
  }
}

std::string client::map_legacy_id(std::int64_t legacy_id) {
  const std::string body = "{\"type\":\"manga\",\"ids\":[" + std::to_string(legacy_id) + "]}";
  const std::string what = "old numeric id " + std::to_string(legacy_id);
  std::optional<std::string> found;
  call(
      settings_.api_url + "/legacy/mapping", what,
      [&](const std::string& answer) {
        for (const auto& [legacy, uuid] : parse_legacy_mapping(answer)) {
          if (legacy == legacy_id) found = uuid;
        }
      },
      body);
  if (found) return *found;
  throw error(error_category::identifier, "no manga has the old numeric id " +
                                              std::to_string(legacy_id) +
                                              "; paste the title's link from the site instead");
}

manga client::fetch_manga(const std::string& manga_id) {
  const std::string what = "manga " + manga_id;
  const std::string url = settings_.api_url + "/manga/" + manga_id +
                          "?includes[]=author&includes[]=artist&includes[]=cover_art";
  manga result;
  try {
    call(url, what, [&](const std::string& answer) {
      result = parse_manga(answer, settings_.languages);
      if (result.id != manga_id) {
        throw shape_error("it describes another manga (" + result.id + ")");
      }
    });
  } catch (const not_found&) {
    throw error(error_category::identifier,
                "no manga has the id " + manga_id + "; check the link or identifier");
  }
  return result;
}

std::string client::feed_url(const std::string& manga_id, const std::vector<std::string>& languages,
                             std::int64_t offset) const {
  const std::int64_t limit = feed_limit(offset);
  std::string url = settings_.api_url + "/manga/" + manga_id +
                    "/feed?limit=" + std::to_string(limit) + "&offset=" + std::to_string(offset) +
                    "&order[volume]=asc&order[chapter]=asc&includes[]=scanlation_group";
  for (const auto& language : languages) url += "&translatedLanguage[]=" + url_encode(language);
  for (const char* rating : content_ratings) url += std::string{"&contentRating[]="} + rating;
  return url;
}

std::pair<manga, std::vector<chapter>> client::fetch_manga_and_feed(
    const std::string& manga_id, const std::vector<std::string>& languages, int& left_out,
    const manga_and_first_page_hook& first_page) {
  // Neither needs the other's answer: the plan waits one round trip less.
  http::early_transfer first_feed_page{engine_, api_request(feed_url(manga_id, languages, 0))};
  manga found = fetch_manga(manga_id);
  first_page_hook told;
  if (first_page) told = [&](const std::vector<chapter>& chapters) { first_page(found, chapters); };
  auto feed = fetch_feed(manga_id, languages, left_out, &first_feed_page, told);
  return {std::move(found), std::move(feed)};
}

std::vector<chapter> client::fetch_feed_once(const std::string& manga_id,
                                             const std::vector<std::string>& languages,
                                             bool& overflow, http::early_transfer* first,
                                             const first_page_hook& first_page) {
  std::vector<chapter> chapters;
  std::set<std::string> seen;
  overflow = false;
  for (std::int64_t offset = 0;;) {
    const std::int64_t limit = feed_limit(offset);
    if (limit <= 0) {
      overflow = true;
      break;
    }
    const std::string what =
        "the chapter list of manga " + manga_id + " (from " + std::to_string(offset) + ")";
    feed_page page;
    call_from(offset == 0 ? first : nullptr, feed_url(manga_id, languages, offset), what,
              [&](const std::string& answer) {
                page = parse_feed(answer);
                // A page from elsewhere in the list would leave a gap nobody sees.
                if (page.offset != offset) {
                  throw shape_error("it starts at " + std::to_string(page.offset) + ", not at " +
                                    std::to_string(offset) + " as asked");
                }
              });
    const std::size_t received = page.chapters.size();
    // The list can change while we read it; a chapter seen twice counts once.
    for (auto& c : page.chapters) {
      if (seen.insert(c.id).second) chapters.push_back(std::move(c));
    }
    if (received == 0) break;
    // Step by what the service says it gave: it may give fewer than asked for.
    const std::int64_t step = page.limit > 0 ? std::min<std::int64_t>(page.limit, limit)
                                             : static_cast<std::int64_t>(received);
    offset += step;
    // A full page that already reaches past the total it states shows the total is stale: the
    // next page is asked for all the same.
    const bool stale_total = static_cast<std::int64_t>(received) >= step && offset > page.total;
    if (offset >= page.total && !stale_total) break;
    if (offset == step && first_page) {
      share_group_names(chapters);
      first_page(chapters);
    }
  }
  return chapters;
}

std::vector<chapter> client::fetch_feed(const std::string& manga_id,
                                        const std::vector<std::string>& languages, int& left_out,
                                        http::early_transfer* first,
                                        const first_page_hook& first_page) {
  left_out = 0;
  bool overflow = false;
  auto chapters = fetch_feed_once(manga_id, languages, overflow, first, first_page);
  if (!overflow) {
    share_group_names(chapters);
    return chapters;
  }
  // Past the window: one language at a time reaches further.
  chapters.clear();
  for (const auto& language : languages) {
    auto some = fetch_feed_once(manga_id, {language}, overflow, nullptr, {});
    if (overflow) ++left_out;
    chapters.insert(chapters.end(), std::make_move_iterator(some.begin()),
                    std::make_move_iterator(some.end()));
  }
  share_group_names(chapters);
  return chapters;
}

std::string client::at_home_url(const std::string& chapter_id, bool force_port_443) const {
  return settings_.api_url + "/at-home/server/" + chapter_id +
         (force_port_443 ? "?forcePort443=true" : "");
}

}  // namespace comicfetch::service
