// The fake MangaDex: one HTTP(S) server on 127.0.0.1 serving the API, the at-home image node,
// covers, the report endpoint and legacy mapping for a generated catalogue, with the real
// service's envelopes, validation, rate limits and token expiry, a request log, and a table of
// scripted faults. See /work/shared/comic-service.md for the contract it reproduces.
//
//   fake_service::server srv(fake_service::make_catalogue("demo"));
//   srv.start();                                   // returns once listening (port 0 = any)
//   api_url = srv.url();                           // "http://127.0.0.1:PORT"
//   srv.add_fault(fake_service::faults::status(route::page, 503).times(2));
//   ... run the client ...
//   EXPECT_EQ(srv.rate_limited(), 0u);             // no 429 from the real limiter
//   srv.stop();                                    // also done by the destructor; never hangs
//
// Routes (all on the one port):
//   GET  /manga/{id}                      includes[]=author|artist|cover_art|manga|creator|tag
//   GET  /manga/{id}/feed                 limit, offset, translatedLanguage[], contentRating[],
//                                         order[volume|chapter|createdAt|updatedAt|publishAt|readableAt],
//                                         includes[]=scanlation_group|user|manga,
//                                         includeEmptyPages, includeFuturePublishAt,
//                                         includeExternalUrl, excludedGroups[],
//                                         excludedUploaders[], originalLanguage[],
//                                         excludedOriginalLanguage[], includeFutureUpdates,
//                                         createdAtSince, updatedAtSince, publishAtSince
//   GET  /at-home/server/{chapter_id}     forcePort443
//   GET  /node/{token}/data/{hash}/{file}, /node/{token}/data-saver/{hash}/{file}
//   GET  /data/{hash}/{file}, /data-saver/{hash}/{file}   (no token: like uploads.mangadex.org)
//   GET  /covers/{manga_id}/{fileName}
//   POST /report
//   POST /legacy/mapping
//   POST /realms/mangadex/protocol/openid-connect/token   (the token endpoint: any path ending in
//        /protocol/openid-connect/token) grant_type=password|refresh_token, as an HTML form
// Accounts: API routes (manga, feed, at-home, legacy) take `Authorization: Bearer <access token>`
// of a known account (an ended or unknown one: 401); every other route that receives one logs it
// as a token leak (token_leaks()). Guests may be refused at-home answers past a daily count
// (settings::guest_at_home_limit), as the service may do since its guest limits.
// A feed for an unknown manga is an empty collection (200); everything else unknown is a 404
// error envelope (JSON on API routes, a small HTML page on image routes). Every response
// carries X-Request-ID. Feed ordering: the order[...] keys apply in the order sent; null or
// non-numeric volumes and chapter numbers sort after numbers when ascending. Without
// includeEmptyPages/includeFuturePublishAt/includeExternalUrl, chapters whose publishAt is in
// the future are left out. at-home answers carry X-RateLimit-* headers (when limits are on).
// Image routes: an unknown token gives 403, an expired one `expired_token_status`; pages are
// generated on first use and kept in an LRU cache (X-Cache: HIT when served from it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogue.hpp"

namespace fake_service {

using namespace std::chrono_literals;

// What a request was for.
enum class route { any, manga, feed, at_home, page, cover, report, legacy, auth, other };
std::string_view to_string(route r);

using header_list = std::vector<std::pair<std::string, std::string>>;

struct settings {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port

  // Rate limits (sliding windows; only answered requests count). API routes are manga, feed,
  // at_home and legacy; at_home counts against both limits.
  bool rate_limit = true;
  int api_rate = 5;
  std::chrono::milliseconds api_window = 1000ms;
  int at_home_rate = 40;
  std::chrono::milliseconds at_home_window = 60000ms;
  bool lowercase_rate_limit_headers = false;  // send x-ratelimit-* instead of X-RateLimit-*

  // at-home
  std::chrono::milliseconds token_lifetime = 15min;
  int expired_token_status = 403;  // 410 for "older nodes"
  // "" -> "<url()>/node/<token>". Otherwise used as the baseUrl, with "{token}" replaced by the
  // token and "{port}" by this server's port (e.g. "http://127.0.0.1:8080" for nginx serving an
  // --export-pages folder, or "http://localhost:{port}/node/{token}" for a node on another host).
  std::string node_base_url;
  // The baseUrl for a call that asks forcePort443=true, as node_base_url ("": node_base_url's).
  std::string node_base_url_port_443;
  bool external_at_home_404 = false;  // external-only chapter: 404 instead of 200 with empty lists

  int feed_window = 10000;   // offset + limit above this: 400
  int feed_limit_cap = 500;  // a larger limit is served as this many, as the answer's limit says
  // Manga, feed and at-home answers escape every '/' as "\/", as the real service's do.
  bool real_shapes = false;

  // HTTPS when both are set (PEM files). See make_test_certificates.
  std::string tls_cert_file;
  std::string tls_key_file;

  // Generated pages kept (X-Cache: HIT when served from the cache).
  std::size_t page_cache_bytes = 32u << 20;
  std::size_t max_threads = 512;  // one thread per open connection, up to this
  std::chrono::seconds keep_alive_timeout = 5s;
  std::size_t keep_alive_max = 1000;  // requests per connection
  bool log_reports = false;           // also print each POST /report body to stderr

  // The token endpoint: these accounts log in with their client; tokens last this long.
  struct account {
    std::string username;
    std::string password;
    std::string client_id;
    std::string client_secret;
  };
  std::vector<account> accounts;
  std::chrono::milliseconds access_token_lifetime = 15min;
  std::chrono::milliseconds refresh_token_lifetime = 24h;
  // Guests get this many at-home answers, then a 403 error envelope that says why (nullopt: no
  // limit).
  std::optional<int> guest_at_home_limit;
};

// What a fault does.
enum class fault_action {
  // Answer `status` with `body`, `content_type`, `headers` (instead of the real answer).
  status,
  malformed_json,  // 200 application/json whose body is not JSON (or `body` if set)
  wrong_shape,     // 200 application/json: valid JSON of the wrong shape (`body`, or a default)
  html_200,        // 200 text/html page (`body`, or a default captive-portal page)
  short_body,      // real answer, Content-Length of the full body, `keep_bytes` sent, then close
  chunked_cut,     // real answer, chunked, `keep_bytes` sent, then close without the last chunk
  stall,           // real answer, `keep_bytes` sent, silence for `duration`, then the rest
                   // (`finish_after_stall`) or close
  delay,           // real answer after `duration`
  trickle,         // real answer, `keep_bytes` at a time with `duration` between them
  reset,           // no answer: the connection is reset (RST)
  close,           // no answer: the connection is closed (FIN)
  hang,            // no answer, connection held open until the server stops
  garbled,         // no answer but `body`'s bytes (a broken proxy or middlebox), then close
  corrupt,         // real answer with a few bytes changed (same length, same bytes each time)
  // Real answer with bytes changed differently on every fetch.
  corrupt_every_fetch,
  oversized,         // real answer padded to `size` bytes (spaces after JSON, zeros after images)
  feed_total_drift,  // feed answer whose `total` is off by `total_delta`
  // Real answer gzip-encoded (Content-Encoding: gzip) whether the client asked for it or not, as a
  // proxy or node that compresses everything does.
  gzip_unasked,
  gzip_claimed,  // real answer as it is, labelled Content-Encoding: gzip (a misconfigured server)
};

struct fault {
  // Matching
  route kind = route::any;
  std::string path_contains;              // substring of the path, "" = any
  std::string chapter_id;                 // at_home and page: only this chapter ("" = any)
  std::optional<std::size_t> page_index;  // page: only this page (0-based)
  std::optional<quality> page_quality;    // page: only this quality
  int skip = 0;                           // let the first `skip` matching requests through
  int count = 1;                          // then fire for this many; -1 = forever

  // Action
  fault_action action = fault_action::status;
  int status = 503;
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
  header_list headers;
  // status: when > 0, adds X-RateLimit-Limit/-Remaining and X-RateLimit-Retry-After = now + this
  // (UNIX timestamp, computed when the fault fires).
  std::chrono::seconds rate_limit_retry_after{0};
  std::optional<std::size_t> keep_bytes;  // short_body, chunked_cut, stall: default half the body
  std::chrono::milliseconds duration = 2000ms;  // stall, delay
  bool finish_after_stall = true;
  std::size_t size = 64u << 20;  // oversized: total bytes sent
  bool chunked = false;          // oversized: chunked instead of Content-Length
  std::int64_t total_delta = 7;  // feed_total_drift

  // Chainable setters for the matching part.
  fault& on_path(std::string s) {
    path_contains = std::move(s);
    return *this;
  }
  fault& on_chapter(std::string id) {
    chapter_id = std::move(id);
    return *this;
  }
  fault& on_page(std::size_t index) {
    page_index = index;
    return *this;
  }
  fault& after(int n) {
    skip = n;
    return *this;
  }
  fault& times(int n) {
    count = n;
    return *this;
  }
  fault& forever() {
    count = -1;
    return *this;
  }
  fault& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// Ready-made faults (adjust with the setters: .times(3), .after(1), .on_page(2), ...).
namespace faults {
fault status(route r, int status, std::string body = {},
             std::string content_type = "text/html; charset=utf-8");
fault service_unavailable(route r);  // 503 with an HTML proxy error page
fault ban_page(route r);             // 403 with an HTML ban page
fault error_envelope(route r, int status, std::string title, std::string detail);  // JSON error
// 429 with X-RateLimit-* headers (Retry-After as a UNIX timestamp `wait` from now); with
// `plain_retry_after` a `Retry-After: <seconds>` header is sent instead.
fault too_many_requests(route r, std::chrono::seconds wait = 1s, bool plain_retry_after = false);
fault malformed_json(route r);
fault wrong_shape(route r, std::string json_body = {});
fault html_200(route r);
fault short_body(route r, std::optional<std::size_t> keep_bytes = std::nullopt);
fault chunked_cut(route r, std::optional<std::size_t> keep_bytes = std::nullopt);
fault stall(route r, std::chrono::milliseconds duration,
            std::optional<std::size_t> keep_bytes = std::nullopt, bool finish = true);
fault delay(route r, std::chrono::milliseconds duration);
fault trickle(route r, std::size_t bytes, std::chrono::milliseconds every);
fault reset(route r);
fault close(route r);
fault hang(route r);
// `bytes` in place of an answer: a status line that makes no sense by default.
fault garbled(route r, std::string bytes = "HTTP/1.1 2OO OK\r\n\r\n");
fault corrupt(route r);
fault corrupt_every_fetch(route r);
fault oversized(route r, std::size_t bytes, bool chunked = false);
fault feed_total_drift(std::int64_t delta);
fault gzip_unasked(route r);
fault gzip_claimed(route r);
}  // namespace faults

// One request as the server saw it.
struct request_record {
  std::size_t seq = 0;
  std::string method;
  std::string path;   // decoded path
  std::string query;  // raw query string (after '?'), "" if none
  route kind = route::other;
  header_list headers;  // every request header as received
  int status = 0;       // 0: no answer (reset, close, hang)
  std::string body;     // request body (POST)
  std::string note;     // "rate-limited", "fault #N <action>", "token expired", ...
  // The account whose valid access token came with it ("" for none); the token endpoint: the
  // grant asked for ("password", "refresh_token").
  std::string account;
  std::string grant;
  std::chrono::steady_clock::time_point time;
  std::chrono::system_clock::time_point wall_time;

  bool has_header(std::string_view name) const;     // case-insensitive
  std::string header(std::string_view name) const;  // "" when absent
  // Values of a query parameter, percent-decoded, in order ("translatedLanguage[]" -> {"en"}).
  std::vector<std::string> query_values(std::string_view key) const;
};

// Files for TLS tests, made at test time: a CA and a server certificate for 127.0.0.1/localhost
// signed by it (RSA 2048, valid one day).
struct tls_files {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};
tls_files make_test_certificates(const std::filesystem::path& dir);

// What the server certificate of make_test_certificates(dir, options) says, for tests of refused
// certificates: another host name, a validity that has ended or not begun.
struct certificate_options {
  // subjectAltName entries, OpenSSL syntax.
  std::string alt_names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  std::string common_name = "127.0.0.1";
  std::chrono::seconds valid_from = -1h;  // relative to now
  std::chrono::seconds valid_until = 48h;
};
tls_files make_test_certificates(const std::filesystem::path& dir,
                                 const certificate_options& options);

class server {
 public:
  explicit server(catalogue content, settings options = {});
  ~server();  // stops
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Binds and starts serving; returns once the socket listens. Throws std::runtime_error when the
  // port cannot be bound or the TLS files cannot be loaded.
  void start();
  // Stops promptly: stalls, hangs and keep-alive connections end. Idempotent; never hangs.
  void stop();
  bool running() const;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:PORT" or "https://..."

  const store& content() const;
  const settings& options() const;

  // Faults: checked in the order added; a request is taken by the first fault that fires.
  // Safe to call while serving. Returns an id.
  std::size_t add_fault(fault f);
  void remove_fault(std::size_t id);
  void clear_faults();
  std::size_t fault_fired(std::size_t id) const;  // how many requests it has taken

  // Tokens: expire all at-home tokens issued so far (no need to sleep through a lifetime).
  void expire_tokens();
  // A token that never expires, for URL lists (benchmarks).
  std::string permanent_token();
  // The baseUrl at-home would hand out now with `token`.
  std::string base_url_for(const std::string& token, bool port_443 = false) const;

  // Accounts: every access token issued so far ends now (calls with one get 401), or every
  // refresh token is refused from now on.
  void expire_access_tokens();
  void revoke_refresh_tokens();
  // Requests of a route that is not the API's which carried an Authorization header.
  std::size_t token_leaks() const;

  // The manga shows the cover `file_name` from now on (its own image). Between runs only: nothing
  // may be asking the server meanwhile.
  void change_cover(const std::string& manga_id, const std::string& file_name);

  // Request log.
  std::vector<request_record> log() const;
  std::size_t count(route r) const;            // requests of that kind (route::any: all)
  std::size_t count_status(int status) const;  // answers with that status
  std::size_t rate_limited() const;            // 429s from the real limiter (not from faults)
  void clear_log();
  // Waits until `predicate(log())` holds or `timeout` passes; returns whether it held. The
  // predicate runs under the log's lock: it must not call back into the server.
  bool wait_for(const std::function<bool(const std::vector<request_record>&)>& predicate,
                std::chrono::milliseconds timeout) const;
  bool wait_for_count(route r, std::size_t n, std::chrono::milliseconds timeout) const;

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace fake_service
