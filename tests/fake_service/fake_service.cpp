#include "fake_service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace fake_service {

using json = nlohmann::json;
using steady = std::chrono::steady_clock;

std::string_view to_string(route r) {
  switch (r) {
    case route::any: return "any";
    case route::manga: return "manga";
    case route::feed: return "feed";
    case route::at_home: return "at_home";
    case route::page: return "page";
    case route::cover: return "cover";
    case route::report: return "report";
    case route::legacy: return "legacy";
    case route::other: return "other";
  }
  return "other";
}

namespace {

std::string_view to_string(fault_action a) {
  switch (a) {
    case fault_action::status: return "status";
    case fault_action::malformed_json: return "malformed_json";
    case fault_action::wrong_shape: return "wrong_shape";
    case fault_action::html_200: return "html_200";
    case fault_action::short_body: return "short_body";
    case fault_action::chunked_cut: return "chunked_cut";
    case fault_action::stall: return "stall";
    case fault_action::delay: return "delay";
    case fault_action::reset: return "reset";
    case fault_action::close: return "close";
    case fault_action::hang: return "hang";
    case fault_action::corrupt: return "corrupt";
    case fault_action::corrupt_every_fetch: return "corrupt_every_fetch";
    case fault_action::oversized: return "oversized";
    case fault_action::feed_total_drift: return "feed_total_drift";
  }
  return "?";
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!is_hex(s[i])) {
      return false;
    }
  }
  return true;
}

bool is_language(std::string_view s) {
  auto lowers = [](std::string_view p) {
    return std::all_of(p.begin(), p.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  };
  if (s.size() == 2) return lowers(s);
  return s.size() == 5 && s[2] == '-' && lowers(s.substr(0, 2)) && lowers(s.substr(3));
}

bool is_datetime(std::string_view s) {  // YYYY-MM-DDTHH:MM:SS
  static const char *shape = "dddd-dd-ddTdd:dd:dd";
  if (s.size() != 19) return false;
  for (std::size_t i = 0; i < 19; ++i) {
    if (shape[i] == 'd') {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    } else if (s[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

std::optional<long long> parse_int(std::string_view s) {
  long long v = 0;
  if (s.empty()) return std::nullopt;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

using query_list = std::vector<std::pair<std::string, std::string>>;

query_list parse_query(std::string_view q) {
  query_list out;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view part = q.substr(0, amp);
    if (!part.empty()) {
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(percent_decode(part), "");
      } else {
        out.emplace_back(percent_decode(part.substr(0, eq)), percent_decode(part.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    if (i >= path.size()) break;
    const auto j = path.find('/', i);
    out.emplace_back(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j;
  }
  return out;
}

std::string now_iso() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

std::string first19(const std::string &s) { return s.substr(0, 19); }

std::string random_hex(std::size_t digits) {
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(m);
  static const char *hex = "0123456789abcdef";
  std::string out;
  while (out.size() < digits) {
    std::uint64_t v = rng();
    for (int i = 0; i < 16 && out.size() < digits; ++i, v >>= 4) out.push_back(hex[v & 15]);
  }
  return out;
}

std::string random_uuid() {
  std::string h = random_hex(32);
  h[12] = '4';
  h[16] = "89ab"[h[16] % 4];
  return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' +
         h.substr(20);
}

std::int64_t unix_ceil(steady::time_point t) {
  const auto wall = std::chrono::system_clock::now() + (t - steady::now());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  return (ms + 999) / 1000;
}

std::string error_body(int status, std::string_view title, std::string_view detail) {
  json e = {{"id", random_uuid()}, {"status", status}, {"title", title}, {"detail", detail}, {"context", nullptr}};
  return json{{"result", "error"}, {"errors", json::array({e})}}.dump();
}

const char *const proxy_error_page =
    "<!DOCTYPE html>\n<html><head><title>503 Service Temporarily Unavailable</title></head>\n"
    "<body><center><h1>503 Service Temporarily Unavailable</h1></center><hr><center>nginx</center>\n"
    "</body></html>\n";
const char *const ban_page_html =
    "<!DOCTYPE html>\n<html><head><title>Access denied</title></head><body>\n"
    "<h1>Access denied</h1><p>Your IP address has been temporarily banned for making too many "
    "requests.</p>\n</body></html>\n";
const char *const portal_page =
    "<!DOCTYPE html>\n<html><head><title>Sign in to the network</title></head><body>\n"
    "<h1>Welcome!</h1><p>Please accept the terms of use to continue browsing.</p>\n"
    "<form method=\"post\" action=\"/login\"><button>Accept</button></form>\n</body></html>\n";

// ------------------------------------------------------------------------- connections
struct connection {
  int sock = -1;
  SSL *ssl = nullptr;
  enum class after_t { none, reset, close, hang } after = after_t::none;
  bool drop_output = false;
};

thread_local connection *current_connection = nullptr;

void block_sigpipe_in_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A pool that grows to one thread per open connection (up to a cap), so that stalls, hangs and
// idle keep-alive connections never starve other requests.
class growing_pool : public httplib::TaskQueue {
public:
  explicit growing_pool(std::size_t max_threads) : max_(std::max<std::size_t>(1, max_threads)) {}
  ~growing_pool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { work(); });
    } else {
      cv_.notify_one();
    }
  }

  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::unique_lock lock(mutex_);
      if (shut_) return;
      shut_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto &t : threads) t.join();
  }

private:
  void work() {
    block_sigpipe_in_this_thread();
    std::unique_lock lock(mutex_);
    for (;;) {
      while (jobs_.empty() && !shut_) {
        ++idle_;
        cv_.wait(lock);
        --idle_;
      }
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::size_t max_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool shut_ = false;
};

// A stream over a plain or TLS socket that gives up promptly when the server stops and that
// swallows output when a fault says "no answer".
class conn_stream : public httplib::Stream {
public:
  conn_stream(connection &c, const std::atomic<bool> &stopping, std::chrono::milliseconds read_timeout,
              std::chrono::milliseconds write_timeout)
      : c_(c), stopping_(stopping), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  // Bytes already read from the socket and not yet consumed (httplib reads headers byte by byte).
  bool has_buffered() const { return buf_pos_ < buf_len_ || (c_.ssl && SSL_pending(c_.ssl) > 0); }

  bool is_readable() const override { return has_buffered() || wait(POLLIN, read_timeout_); }
  bool is_writable() const override { return !c_.drop_output && wait(POLLOUT, write_timeout_); }

  ssize_t read(char *ptr, std::size_t size) override {
    if (buf_pos_ < buf_len_) {
      const std::size_t n = std::min(size, buf_len_ - buf_pos_);
      std::memcpy(ptr, buf_ + buf_pos_, n);
      buf_pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!is_readable()) return -1;
    if (size < sizeof buf_) {
      const ssize_t n = raw_read(buf_, sizeof buf_);
      if (n <= 0) return n;
      buf_len_ = static_cast<std::size_t>(n);
      buf_pos_ = 0;
      return read(ptr, size);
    }
    return raw_read(ptr, size);
  }

  ssize_t write(const char *ptr, std::size_t size) override {
    if (c_.drop_output || !wait(POLLOUT, write_timeout_)) return -1;
    if (c_.ssl) {
      const int n = SSL_write(c_.ssl, ptr, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      return n > 0 ? n : -1;
    }
    ssize_t n;
    do {
      n = ::send(c_.sock, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string &ip, int &port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string &ip, int &port) const override { address(false, ip, port); }
  socket_t socket() const override { return c_.sock; }

  // Waits for data up to `limit`; false when nothing came, the peer left or the server stops.
  bool wait(short events, std::chrono::milliseconds limit) const {
    const auto deadline = steady::now() + limit;
    for (;;) {
      if (stopping_) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
      if (left.count() <= 0) return false;
      pollfd p{c_.sock, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

private:
  ssize_t raw_read(char *ptr, std::size_t size) {
    if (c_.ssl) {
      const int n = SSL_read(c_.ssl, ptr, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      return n > 0 ? n : -1;
    }
    ssize_t n;
    do {
      n = ::recv(c_.sock, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void address(bool remote, std::string &ip, int &port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int r = remote ? ::getpeername(c_.sock, reinterpret_cast<sockaddr *>(&addr), &len)
                         : ::getsockname(c_.sock, reinterpret_cast<sockaddr *>(&addr), &len);
    if (r != 0) return;
    char buf[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      const auto *a = reinterpret_cast<const sockaddr_in *>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto *a = reinterpret_cast<const sockaddr_in6 *>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      port = ntohs(a->sin6_port);
    }
    ip = buf;
  }

  connection &c_;
  const std::atomic<bool> &stopping_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
  char buf_[8192];
  std::size_t buf_pos_ = 0;
  std::size_t buf_len_ = 0;
};

// ------------------------------------------------------------------------- rate limits
struct window_limiter {
  int limit = 0;
  std::chrono::milliseconds window{1000};
  std::deque<steady::time_point> hits;

  void prune(steady::time_point now) {
    while (!hits.empty() && hits.front() + window <= now) hits.pop_front();
  }
  // When the next request may come, if not now.
  std::optional<steady::time_point> blocked_until(steady::time_point now) {
    prune(now);
    if (static_cast<int>(hits.size()) >= limit) return hits.front() + window;
    return std::nullopt;
  }
  int remaining() const { return std::max(0, limit - static_cast<int>(hits.size())); }
  steady::time_point window_end(steady::time_point now) const {
    return hits.empty() ? now + window : hits.front() + window;
  }
};

// ------------------------------------------------------------------------- page cache
class byte_cache {
public:
  explicit byte_cache(std::size_t capacity) : capacity_(capacity) {}
  std::shared_ptr<const std::string> get(const std::string &key) {
    std::lock_guard lock(mutex_);
    const auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }
  void put(const std::string &key, std::shared_ptr<const std::string> value) {
    std::vector<std::shared_ptr<const std::string>> evicted;  // freed outside the lock
    bool trim = false;
    {
      std::lock_guard lock(mutex_);
      if (value->size() > capacity_ || map_.count(key)) return;
      lru_.emplace_front(key, value);
      map_[key] = lru_.begin();
      used_ += value->size();
      while (used_ > capacity_ && !lru_.empty()) {
        used_ -= lru_.back().second->size();
        evicted_since_trim_ += lru_.back().second->size();
        evicted.push_back(std::move(lru_.back().second));
        map_.erase(lru_.back().first);
        lru_.pop_back();
      }
      if (evicted_since_trim_ > trim_every) {
        evicted_since_trim_ = 0;
        trim = true;
      }
    }
    evicted.clear();
    // Page buffers are large and short-lived; without this, every thread's malloc arena keeps
    // its high-water mark and the resident size grows far past what is live.
    if (trim) ::malloc_trim(0);
  }

private:
  static constexpr std::size_t trim_every = 256u << 20;
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::size_t evicted_since_trim_ = 0;
  std::mutex mutex_;
  std::list<std::pair<std::string, std::shared_ptr<const std::string>>> lru_;
  std::unordered_map<std::string, decltype(lru_)::iterator> map_;
};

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
  const manga *title = nullptr;        // cover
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

reply json_reply(int status, const json &j) {
  reply r;
  r.status = status;
  r.body = std::make_shared<const std::string>(j.dump());
  return r;
}

reply error_reply(int status, std::string_view title, std::string_view detail) {
  reply r;
  r.status = status;
  r.body = std::make_shared<const std::string>(error_body(status, title, detail));
  return r;
}

reply bad_request(std::string_view detail) { return error_reply(400, "Bad Request", detail); }

struct fault_entry {
  std::size_t id = 0;
  fault f;
  int seen = 0;
  int fired = 0;
};

}  // namespace

// ------------------------------------------------------------------------- the server
struct server::impl {
  class http_server;

  impl(catalogue content, settings opts) : options(std::move(opts)), data(std::move(content)),
                                           cache(options.page_cache_bytes) {
    api.limit = options.api_rate;
    api.window = options.api_window;
    at_home.limit = options.at_home_rate;
    at_home.window = options.at_home_window;
  }

  settings options;
  store data;
  byte_cache cache;

  std::unique_ptr<http_server> http;
  SSL_CTX *ssl_ctx = nullptr;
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
  std::map<std::string, steady::time_point> tokens;

  // Sleeps `d` unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(stop_mutex);
    return !stop_cv.wait_for(lock, d, [this] { return stopping.load(); });
  }
  void wait_until_stopped() {
    std::unique_lock lock(stop_mutex);
    stop_cv.wait(lock, [this] { return stopping.load(); });
  }

  std::string url() const {
    return std::string(ssl_ctx ? "https" : "http") + "://" + options.host + ":" + std::to_string(bound_port);
  }

  std::string rl_header(std::string name) const {
    return options.lowercase_rate_limit_headers ? lower(name) : name;
  }

  // ---------------------------------------------------------------- connection handling
  bool serve_connection(int sock);
  void handle(const httplib::Request &req, httplib::Response &res);
  target classify(const httplib::Request &req) const;
  std::optional<fault_entry> match_fault(const target &t, const std::string &path);
  void apply_fault(const fault_entry &e, const target &t, const httplib::Request &req,
                   const std::string &query, request_record &rec, httplib::Response &res);
  reply normal_reply(const target &t, const httplib::Request &req, const std::string &query,
                     std::int64_t total_delta = 0);
  std::optional<reply> rate_check(route kind);
  void deliver(const reply &r, httplib::Response &res);

  // ---------------------------------------------------------------- routes
  reply manga_reply(const target &t, const query_list &q);
  reply feed_reply(const target &t, const query_list &q, std::int64_t total_delta);
  reply at_home_reply(const target &t, const query_list &q);
  reply page_reply(const target &t);
  reply cover_reply(const target &t);
  reply report_reply(const std::string &body);
  reply legacy_reply(const std::string &body);

  json manga_attributes(const manga &m) const;
  json manga_entity(const manga &m, const std::set<std::string> &includes) const;
  json chapter_entity(const manga &m, const chapter &c, const std::set<std::string> &includes) const;

  std::string issue_token(bool permanent) {
    std::string token = random_hex(32);
    std::lock_guard lock(token_mutex);
    tokens[token] = permanent ? steady::time_point::max() : steady::now() + options.token_lifetime;
    return token;
  }
  std::string base_url_for(const std::string &token) const {
    if (options.node_base_url.empty()) return url() + "/node/" + token;
    std::string b = options.node_base_url;
    const auto p = b.find("{token}");
    if (p != std::string::npos) b.replace(p, 7, token);
    return b;
  }
};

class server::impl::http_server : public httplib::Server {
public:
  explicit http_server(server::impl &owner) : owner_(owner) {}
  socket_t listening_socket() const { return svr_sock_; }
  bool run_request(httplib::Stream &strm, bool close_connection, bool &connection_closed, SSL *ssl) {
    return process_request(strm, close_connection, connection_closed, [ssl](httplib::Request &req) {
      if (ssl) req.ssl = ssl;
    });
  }

private:
  bool process_and_close_socket(socket_t sock) override { return owner_.serve_connection(sock); }
  server::impl &owner_;
};

namespace {

int alpn_select(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                unsigned int inlen, void *) {
  static const unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char *selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, http11, sizeof http11, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

bool tls_accept(SSL *ssl, int sock, const std::atomic<bool> &stopping) {
  const int flags = ::fcntl(sock, F_GETFL, 0);
  ::fcntl(sock, F_SETFL, flags | O_NONBLOCK);
  const auto deadline = steady::now() + std::chrono::seconds(10);
  bool ok = false;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_accept(ssl);
    if (r == 1) {
      ok = true;
      break;
    }
    const int e = SSL_get_error(ssl, r);
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) events = POLLIN;
    else if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    else break;
    if (stopping || steady::now() > deadline) break;
    pollfd p{sock, events, 0};
    ::poll(&p, 1, 50);
  }
  ::fcntl(sock, F_SETFL, flags);
  return ok;
}

}  // namespace

bool server::impl::serve_connection(int sock) {
  const int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  connection c;
  c.sock = sock;
  bool ret = false;
  if (ssl_ctx) {
    c.ssl = SSL_new(ssl_ctx);
    if (!c.ssl || SSL_set_fd(c.ssl, sock) != 1 || !tls_accept(c.ssl, sock, stopping)) {
      if (c.ssl) SSL_free(c.ssl);
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
      return false;
    }
  }
  {
    conn_stream strm(c, stopping, std::chrono::seconds(5), std::chrono::seconds(5));
    current_connection = &c;
    std::size_t count = std::max<std::size_t>(1, options.keep_alive_max);
    const auto keep_alive = std::chrono::duration_cast<std::chrono::milliseconds>(options.keep_alive_timeout);
    while (!stopping && count > 0) {
      if (!strm.has_buffered() && !strm.wait(POLLIN, keep_alive)) break;
      const bool close_connection = count == 1 || stopping;
      bool connection_closed = false;
      try {
        ret = http->run_request(strm, close_connection, connection_closed, c.ssl);
      } catch (...) {
        ret = false;
      }
      if (c.after != connection::after_t::none || !ret || connection_closed) break;
      --count;
    }
    current_connection = nullptr;
  }
  if (c.after == connection::after_t::hang) wait_until_stopped();
  if (c.after == connection::after_t::reset) {
    linger l{1, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    if (c.ssl) SSL_free(c.ssl);
    ::close(sock);
    return ret;
  }
  if (c.ssl) {
    if (c.after == connection::after_t::none) SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

// ------------------------------------------------------------------------- dispatch
target server::impl::classify(const httplib::Request &req) const {
  target t;
  const auto parts = split_path(req.path);
  const auto n = parts.size();
  if (n == 2 && parts[0] == "manga") {
    t.kind = route::manga;
    t.id = parts[1];
  } else if (n == 3 && parts[0] == "manga" && parts[2] == "feed") {
    t.kind = route::feed;
    t.id = parts[1];
  } else if (n == 3 && parts[0] == "at-home" && parts[1] == "server") {
    t.kind = route::at_home;
    t.id = parts[2];
    t.chapter = data.find_chapter(t.id);
  } else if ((n == 5 && parts[0] == "node" && (parts[2] == "data" || parts[2] == "data-saver")) ||
             (n == 3 && (parts[0] == "data" || parts[0] == "data-saver"))) {
    t.kind = route::page;
    const std::size_t k = n == 5 ? 2 : 0;
    if (n == 5) {
      t.has_token = true;
      t.token = parts[1];
    }
    t.q = parts[k] == "data" ? quality::data : quality::data_saver;
    t.hash = parts[k + 1];
    t.file = parts[k + 2];
    t.chapter = data.find_chapter_by_hash(t.hash);
    if (t.chapter) t.page = data.page_index(*t.chapter, t.q, t.file);
  } else if (n == 3 && parts[0] == "covers") {
    t.kind = route::cover;
    t.id = parts[1];
    t.file = parts[2];
    t.title = data.find_manga(t.id);
  } else if (n == 1 && parts[0] == "report") {
    t.kind = route::report;
  } else if (n == 2 && parts[0] == "legacy" && parts[1] == "mapping") {
    t.kind = route::legacy;
  }
  return t;
}

std::optional<fault_entry> server::impl::match_fault(const target &t, const std::string &path) {
  std::lock_guard lock(fault_mutex);
  for (auto &e : fault_table) {
    const fault &f = e.f;
    if (f.kind != route::any && f.kind != t.kind) continue;
    if (!f.path_contains.empty() && path.find(f.path_contains) == std::string::npos) continue;
    if (!f.chapter_id.empty() && (!t.chapter || !iequals(t.chapter->chap->id, f.chapter_id))) continue;
    if (f.page_index && (!t.page || *t.page != *f.page_index)) continue;
    if (f.page_quality && (t.kind != route::page || t.q != *f.page_quality)) continue;
    ++e.seen;
    if (e.seen <= f.skip) continue;
    if (f.count >= 0 && e.fired >= f.count) continue;
    ++e.fired;
    fired_counts[e.id] = e.fired;
    return e;
  }
  return std::nullopt;
}

std::optional<reply> server::impl::rate_check(route kind) {
  if (!options.rate_limit) return std::nullopt;
  if (kind != route::manga && kind != route::feed && kind != route::at_home && kind != route::legacy) {
    return std::nullopt;
  }
  std::lock_guard lock(limit_mutex);
  const auto now = steady::now();
  window_limiter *refused = nullptr;
  std::optional<steady::time_point> until;
  if (kind == route::at_home) {
    until = at_home.blocked_until(now);
    if (until) refused = &at_home;
  }
  if (!refused) {
    until = api.blocked_until(now);
    if (until) refused = &api;
  }
  if (refused) {
    reply r = error_reply(429, "Too Many Requests", "You have been rate limited");
    r.headers.emplace_back(rl_header("X-RateLimit-Limit"), std::to_string(refused->limit));
    r.headers.emplace_back(rl_header("X-RateLimit-Remaining"), "0");
    r.headers.emplace_back(rl_header("X-RateLimit-Retry-After"), std::to_string(unix_ceil(*until)));
    r.note = "rate-limited";
    return r;
  }
  api.hits.push_back(now);
  if (kind == route::at_home) at_home.hits.push_back(now);
  return std::nullopt;
}

void server::impl::deliver(const reply &r, httplib::Response &res) {
  res.status = r.status;
  for (const auto &[k, v] : r.headers) res.set_header(k, v);
  if (r.stream) {
    auto body = r.body;
    res.set_content_provider(body->size(), r.content_type,
                             [body](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                               const std::size_t n = std::min<std::size_t>(length, 256 * 1024);
                               return sink.write(body->data() + offset, n);
                             });
  } else {
    res.set_content(*r.body, r.content_type);
  }
}

reply server::impl::normal_reply(const target &t, const httplib::Request &req, const std::string &query,
                                 std::int64_t total_delta) {
  const auto q = parse_query(query);
  const bool get = req.method == "GET" || req.method == "HEAD";
  switch (t.kind) {
    case route::manga:
      return get ? manga_reply(t, q) : error_reply(405, "Method Not Allowed", "Method not allowed");
    case route::feed:
      return get ? feed_reply(t, q, total_delta) : error_reply(405, "Method Not Allowed", "Method not allowed");
    case route::at_home:
      return get ? at_home_reply(t, q) : error_reply(405, "Method Not Allowed", "Method not allowed");
    case route::page:
      return get ? page_reply(t) : error_reply(405, "Method Not Allowed", "Method not allowed");
    case route::cover:
      return get ? cover_reply(t) : error_reply(405, "Method Not Allowed", "Method not allowed");
    case route::report:
      return req.method == "POST" ? report_reply(req.body) : error_reply(405, "Method Not Allowed", "Method not allowed");
    case route::legacy:
      return req.method == "POST" ? legacy_reply(req.body) : error_reply(405, "Method Not Allowed", "Method not allowed");
    case route::any:
    case route::other:
      break;
  }
  return error_reply(404, "Not found", "The requested route does not exist");
}

void server::impl::handle(const httplib::Request &req, httplib::Response &res) {
  request_record rec;
  rec.time = steady::now();
  rec.wall_time = std::chrono::system_clock::now();
  rec.method = req.method;
  rec.path = req.path;
  const auto qpos = req.target.find('?');
  std::string query = qpos == std::string::npos ? std::string() : req.target.substr(qpos + 1);
  rec.query = query;
  for (const auto &[k, v] : req.headers) {
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    rec.headers.emplace_back(k, v);
  }
  rec.body = req.body;

  res.set_header("X-Request-ID", random_uuid());
  const target t = classify(req);
  rec.kind = t.kind;

  if (const auto e = match_fault(t, req.path)) {
    rec.note = "fault #" + std::to_string(e->id) + " " + std::string(to_string(e->f.action));
    try {
      apply_fault(*e, t, req, query, rec, res);
    } catch (const std::exception &ex) {
      deliver(error_reply(500, "Internal Server Error", ex.what()), res);
      rec.status = 500;
    }
  } else if (auto limited = rate_check(t.kind)) {
    deliver(*limited, res);
    rec.status = limited->status;
    rec.note = limited->note;
  } else {
    reply r;
    try {
      r = normal_reply(t, req, query);
    } catch (const std::exception &ex) {
      r = error_reply(500, "Internal Server Error", ex.what());
    }
    deliver(r, res);
    rec.status = r.status;
    rec.note = r.note;
  }
  if (t.kind == route::report && options.log_reports) std::cerr << "report: " << req.body << std::endl;

  std::lock_guard lock(log_mutex);
  rec.seq = next_seq++;
  records.push_back(std::move(rec));
  log_cv.notify_all();
}

void server::impl::apply_fault(const fault_entry &e, const target &t, const httplib::Request &req,
                               const std::string &query, request_record &rec, httplib::Response &res) {
  const fault &f = e.f;
  auto body_of = [](const std::string &s) { return std::make_shared<const std::string>(s); };
  switch (f.action) {
    case fault_action::status: {
      reply r;
      r.status = f.status;
      r.content_type = f.content_type;
      r.headers = f.headers;
      std::string body = f.body;
      if (body.empty()) {
        if (f.status == 503) body = proxy_error_page;
        else if (f.status == 403) body = ban_page_html;
        else body = "<!DOCTYPE html><html><body><h1>" + std::to_string(f.status) + "</h1></body></html>\n";
      }
      r.body = body_of(body);
      if (f.rate_limit_retry_after.count() > 0) {
        r.headers.emplace_back(rl_header("X-RateLimit-Limit"), std::to_string(options.api_rate));
        r.headers.emplace_back(rl_header("X-RateLimit-Remaining"), "0");
        r.headers.emplace_back(rl_header("X-RateLimit-Retry-After"),
                               std::to_string(unix_ceil(steady::now() + f.rate_limit_retry_after)));
      }
      deliver(r, res);
      rec.status = r.status;
      return;
    }
    case fault_action::malformed_json:
    case fault_action::wrong_shape:
    case fault_action::html_200: {
      reply r;
      r.status = 200;
      r.headers = f.headers;
      if (f.action == fault_action::html_200) {
        r.content_type = "text/html; charset=utf-8";
        r.body = body_of(f.body.empty() ? std::string(portal_page) : f.body);
      } else if (f.action == fault_action::malformed_json) {
        r.body = body_of(f.body.empty() ? std::string(R"({"result":"ok","response":"collection","data":[{"id":"12)")
                                        : f.body);
      } else {
        r.body = body_of(f.body.empty() ? std::string(R"({"result":"ok","response":"entity","data":"surprise",)"
                                                      R"("chapter":7,"baseUrl":42,"total":"many","limit":null})")
                                        : f.body);
      }
      deliver(r, res);
      rec.status = 200;
      return;
    }
    case fault_action::reset:
    case fault_action::close:
    case fault_action::hang: {
      if (current_connection) {
        current_connection->drop_output = true;
        current_connection->after = f.action == fault_action::reset   ? connection::after_t::reset
                                    : f.action == fault_action::close ? connection::after_t::close
                                                                      : connection::after_t::hang;
      }
      rec.status = 0;
      return;
    }
    case fault_action::delay: {
      if (!pause(f.duration)) {
        if (current_connection) {
          current_connection->drop_output = true;
          current_connection->after = connection::after_t::close;
        }
        rec.status = 0;
        return;
      }
      const reply r = normal_reply(t, req, query);
      deliver(r, res);
      rec.status = r.status;
      return;
    }
    default:
      break;
  }

  // The remaining faults bend the real answer.
  reply r = normal_reply(t, req, query, f.action == fault_action::feed_total_drift ? f.total_delta : 0);
  for (const auto &h : f.headers) r.headers.push_back(h);
  rec.status = r.status;
  const auto body = r.body;
  const std::size_t size = body->size();
  auto start = [&](const reply &rr) {
    res.status = rr.status;
    for (const auto &[k, v] : rr.headers) res.set_header(k, v);
  };
  switch (f.action) {
    case fault_action::short_body: {
      const std::size_t keep = std::min(f.keep_bytes.value_or(size / 2), size > 0 ? size - 1 : 0);
      start(r);
      res.set_content_provider(size, r.content_type,
                               [body, keep](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                                 if (offset >= keep) return false;
                                 const std::size_t n = std::min({length, keep - offset, std::size_t{65536}});
                                 return sink.write(body->data() + offset, n);
                               });
      return;
    }
    case fault_action::chunked_cut: {
      const std::size_t keep = std::min(f.keep_bytes.value_or(size / 2), size);
      start(r);
      res.set_chunked_content_provider(r.content_type, [body, keep](std::size_t offset, httplib::DataSink &sink) {
        if (offset >= keep) return false;
        const std::size_t n = std::min({keep - offset, std::size_t{16384}});
        return sink.write(body->data() + offset, n);
      });
      return;
    }
    case fault_action::stall: {
      const std::size_t keep = std::min(f.keep_bytes.value_or(size / 2), size > 0 ? size - 1 : 0);
      auto stalled = std::make_shared<std::atomic<bool>>(false);
      const auto duration = f.duration;
      const bool finish = f.finish_after_stall;
      start(r);
      res.set_content_provider(
          size, r.content_type,
          [this, body, keep, stalled, duration, finish](std::size_t offset, std::size_t length,
                                                        httplib::DataSink &sink) {
            if (offset >= keep && !stalled->exchange(true)) {
              if (!pause(duration) || !finish) return false;
            }
            std::size_t n = std::min(length, std::size_t{65536});
            if (offset < keep) n = std::min(n, keep - offset);
            return sink.write(body->data() + offset, n);
          });
      return;
    }
    case fault_action::corrupt:
    case fault_action::corrupt_every_fetch: {
      std::string bad = *body;
      const std::uint64_t k = f.action == fault_action::corrupt ? 0 : ++corrupt_counter;
      if (bad.size() > 64) {
        // Leave the first and last 32 bytes alone: signatures and end markers stay intact.
        const std::size_t span = bad.size() - 64;
        for (std::uint64_t i = 0; i < 4; ++i) {
          const std::size_t pos = 32 + static_cast<std::size_t>((span * (2 * i + 1) / 8 + k * 131) % span);
          bad[pos] = static_cast<char>(bad[pos] ^ static_cast<char>(0x5a + (k & 0x1f)));
        }
      } else if (!bad.empty()) {
        bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ static_cast<char>(0x5a + (k & 0x1f)));
      }
      r.body = std::make_shared<const std::string>(std::move(bad));
      deliver(r, res);
      return;
    }
    case fault_action::oversized: {
      const std::size_t total = std::max(f.size, size);
      const char pad = r.content_type.find("json") != std::string::npos ? ' ' : '\0';
      start(r);
      auto provide = [body, total, pad](std::size_t offset, httplib::DataSink &sink) {
        static const std::string zeros(65536, '\0');
        static const std::string spaces(65536, ' ');
        if (offset >= total) {
          sink.done();
          return true;
        }
        if (offset < body->size()) {
          return sink.write(body->data() + offset, std::min<std::size_t>(body->size() - offset, 65536));
        }
        const std::string &p = pad == ' ' ? spaces : zeros;
        return sink.write(p.data(), std::min<std::size_t>(total - offset, p.size()));
      };
      if (f.chunked) {
        res.set_chunked_content_provider(r.content_type, provide);
      } else {
        res.set_content_provider(total, r.content_type,
                                 [provide](std::size_t offset, std::size_t, httplib::DataSink &sink) {
                                   return provide(offset, sink);
                                 });
      }
      return;
    }
    case fault_action::feed_total_drift:
    default:
      deliver(r, res);
      return;
  }
}

// ------------------------------------------------------------------------- JSON builders
json server::impl::manga_attributes(const manga &m) const {
  json a;
  a["title"] = json::object();
  for (const auto &[k, v] : m.title) a["title"][k] = v;
  a["altTitles"] = json::array();
  for (const auto &[k, v] : m.alt_titles) a["altTitles"].push_back(json{{k, v}});
  if (m.description.empty()) {
    a["description"] = json::array();
  } else {
    a["description"] = json::object();
    for (const auto &[k, v] : m.description) a["description"][k] = v;
  }
  a["isLocked"] = false;
  a["links"] = m.legacy_id ? json{{"mu", std::to_string(*m.legacy_id)}} : json(nullptr);
  a["originalLanguage"] = m.original_language;
  a["lastVolume"] = "";
  a["lastChapter"] = "";
  a["publicationDemographic"] = m.demographic ? json(*m.demographic) : json(nullptr);
  a["status"] = m.status;
  a["year"] = m.year ? json(*m.year) : json(nullptr);
  a["contentRating"] = m.content_rating;
  a["tags"] = json::array();
  for (const auto &tg : m.tags) {
    a["tags"].push_back({{"id", tg.id},
                         {"type", "tag"},
                         {"attributes",
                          {{"name", {{"en", tg.name}}}, {"description", json::object()}, {"group", tg.group}, {"version", 1}}},
                         {"relationships", json::array()}});
  }
  a["state"] = "published";
  a["chapterNumbersResetOnNewVolume"] = false;
  a["createdAt"] = m.created_at;
  a["updatedAt"] = m.updated_at;
  a["version"] = m.version;
  json langs = json::array();
  if (m.available_languages) {
    for (const auto &l : *m.available_languages) langs.push_back(l ? json(*l) : json(nullptr));
  } else {
    std::set<std::string> seen;
    for (const auto &c : m.chapters) seen.insert(c.language);
    for (const auto &l : seen) langs.push_back(l);
  }
  a["availableTranslatedLanguages"] = langs;
  a["latestUploadedChapter"] = m.chapters.empty() ? json(nullptr) : json(m.chapters.back().id);
  return a;
}

json server::impl::manga_entity(const manga &m, const std::set<std::string> &includes) const {
  json rel = json::array();
  auto people = [&](const std::vector<person> &list, const char *type) {
    for (const auto &p : list) {
      json r = {{"id", p.id}, {"type", type}};
      if (includes.count(type)) {
        r["attributes"] = {{"name", p.name},        {"imageUrl", nullptr},      {"biography", json::object()},
                           {"twitter", nullptr},    {"pixiv", nullptr},         {"website", nullptr},
                           {"createdAt", m.created_at}, {"updatedAt", m.updated_at}, {"version", 1}};
      }
      rel.push_back(r);
    }
  };
  people(m.authors, "author");
  people(m.artists, "artist");
  if (!m.cover_file.empty()) {
    json r = {{"id", m.cover_id}, {"type", "cover_art"}};
    if (includes.count("cover_art")) {
      r["attributes"] = {{"description", ""},      {"volume", "1"},          {"fileName", m.cover_file},
                         {"locale", m.original_language}, {"createdAt", m.created_at}, {"updatedAt", m.updated_at},
                         {"version", 1}};
    }
    rel.push_back(r);
  }
  rel.push_back({{"id", make_uuid(data.seed(), "user:creator")}, {"type", "creator"}});
  return {{"id", m.id}, {"type", "manga"}, {"attributes", manga_attributes(m)}, {"relationships", rel}};
}

json server::impl::chapter_entity(const manga &m, const chapter &c, const std::set<std::string> &includes) const {
  json a;
  a["volume"] = c.volume ? json(*c.volume) : json(nullptr);
  a["chapter"] = c.number ? json(*c.number) : json(nullptr);
  a["title"] = c.title ? json(*c.title) : json(nullptr);
  a["translatedLanguage"] = c.language;
  a["externalUrl"] = c.external_url ? json(*c.external_url) : json(nullptr);
  if (!c.omit_unavailable_field) a["isUnavailable"] = c.unavailable;
  a["publishAt"] = c.publish_at;
  a["readableAt"] = c.readable_at;
  a["createdAt"] = c.created_at;
  a["updatedAt"] = c.updated_at;
  a["pages"] = c.pages;
  a["version"] = c.version;
  json rel = json::array();
  for (const auto &g : c.groups) {
    json r = {{"id", g.id}, {"type", "scanlation_group"}};
    if (includes.count("scanlation_group")) {
      r["attributes"] = {{"name", g.name},
                         {"altNames", json::array()},
                         {"locked", false},
                         {"website", nullptr},
                         {"ircServer", nullptr},
                         {"ircChannel", nullptr},
                         {"discord", nullptr},
                         {"contactEmail", nullptr},
                         {"description", nullptr},
                         {"twitter", nullptr},
                         {"mangaUpdates", nullptr},
                         {"focusedLanguages", json::array({c.language})},
                         {"official", false},
                         {"verified", false},
                         {"inactive", false},
                         {"publishDelay", nullptr},
                         {"exLicensed", false},
                         {"createdAt", m.created_at},
                         {"updatedAt", m.updated_at},
                         {"version", 1}};
    }
    rel.push_back(r);
  }
  json mr = {{"id", m.id}, {"type", "manga"}};
  if (includes.count("manga")) mr["attributes"] = manga_attributes(m);
  rel.push_back(mr);
  json ur = {{"id", c.uploader_id.empty() ? make_uuid(data.seed(), "user:uploader") : c.uploader_id}, {"type", "user"}};
  if (includes.count("user")) ur["attributes"] = {{"username", "uploader"}, {"roles", json::array({"ROLE_MEMBER"})}, {"version", 1}};
  rel.push_back(ur);
  return {{"id", c.id}, {"type", "chapter"}, {"attributes", a}, {"relationships", rel}};
}

// ------------------------------------------------------------------------- routes
reply server::impl::manga_reply(const target &t, const query_list &q) {
  if (!is_uuid(t.id)) return bad_request("Error validating /id: String does not match UUID format");
  std::set<std::string> includes;
  static const std::set<std::string> allowed = {"author", "artist", "cover_art", "manga", "creator", "tag"};
  for (const auto &[k, v] : q) {
    if (k != "includes[]") return bad_request("Error validating query: unknown parameter \"" + k + "\"");
    if (!allowed.count(v)) return bad_request("Error validating /includes/0: \"" + v + "\" is not a valid value");
    includes.insert(v);
  }
  const manga *m = data.find_manga(t.id);
  if (!m) return error_reply(404, "Not found", "Manga could not be found");
  return json_reply(200, {{"result", "ok"}, {"response", "entity"}, {"data", manga_entity(*m, includes)}});
}

namespace {

std::optional<double> number_of(const std::optional<std::string> &s) {
  if (!s || s->empty()) return std::nullopt;
  char *end = nullptr;
  const double v = std::strtod(s->c_str(), &end);
  if (end == s->c_str()) return std::nullopt;
  return v;
}

// Negative: a before b. Null or non-numeric values sort after numbers in ascending order.
int compare_numeric(const std::optional<std::string> &a, const std::optional<std::string> &b) {
  const auto x = number_of(a), y = number_of(b);
  if (x && y) return *x < *y ? -1 : (*x > *y ? 1 : 0);
  if (x) return -1;
  if (y) return 1;
  const std::string sa = a.value_or(""), sb = b.value_or("");
  if (a.has_value() != b.has_value()) return a.has_value() ? -1 : 1;
  return sa.compare(sb) < 0 ? -1 : (sa == sb ? 0 : 1);
}

}  // namespace

reply server::impl::feed_reply(const target &t, const query_list &q, std::int64_t total_delta) {
  if (!is_uuid(t.id)) return bad_request("Error validating /id: String does not match UUID format");
  long long limit = 100, offset = 0;
  std::set<std::string> languages, ratings, includes, original_languages, excluded_original, excluded_groups,
      excluded_uploaders;
  bool ratings_sent = false;
  std::vector<std::pair<std::string, bool>> order;  // key, ascending
  std::optional<bool> empty_pages, future_publish, external_url;
  std::string created_since, updated_since, publish_since;
  static const std::set<std::string> rating_values = {"safe", "suggestive", "erotica", "pornographic"};
  static const std::set<std::string> include_values = {"manga", "scanlation_group", "user"};
  static const std::set<std::string> order_keys = {"createdAt", "updatedAt", "publishAt", "readableAt", "volume", "chapter"};
  auto flag = [](const std::string &v) -> std::optional<bool> {
    if (v == "0") return false;
    if (v == "1") return true;
    return std::nullopt;
  };
  for (const auto &[k, v] : q) {
    if (k == "limit") {
      const auto n = parse_int(v);
      if (!n) return bad_request("Error validating /limit: must be an integer");
      if (*n < 1 || *n > 500) return bad_request("Error validating /limit: Integer value must be between 1 and 500");
      limit = *n;
    } else if (k == "offset") {
      const auto n = parse_int(v);
      if (!n) return bad_request("Error validating /offset: must be an integer");
      if (*n < 0) return bad_request("Error validating /offset: Integer value must be at least 0");
      offset = *n;
    } else if (k == "translatedLanguage[]" || k == "originalLanguage[]" || k == "excludedOriginalLanguage[]") {
      if (!is_language(v)) return bad_request("Error validating /" + k + ": \"" + v + "\" is not a language code");
      (k == "translatedLanguage[]" ? languages : k == "originalLanguage[]" ? original_languages : excluded_original)
          .insert(v);
    } else if (k == "contentRating[]") {
      if (!rating_values.count(v)) return bad_request("Error validating /contentRating/0: \"" + v + "\" is not a valid value");
      ratings.insert(v);
      ratings_sent = true;
    } else if (k == "includes[]") {
      if (!include_values.count(v)) return bad_request("Error validating /includes/0: \"" + v + "\" is not a valid value");
      includes.insert(v);
    } else if (k == "excludedGroups[]" || k == "excludedUploaders[]") {
      if (!is_uuid(v)) return bad_request("Error validating /" + k + ": String does not match UUID format");
      (k == "excludedGroups[]" ? excluded_groups : excluded_uploaders).insert(lower(v));
    } else if (k.rfind("order[", 0) == 0 && k.back() == ']') {
      const std::string key = k.substr(6, k.size() - 7);
      if (!order_keys.count(key)) return bad_request("Error validating query: unknown parameter \"" + k + "\"");
      if (v != "asc" && v != "desc") return bad_request("Error validating /order/" + key + ": must be asc or desc");
      order.erase(std::remove_if(order.begin(), order.end(), [&](const auto &o) { return o.first == key; }),
                  order.end());
      order.emplace_back(key, v == "asc");
    } else if (k == "includeEmptyPages" || k == "includeFuturePublishAt" || k == "includeExternalUrl" ||
               k == "includeFutureUpdates") {
      const auto b = flag(v);
      if (!b) return bad_request("Error validating /" + k + ": must be 0 or 1");
      if (k == "includeEmptyPages") empty_pages = b;
      else if (k == "includeFuturePublishAt") future_publish = b;
      else if (k == "includeExternalUrl") external_url = b;
    } else if (k == "createdAtSince" || k == "updatedAtSince" || k == "publishAtSince") {
      if (!is_datetime(v)) return bad_request("Error validating /" + k + ": must match YYYY-MM-DDTHH:MM:SS");
      (k == "createdAtSince" ? created_since : k == "updatedAtSince" ? updated_since : publish_since) = v;
    } else {
      return bad_request("Error validating query: unknown parameter \"" + k + "\"");
    }
  }
  if (offset + limit > options.feed_window) {
    return bad_request("Collection size limit exceeded: offset + limit must not be above " +
                       std::to_string(options.feed_window));
  }
  if (!ratings_sent) ratings = {"safe", "suggestive", "erotica"};
  limit = std::min<long long>(limit, options.feed_limit_cap);

  json items = json::array();
  std::int64_t total = 0;
  if (const manga *m = data.find_manga(t.id)) {
    const std::string now = now_iso();
    const bool default_published = !empty_pages && !future_publish && !external_url;
    std::vector<const chapter *> matches;
    const bool manga_ok = ratings.count(m->content_rating) &&
                          (original_languages.empty() || original_languages.count(m->original_language)) &&
                          !excluded_original.count(m->original_language);
    if (manga_ok) {
      for (const auto &c : m->chapters) {
        const bool future = first19(c.publish_at) > now;
        if (!languages.empty() && !languages.count(c.language)) continue;
        if (default_published && future) continue;
        if (empty_pages && (c.pages == 0) != *empty_pages) continue;
        if (future_publish && future != *future_publish) continue;
        if (external_url && c.external_url.has_value() != *external_url) continue;
        if (!excluded_uploaders.empty() && excluded_uploaders.count(lower(c.uploader_id))) continue;
        if (!excluded_groups.empty() && std::any_of(c.groups.begin(), c.groups.end(), [&](const group &g) {
              return excluded_groups.count(lower(g.id)) > 0;
            })) {
          continue;
        }
        if (!created_since.empty() && first19(c.created_at) < created_since) continue;
        if (!updated_since.empty() && first19(c.updated_at) < updated_since) continue;
        if (!publish_since.empty() && first19(c.publish_at) < publish_since) continue;
        matches.push_back(&c);
      }
    }
    std::stable_sort(matches.begin(), matches.end(), [&](const chapter *a, const chapter *b) {
      for (const auto &[key, asc] : order) {
        int r = 0;
        if (key == "volume") r = compare_numeric(a->volume, b->volume);
        else if (key == "chapter") r = compare_numeric(a->number, b->number);
        else if (key == "createdAt") r = a->created_at.compare(b->created_at);
        else if (key == "updatedAt") r = a->updated_at.compare(b->updated_at);
        else if (key == "publishAt") r = a->publish_at.compare(b->publish_at);
        else if (key == "readableAt") r = a->readable_at.compare(b->readable_at);
        if (r != 0) return asc ? r < 0 : r > 0;
      }
      return false;
    });
    total = static_cast<std::int64_t>(matches.size());
    for (long long i = offset; i < offset + limit && i < total; ++i) {
      items.push_back(chapter_entity(*m, *matches[static_cast<std::size_t>(i)], includes));
    }
  }
  return json_reply(200, {{"result", "ok"},
                          {"response", "collection"},
                          {"data", items},
                          {"limit", limit},
                          {"offset", offset},
                          {"total", std::max<std::int64_t>(0, total + total_delta)}});
}

reply server::impl::at_home_reply(const target &t, const query_list &q) {
  if (!is_uuid(t.id)) return bad_request("Error validating /id: String does not match UUID format");
  for (const auto &[k, v] : q) {
    if (k != "forcePort443") return bad_request("Error validating query: unknown parameter \"" + k + "\"");
    if (v != "true" && v != "false" && v != "0" && v != "1") {
      return bad_request("Error validating /forcePort443: must be a boolean");
    }
  }
  if (!t.chapter) return error_reply(404, "Not found", "Chapter could not be found");
  const chapter &c = *t.chapter->chap;
  if (c.unavailable) return error_reply(404, "Not found", "Chapter could not be found");
  const bool external = c.pages <= 0 || c.external_url.has_value();
  if (external && options.external_at_home_404) {
    return error_reply(404, "Not found", "Chapter has no pages on MangaDex");
  }
  json d = json::array(), ds = json::array();
  if (!external) {
    for (const auto &p : data.pages(*t.chapter, quality::data)) d.push_back(p.name);
    for (const auto &p : data.pages(*t.chapter, quality::data_saver)) ds.push_back(p.name);
  }
  const std::string token = issue_token(false);
  reply r = json_reply(200, {{"result", "ok"},
                             {"baseUrl", base_url_for(token)},
                             {"chapter", {{"hash", c.hash}, {"data", d}, {"dataSaver", ds}}}});
  if (options.rate_limit) {
    std::lock_guard lock(limit_mutex);
    const auto now = steady::now();
    at_home.prune(now);
    r.headers.emplace_back(rl_header("X-RateLimit-Limit"), std::to_string(at_home.limit));
    r.headers.emplace_back(rl_header("X-RateLimit-Remaining"), std::to_string(at_home.remaining()));
    r.headers.emplace_back(rl_header("X-RateLimit-Retry-After"), std::to_string(unix_ceil(at_home.window_end(now))));
  }
  return r;
}

reply server::impl::page_reply(const target &t) {
  auto plain = [](int status, std::string text) {
    reply r;
    r.status = status;
    r.content_type = "text/html; charset=utf-8";
    r.body = std::make_shared<const std::string>("<html><body><h1>" + std::to_string(status) + " " + text +
                                                 "</h1></body></html>\n");
    r.note = text;
    return r;
  };
  if (t.has_token) {
    std::lock_guard lock(token_mutex);
    const auto it = tokens.find(t.token);
    if (it == tokens.end()) return plain(403, "unknown token");
    if (it->second <= steady::now()) return plain(options.expired_token_status, "token expired");
  }
  if (!t.chapter || !t.page) return plain(404, "not found");
  const std::string key = std::to_string(t.chapter->index) + (t.q == quality::data ? "/d/" : "/s/") +
                          std::to_string(*t.page);
  reply r;
  auto bytes = cache.get(key);
  const bool hit = bytes != nullptr;
  if (!bytes) {
    bytes = std::make_shared<const std::string>(data.page_bytes(*t.chapter, t.q, *t.page));
    cache.put(key, bytes);
  }
  r.body = bytes;
  r.stream = true;
  r.content_type = content_type(data.pages(*t.chapter, t.q)[*t.page].format);
  r.headers = {{"X-Cache", hit ? "HIT" : "MISS"},
               {"Cache-Control", "public, max-age=1209600"},
               {"Access-Control-Allow-Origin", "*"},
               {"Timing-Allow-Origin", "*"}};
  return r;
}

reply server::impl::cover_reply(const target &t) {
  if (!t.title || t.title->cover_file.empty() || t.file != t.title->cover_file) {
    reply r;
    r.status = 404;
    r.content_type = "text/html; charset=utf-8";
    r.body = std::make_shared<const std::string>("<html><body><h1>404 Not Found</h1></body></html>\n");
    return r;
  }
  const std::string key = "cover:" + t.title->id;
  auto bytes = cache.get(key);
  const bool hit = bytes != nullptr;
  if (!bytes) {
    bytes = std::make_shared<const std::string>(data.cover_bytes(*t.title));
    cache.put(key, bytes);
  }
  reply r;
  r.body = bytes;
  r.stream = true;
  r.content_type = "image/jpeg";
  r.headers = {{"X-Cache", hit ? "HIT" : "MISS"}, {"Cache-Control", "public, max-age=1209600"}};
  return r;
}

reply server::impl::report_reply(const std::string &body) {
  const json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return bad_request("Body is not a JSON object");
  auto fail = [](const std::string &field) { return bad_request("Error validating /" + field); };
  if (!j.contains("url") || !j["url"].is_string() || j["url"].get<std::string>().empty()) return fail("url");
  if (!j.contains("success") || !j["success"].is_boolean()) return fail("success");
  if (!j.contains("cached") || !j["cached"].is_boolean()) return fail("cached");
  if (!j.contains("bytes") || !j["bytes"].is_number_integer() || j["bytes"].get<long long>() < 0) return fail("bytes");
  if (!j.contains("duration") || !j["duration"].is_number_integer() || j["duration"].get<long long>() < 0) {
    return fail("duration");
  }
  return json_reply(200, {{"result", "ok"}});
}

reply server::impl::legacy_reply(const std::string &body) {
  const json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return bad_request("Body is not a JSON object");
  static const std::set<std::string> types = {"group", "manga", "chapter", "tag"};
  if (!j.contains("type") || !j["type"].is_string() || !types.count(j["type"].get<std::string>())) {
    return bad_request("Error validating /type: must be one of group, manga, chapter, tag");
  }
  if (!j.contains("ids") || !j["ids"].is_array() || j["ids"].empty()) {
    return bad_request("Error validating /ids: must be a non-empty array of integers");
  }
  const std::string type = j["type"];
  json items = json::array();
  for (const auto &v : j["ids"]) {
    if (!v.is_number_integer() || v.get<long long>() < 1) {
      return bad_request("Error validating /ids: must be a non-empty array of integers");
    }
    if (type != "manga") continue;
    const manga *m = data.find_manga_by_legacy(v.get<std::int64_t>());
    if (!m) continue;
    items.push_back({{"id", make_uuid(data.seed(), "mapping:" + std::to_string(v.get<long long>()))},
                     {"type", "mapping_id"},
                     {"attributes", {{"type", type}, {"legacyId", v.get<std::int64_t>()}, {"newId", m->id}}},
                     {"relationships", json::array()}});
  }
  const auto n = items.size();
  return json_reply(200, {{"result", "ok"},
                          {"response", "collection"},
                          {"data", items},
                          {"limit", n},
                          {"offset", 0},
                          {"total", n}});
}

// ------------------------------------------------------------------------- public API
server::server(catalogue content, settings options)
    : impl_(std::make_unique<impl>(std::move(content), std::move(options))) {}

server::~server() {
  try {
    stop();
  } catch (...) {
  }
  if (impl_->ssl_ctx) SSL_CTX_free(impl_->ssl_ctx);
}

void server::start() {
  impl &d = *impl_;
  if (d.started) throw std::logic_error("fake_service::server already started");
  const bool tls = !d.options.tls_cert_file.empty() || !d.options.tls_key_file.empty();
  if (d.ssl_ctx) {  // a restart
    SSL_CTX_free(d.ssl_ctx);
    d.ssl_ctx = nullptr;
  }
  if (tls) {
    d.ssl_ctx = SSL_CTX_new(TLS_server_method());
    if (!d.ssl_ctx ||
        SSL_CTX_use_certificate_chain_file(d.ssl_ctx, d.options.tls_cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(d.ssl_ctx, d.options.tls_key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(d.ssl_ctx) != 1) {
      throw std::runtime_error("fake_service: cannot load TLS certificate " + d.options.tls_cert_file +
                               " and key " + d.options.tls_key_file);
    }
    SSL_CTX_set_min_proto_version(d.ssl_ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(d.ssl_ctx, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_alpn_select_cb(d.ssl_ctx, alpn_select, nullptr);
  }
  d.http = std::make_unique<impl::http_server>(d);
  auto &h = *d.http;
  const std::size_t max_threads = d.options.max_threads;
  h.new_task_queue = [max_threads] { return new growing_pool(max_threads); };
  h.set_keep_alive_max_count(std::max<std::size_t>(1, d.options.keep_alive_max));
  h.set_keep_alive_timeout(d.options.keep_alive_timeout.count());
  h.set_payload_max_length(8u << 20);
  h.set_tcp_nodelay(true);
  auto handler = [&d](const httplib::Request &req, httplib::Response &res) { d.handle(req, res); };
  h.Get(".*", handler);
  h.Post(".*", handler);
  h.Put(".*", handler);
  h.Patch(".*", handler);
  h.Delete(".*", handler);
  h.Options(".*", handler);
  h.set_post_routing_handler([](const httplib::Request &, httplib::Response &res) {
    if (!res.has_header("X-Request-ID")) res.set_header("X-Request-ID", random_uuid());
  });
  int port = d.options.port;
  if (port == 0) {
    port = h.bind_to_any_port(d.options.host);
  } else if (!h.bind_to_port(d.options.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    throw std::runtime_error("fake_service: cannot listen on " + d.options.host + ":" +
                             std::to_string(d.options.port));
  }
  ::listen(h.listening_socket(), 1024);  // httplib's backlog is 5
  d.bound_port = port;
  d.stopping = false;
  d.started = true;
  d.listener = std::thread([&d] {
    block_sigpipe_in_this_thread();
    d.http->listen_after_bind();
    d.listener_done = true;
  });
  while (!h.is_running() && !d.listener_done) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void server::stop() {
  impl &d = *impl_;
  if (!d.started) return;
  {
    std::lock_guard lock(d.stop_mutex);
    d.stopping = true;
  }
  d.stop_cv.notify_all();
  d.http->stop();
  if (d.listener.joinable()) d.listener.join();
  d.started = false;
}

bool server::running() const { return impl_->started && !impl_->stopping; }
int server::port() const { return impl_->bound_port; }
std::string server::url() const { return impl_->url(); }
const store &server::content() const { return impl_->data; }
const settings &server::options() const { return impl_->options; }

std::size_t server::add_fault(fault f) {
  std::lock_guard lock(impl_->fault_mutex);
  fault_entry e;
  e.id = impl_->next_fault_id++;
  e.f = std::move(f);
  impl_->fault_table.push_back(e);
  impl_->fired_counts[e.id] = 0;
  return e.id;
}

void server::remove_fault(std::size_t id) {
  std::lock_guard lock(impl_->fault_mutex);
  auto &t = impl_->fault_table;
  t.erase(std::remove_if(t.begin(), t.end(), [id](const fault_entry &e) { return e.id == id; }), t.end());
}

void server::clear_faults() {
  std::lock_guard lock(impl_->fault_mutex);
  impl_->fault_table.clear();
}

std::size_t server::fault_fired(std::size_t id) const {
  std::lock_guard lock(impl_->fault_mutex);
  const auto it = impl_->fired_counts.find(id);
  return it == impl_->fired_counts.end() ? 0 : static_cast<std::size_t>(it->second);
}

void server::expire_tokens() {
  std::lock_guard lock(impl_->token_mutex);
  const auto past = steady::now() - std::chrono::seconds(1);
  for (auto &[token, until] : impl_->tokens) {
    if (until != steady::time_point::max()) until = past;
  }
}

std::string server::permanent_token() { return impl_->issue_token(true); }
std::string server::base_url_for(const std::string &token) const { return impl_->base_url_for(token); }

std::vector<request_record> server::log() const {
  std::lock_guard lock(impl_->log_mutex);
  return impl_->records;
}

std::size_t server::count(route r) const {
  std::lock_guard lock(impl_->log_mutex);
  return static_cast<std::size_t>(std::count_if(impl_->records.begin(), impl_->records.end(),
                                                [r](const request_record &x) { return r == route::any || x.kind == r; }));
}

std::size_t server::count_status(int status) const {
  std::lock_guard lock(impl_->log_mutex);
  return static_cast<std::size_t>(std::count_if(impl_->records.begin(), impl_->records.end(),
                                                [status](const request_record &x) { return x.status == status; }));
}

std::size_t server::rate_limited() const {
  std::lock_guard lock(impl_->log_mutex);
  return static_cast<std::size_t>(std::count_if(impl_->records.begin(), impl_->records.end(),
                                                [](const request_record &x) { return x.note == "rate-limited"; }));
}

void server::clear_log() {
  std::lock_guard lock(impl_->log_mutex);
  impl_->records.clear();
}

bool server::wait_for(const std::function<bool(const std::vector<request_record> &)> &predicate,
                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->log_mutex);
  return impl_->log_cv.wait_for(lock, timeout, [&] { return predicate(impl_->records); });
}

bool server::wait_for_count(route r, std::size_t n, std::chrono::milliseconds timeout) const {
  return wait_for(
      [r, n](const std::vector<request_record> &log) {
        return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [r](const request_record &x) {
                 return r == route::any || x.kind == r;
               })) >= n;
      },
      timeout);
}

// ------------------------------------------------------------------------- records
bool request_record::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto &h) { return iequals(h.first, name); });
}

std::string request_record::header(std::string_view name) const {
  for (const auto &h : headers) {
    if (iequals(h.first, name)) return h.second;
  }
  return {};
}

std::vector<std::string> request_record::query_values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto &[k, v] : parse_query(query)) {
    if (k == key) out.push_back(v);
  }
  return out;
}

// ------------------------------------------------------------------------- ready-made faults
namespace faults {

fault status(route r, int status, std::string body, std::string content_type) {
  fault f;
  f.kind = r;
  f.action = fault_action::status;
  f.status = status;
  f.body = std::move(body);
  f.content_type = std::move(content_type);
  return f;
}

fault service_unavailable(route r) { return status(r, 503, proxy_error_page); }
fault ban_page(route r) { return status(r, 403, ban_page_html); }

fault error_envelope(route r, int code, std::string title, std::string detail) {
  return status(r, code, error_body(code, title, detail), "application/json");
}

fault too_many_requests(route r, std::chrono::seconds wait, bool plain_retry_after) {
  fault f = status(r, 429, error_body(429, "Too Many Requests", "You have been rate limited"), "application/json");
  if (plain_retry_after) {
    f.headers.emplace_back("Retry-After", std::to_string(wait.count()));
  } else {
    f.rate_limit_retry_after = wait;
  }
  return f;
}

namespace {
fault simple(route r, fault_action a) {
  fault f;
  f.kind = r;
  f.action = a;
  return f;
}
}  // namespace

fault malformed_json(route r) { return simple(r, fault_action::malformed_json); }
fault wrong_shape(route r, std::string json_body) {
  fault f = simple(r, fault_action::wrong_shape);
  f.body = std::move(json_body);
  return f;
}
fault html_200(route r) { return simple(r, fault_action::html_200); }
fault short_body(route r, std::optional<std::size_t> keep_bytes) {
  fault f = simple(r, fault_action::short_body);
  f.keep_bytes = keep_bytes;
  return f;
}
fault chunked_cut(route r, std::optional<std::size_t> keep_bytes) {
  fault f = simple(r, fault_action::chunked_cut);
  f.keep_bytes = keep_bytes;
  return f;
}
fault stall(route r, std::chrono::milliseconds duration, std::optional<std::size_t> keep_bytes, bool finish) {
  fault f = simple(r, fault_action::stall);
  f.duration = duration;
  f.keep_bytes = keep_bytes;
  f.finish_after_stall = finish;
  return f;
}
fault delay(route r, std::chrono::milliseconds duration) {
  fault f = simple(r, fault_action::delay);
  f.duration = duration;
  return f;
}
fault reset(route r) { return simple(r, fault_action::reset); }
fault close(route r) { return simple(r, fault_action::close); }
fault hang(route r) { return simple(r, fault_action::hang); }
fault corrupt(route r) { return simple(r, fault_action::corrupt); }
fault corrupt_every_fetch(route r) { return simple(r, fault_action::corrupt_every_fetch); }
fault oversized(route r, std::size_t bytes, bool chunked) {
  fault f = simple(r, fault_action::oversized);
  f.size = bytes;
  f.chunked = chunked;
  return f;
}
fault feed_total_drift(std::int64_t delta) {
  fault f = simple(route::feed, fault_action::feed_total_drift);
  f.total_delta = delta;
  return f;
}

}  // namespace faults

}  // namespace fake_service
