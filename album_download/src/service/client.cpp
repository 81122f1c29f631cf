#include "service/client.hpp"

#include <curl/curl.h>

#include <random>
#include <set>
#include <thread>

#include "album_id.hpp"
#include "service/json.hpp"

namespace comicfetch::service {
namespace {

constexpr auto first_backoff = std::chrono::milliseconds(500);
constexpr auto last_backoff = std::chrono::seconds(30);
constexpr const char* content_ratings[] = {"safe", "suggestive", "erotica", "pornographic"};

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

std::int64_t parse_integer(const std::string& text) {
  try {
    std::size_t used = 0;
    const long long value = std::stoll(text, &used);
    return used == text.size() ? value : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace

std::chrono::milliseconds backoff(int attempt) {
  static thread_local std::mt19937 random{std::random_device{}()};
  auto wait = first_backoff * (1LL << std::min(attempt, 10));
  wait = std::min<std::chrono::milliseconds>(wait, last_backoff);
  // Full jitter on the upper half keeps many clients (or many pages) from retrying in step.
  std::uniform_int_distribution<long long> spread(wait.count() / 2, wait.count());
  return std::chrono::milliseconds(spread(random));
}

std::optional<std::chrono::milliseconds> server_wait(const http::response& answer) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  // Any number a server sends is cut to ten years before the arithmetic, which would overflow on
  // a far date; a wait that long is refused all the same.
  constexpr std::int64_t longest_seconds = 10LL * 365 * 24 * 3600;
  const std::int64_t now_seconds = duration_cast<seconds>(now.time_since_epoch()).count();
  const auto until = [&](std::int64_t unix_time) {
    const seconds capped{std::min(unix_time, now_seconds + longest_seconds)};
    return duration_cast<milliseconds>(system_clock::time_point{capped} - now);
  };
  if (const std::string when = answer.header("x-ratelimit-retry-after"); !when.empty()) {
    if (const std::int64_t at = parse_integer(when); at > 0) return until(at);
  }
  if (const std::string after = answer.header("retry-after"); !after.empty()) {
    if (const std::int64_t delay = parse_integer(after); delay >= 0) {
      return duration_cast<milliseconds>(seconds{std::min(delay, longest_seconds)});
    }
    if (const time_t at = curl_getdate(after.c_str(), nullptr); at > 0) return until(at);
  }
  return std::nullopt;
}

std::string describe_failure(const http::response& answer) {
  std::string text;
  if (!answer.transport_ok()) {
    text = answer.curl_error;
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

client::client(http::engine& engine, const option& settings)
    : engine_(engine), settings_(settings) {}

std::string client::call(const std::string& url, const std::string& what,
                         const std::string& post_body, http::transfer_kind kind) {
  for (int attempt = 0;; ++attempt) {
    http::memory_sink body{max_json_body};
    http::request request;
    request.kind = kind;
    request.url = url;
    request.post_body = post_body;
    request.max_body = max_json_body;
    request.sink = &body;
    http::response answer = engine_.perform(std::move(request));
    if (answer.transport_ok() && answer.status >= 200 && answer.status < 300) {
      return std::move(body.body());
    }
    if (body.too_large()) {
      throw error(error_category::network, "the answer for " + what + " is larger than " +
                                               std::to_string(max_json_body / (1024 * 1024)) +
                                               " MiB; refusing it");
    }
    const bool limited = answer.transport_ok() && answer.status == 429;
    if (limited || (answer.transport_ok() && answer.status == 503)) {
      if (const auto wait = server_wait(answer)) {
        if (*wait > longest_server_wait) {
          throw error(
              error_category::network,
              "the service asks comicfetch to wait " +
                  std::to_string(std::chrono::duration_cast<std::chrono::minutes>(*wait).count()) +
                  " minutes before asking for " + what + " again (" + describe_failure(answer) +
                  "); try again later");
        }
        engine_.hold_api_until(http::clock::now() +
                               std::max<std::chrono::milliseconds>(*wait, std::chrono::seconds(1)));
      } else if (limited) {
        engine_.hold_api_until(http::clock::now() + backoff(attempt));
      }
    }
    if (answer.transport_ok() && answer.status == 404) {
      throw not_found(error_category::identifier,
                      "the service has no " + what + " (" + describe_failure(answer) + ")");
    }
    if (!http::is_transient(answer) || attempt >= settings_.retries) {
      const bool blocked = answer.transport_ok() && answer.status == 403;
      // A refused certificate already says what to do; trying again would not change it.
      const std::string advice =
          blocked ? "; the service refuses this address, wait before trying again"
          : http::is_certificate_failure(answer) ? ""
                                                 : "; check the connection and try again";
      throw error(error_category::network,
                  "cannot get " + what + ": " + describe_failure(answer) +
                      (attempt > 0 ? " (after " + std::to_string(attempt + 1) + " attempts)" : "") +
                      advice);
    }
    if (!limited) std::this_thread::sleep_for(backoff(attempt));
  }
}

std::string client::map_legacy_id(std::int64_t legacy_id) {
  const std::string body = "{\"type\":\"manga\",\"ids\":[" + std::to_string(legacy_id) + "]}";
  const std::string what = "old numeric id " + std::to_string(legacy_id);
  std::string answer = call(settings_.api_url + "/legacy/mapping", what, body);
  try {
    for (const auto& [legacy, uuid] : parse_legacy_mapping(answer)) {
      if (legacy == legacy_id) return uuid;
    }
  } catch (const shape_error& bad) {
    throw error(error_category::network,
                "the service's answer for " + what + " makes no sense: " + bad.what());
  }
  throw error(error_category::identifier, "no manga has the old numeric id " +
                                              std::to_string(legacy_id) +
                                              "; paste the title's link from the site instead");
}

manga client::fetch_manga(const std::string& manga_id) {
  const std::string what = "manga " + manga_id;
  const std::string url = settings_.api_url + "/manga/" + manga_id +
                          "?includes[]=author&includes[]=artist&includes[]=cover_art";
  std::string answer;
  try {
    answer = call(url, what);
  } catch (const not_found&) {
    throw error(error_category::identifier,
                "no manga has the id " + manga_id + "; check the link or identifier");
  }
  try {
    manga result = parse_manga(answer, settings_.languages);
    if (result.id != manga_id) throw shape_error("it describes another manga (" + result.id + ")");
    return result;
  } catch (const shape_error& bad) {
    throw error(error_category::network,
                "the service's answer for " + what + " makes no sense: " + bad.what());
  }
}

std::vector<chapter> client::fetch_feed_once(const std::string& manga_id,
                                             const std::vector<std::string>& languages,
                                             bool& overflow) {
  std::string query = "?limit=" + std::to_string(feed_page_size) +
                      "&order[volume]=asc&order[chapter]=asc&includes[]=scanlation_group";
  for (const auto& language : languages) query += "&translatedLanguage[]=" + url_encode(language);
  for (const char* rating : content_ratings) query += std::string{"&contentRating[]="} + rating;
  std::vector<chapter> chapters;
  std::set<std::string> seen;
  overflow = false;
  for (std::int64_t offset = 0;;) {
    const std::string what =
        "the chapter list of manga " + manga_id + " (from " + std::to_string(offset) + ")";
    const std::string answer = call(settings_.api_url + "/manga/" + manga_id + "/feed" + query +
                                        "&offset=" + std::to_string(offset),
                                    what);
    feed_page page;
    try {
      page = parse_feed(answer);
    } catch (const shape_error& bad) {
      throw error(error_category::network,
                  "the service's answer for " + what + " makes no sense: " + bad.what());
    }
    // The list can change while we read it; a chapter seen twice counts once.
    for (auto& c : page.chapters) {
      if (seen.insert(c.id).second) chapters.push_back(std::move(c));
    }
    offset += feed_page_size;
    // A full page that already reaches past the total it states shows the total is stale: the
    // next page is asked for all the same.
    const bool stale_total =
        page.chapters.size() == static_cast<std::size_t>(feed_page_size) && offset > page.total;
    if (page.chapters.empty() || (offset >= page.total && !stale_total)) break;
    if (offset + feed_page_size > feed_window) {
      overflow = true;
      break;
    }
  }
  return chapters;
}

std::vector<chapter> client::fetch_feed(const std::string& manga_id,
                                        const std::vector<std::string>& languages, int& left_out) {
  left_out = 0;
  bool overflow = false;
  auto chapters = fetch_feed_once(manga_id, languages, overflow);
  if (!overflow) return chapters;
  // Past the window: one language at a time reaches further.
  chapters.clear();
  for (const auto& language : languages) {
    auto some = fetch_feed_once(manga_id, {language}, overflow);
    if (overflow) ++left_out;
    chapters.insert(chapters.end(), std::make_move_iterator(some.begin()),
                    std::make_move_iterator(some.end()));
  }
  return chapters;
}

std::string client::at_home_url(const std::string& chapter_id) const {
  return settings_.api_url + "/at-home/server/" + chapter_id;
}

}  // namespace comicfetch::service
