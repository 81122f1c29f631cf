// The fake service's internals, shared by its source files and by nothing else: the server's
// state (server::impl), what a request is for (target), the normal answer (reply), the fault
// table, the rate limiter, the page cache and the small text helpers more than one file needs.
//   server.cpp          startup, stop, the thread pool, the public accessors
//   connection.cpp      one connection: its stream, keep-alive, what a fault does to the socket
//   request_log.cpp     the request log and request_record
//   routing.cpp         what a request is for, and the order fault, limit, answer
//   reply.cpp           JSON answers, error envelopes, handing a reply to httplib
//   limits.cpp          the rate limiter and its X-RateLimit-* headers
//   catalogue_json.cpp  manga, feed, at-home and legacy-mapping answers
//   image_node.cpp      at-home tokens, page and cover answers
//   page_cache.cpp      the LRU cache of generated images
//   faults.cpp          the fault engine and the ready-made faults
//   tls.cpp             the TLS context and handshake, and test certificates
//   text.cpp            case, query strings, random ids
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fake_service.hpp"

namespace fake_service {

using json = nlohmann::json;
using steady = std::chrono::steady_clock;

// ------------------------------------------------------------------------- text (text.cpp)
bool iequals(std::string_view a, std::string_view b);
std::string lower(std::string_view s);
bool is_hex(char c);
std::string percent_decode(std::string_view s);

using query_list = std::vector<std::pair<std::string, std::string>>;
query_list parse_query(std::string_view q);

std::string random_hex(std::size_t digits);
std::string random_uuid();

// ------------------------------------------------------------------------- connections
// What a fault decided about the connection the current request came on.
struct connection {
  int sock = -1;
  SSL* ssl = nullptr;
  enum class after_t { none, reset, close, hang, garbled } after = after_t::none;
  bool drop_output = false;
  std::string garbled_bytes;  // after_t::garbled: sent raw once the request is read
};

// The connection the calling worker thread is serving (connection.cpp), null outside a request.
extern thread_local connection* current_connection;

// ------------------------------------------------------------------------- TLS (tls.cpp)
// A server context for the PEM files in `options`; throws when they cannot be loaded.
SSL_CTX* make_server_tls_context(const settings& options);
// The server side of the handshake on `sock`; false when it fails, times out or the server stops.
bool tls_accept(SSL* ssl, int sock, const std::atomic<bool>& stopping);

// ------------------------------------------------------------------------- rate limits
struct window_limiter {
  int limit = 0;
  std::chrono::milliseconds window{1000};
  std::deque<steady::time_point> hits;

  void prune(steady::time_point now);
  // When the next request may come, if not now.
  std::optional<steady::time_point> blocked_until(steady::time_point now);
  int remaining() const;
  steady::time_point window_end(steady::time_point now) const;
};

// ------------------------------------------------------------------------- page cache
class byte_cache {
 public:
  explicit byte_cache(std::size_t capacity) : capacity_(capacity) {}
  std::shared_ptr<const std::string> get(const std::string& key);
  void put(const std::string& key, std::shared_ptr<const std::string> value);
  // The cached bytes for `key`, made with `make` and kept on a miss; second: whether it was a hit.
  std::pair<std::shared_ptr<const std::string>, bool> get_or_make(
      const std::string& key, const std::function<std::string()>& make);

 private:
  // malloc_trim after this much has been evicted: often enough to keep the resident size near
  // what is live, rarely enough that its cost does not show.
  static constexpr std::size_t trim_every = 256u << 20;
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::size_t evicted_since_trim_ = 0;
  std::mutex mutex_;
  std::list<std::pair<std::string, std::shared_ptr<const std::string>>> lru_;
  std::unordered_map<std::string, decltype(lru_)::iterator> map_;
};

// ------------------------------------------------------------------------- requests and replies
// What a request is for, once the path is understood.
struct target {
  route kind = route::other;
  std::string id;  // manga id (manga, feed, cover), chapter id (at_home)
  bool has_token = false;
  std::string token;
  quality q = quality::data;
  std::string hash;
  std::string file;
  std::optional<chapter_ref> chapter;  // at_home, page
  std::optional<std::size_t> page;     // page
  const manga* title = nullptr;        // cover
  std::string account;                 // whose valid access token came with it
  bool token_refused = false;          // a Bearer token that is unknown or ended
};

// The normal answer to a request, before any fault bends it.
struct reply {
  int status = 200;
  std::string content_type = "application/json";
  header_list headers;
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
  bool stream = false;  // send through a content provider (images)
  std::string note;
};

// reply.cpp
std::string error_body(int status, std::string_view title, std::string_view detail);
reply json_reply(int status, const json& j);
reply error_reply(int status, std::string_view title, std::string_view detail);
reply bad_request(std::string_view detail);
std::string gzip(const std::string& body);  // a gzip member, as Content-Encoding: gzip carries

// ------------------------------------------------------------------------- faults
struct fault_entry {
  std::size_t id = 0;
  fault f;
  int seen = 0;
  int fired = 0;
};

std::string_view to_string(fault_action a);

// ------------------------------------------------------------------------- the server
struct server::impl {
  class http_server;

  impl(catalogue content, settings opts);

  settings options;
  store data;
  byte_cache cache;

  std::unique_ptr<http_server> http;
  SSL_CTX* ssl_ctx = nullptr;
  std::thread listener;
  std::atomic<bool> listener_done{false};
  std::atomic<bool> started{false};
  std::atomic<bool> stopping{false};
  int bound_port = 0;
  std::mutex stop_mutex;
  std::condition_variable stop_cv;

  mutable std::mutex log_mutex;
  mutable std::condition_variable log_cv;
  std::vector<request_record> records;
  std::size_t next_seq = 1;

  mutable std::mutex fault_mutex;
  std::vector<fault_entry> fault_table;
  std::map<std::size_t, int> fired_counts;
  std::size_t next_fault_id = 1;
  std::atomic<std::uint64_t> corrupt_counter{0};

  std::mutex limit_mutex;
  window_limiter api;
  window_limiter at_home;

  mutable std::mutex token_mutex;
  // The catalogue changes while serving only through change_cover: answers are built under a
  // shared hold, the change under a sole one (a request of a run that has ended may still be
  // answered when the test changes the cover).
  mutable std::shared_mutex content_lock;
  std::map<std::string, steady::time_point> tokens;

  // accounts.cpp: tokens of the token endpoint, each with its account and end.
  struct account_token {
    std::string username;
    steady::time_point until;
  };
  mutable std::mutex account_mutex;
  std::map<std::string, account_token> access_tokens;
  std::map<std::string, account_token> refresh_tokens;
  std::size_t leaks = 0;
  int guest_at_home_calls = 0;

  // server.cpp
  // Sleeps `d` unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds d);
  void wait_until_stopped();
  std::string url() const;

  // connection.cpp
  bool serve_connection(int sock);

  // routing.cpp
  void handle(const httplib::Request& req, httplib::Response& res);
  target classify(const httplib::Request& req) const;
  reply normal_reply(const target& t, const httplib::Request& req, const std::string& query,
                     std::int64_t total_delta = 0);
  // The answer a fault bends: the token endpoint's own (its grant logged) or normal_reply's.
  reply real_reply(const target& t, const httplib::Request& req, const std::string& query,
                   request_record& rec, std::int64_t total_delta = 0);
  reply report_reply(const std::string& body);

  // reply.cpp
  // `req`: what it accepts (a gzip-compressed body, say).
  void deliver(const reply& r, const httplib::Request& req, httplib::Response& res);

  // faults.cpp
  std::optional<fault_entry> match_fault(const target& t, const std::string& path);
  void apply_fault(const fault_entry& e, const target& t, const httplib::Request& req,
                   const std::string& query, request_record& rec, httplib::Response& res);

  // limits.cpp
  std::optional<reply> rate_check(route kind);
  std::string rl_header(std::string name) const;
  // X-RateLimit-Limit, -Remaining and -Retry-After (a UNIX timestamp, rounded up).
  void add_rate_limit_headers(header_list& headers, int limit, int remaining,
                              steady::time_point retry_after) const;

  // catalogue_json.cpp
  reply manga_reply(const target& t, const query_list& q);
  reply feed_reply(const target& t, const query_list& q, std::int64_t total_delta);
  reply at_home_reply(const target& t, const query_list& q);
  reply legacy_reply(const std::string& body);
  json manga_attributes(const manga& m) const;
  json manga_entity(const manga& m, const std::set<std::string>& includes) const;
  json chapter_entity(const manga& m, const chapter& c,
                      const std::set<std::string>& includes) const;

  // accounts.cpp
  reply auth_reply(const httplib::Request& req, request_record& rec);
  // Who the request's Bearer token belongs to, into `t`; counts a leak on a route not the API's.
  void check_bearer(const httplib::Request& req, target& t, request_record& rec);
  // A guest past its daily at-home answers: the refusal.
  std::optional<reply> guest_refusal(const target& t);

  // image_node.cpp
  reply page_reply(const target& t);
  reply cover_reply(const target& t);
  std::string issue_token(bool permanent);
  std::string base_url_for(const std::string& token, bool port_443 = false) const;
};

class server::impl::http_server : public httplib::Server {
 public:
  explicit http_server(server::impl& owner) : owner_(owner) {}
  socket_t listening_socket() const { return svr_sock_; }
  bool run_request(httplib::Stream& strm, bool close_connection, bool& connection_closed,
                   SSL* ssl) {
    return process_request(strm, close_connection, connection_closed, [ssl](httplib::Request& req) {
      if (ssl) req.ssl = ssl;
    });
  }

 private:
  bool process_and_close_socket(socket_t sock) override { return owner_.serve_connection(sock); }
  server::impl& owner_;
};

}  // namespace fake_service
