// The real program over HTTP/2: nginx with TLS in front of the fake service (which speaks
// HTTP/1.1 only) carries the API, at-home, cover and page requests, so multiplexed streams, a
// server going away mid-album (GOAWAY on reload) and a server that takes few streams at once all
// meet comicfetch. nginx's access log says which protocol, connection and worker served each
// request.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "download_harness.hpp"

namespace {

using namespace download_harness;
using fake_service::route;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where Debian puts the binary; a normal user's PATH does not reach /usr/sbin.
const fs::path debian_nginx = "/usr/sbin/nginx";
// How long nginx may take to listen, or to end once asked.
constexpr auto nginx_start_bound = 15s;
constexpr auto nginx_stop_bound = 5s;
// Between two looks at a pid file or a process that has not changed yet.
constexpr auto poll_interval = 10ms;
// A port found free can be taken before nginx binds it; that many fresh ports are tried.
constexpr int port_attempts = 3;

fs::path find_nginx() {
  if (fs::exists(debian_nginx)) return debian_nginx;
  const char* path = std::getenv("PATH");
  std::istringstream dirs{path != nullptr ? path : ""};
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && fs::exists(fs::path{dir} / "nginx")) return fs::path{dir} / "nginx";
  }
  return {};
}

class socket_owner {
 public:
  socket_owner() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
  }
  ~socket_owner() { ::close(fd_); }
  socket_owner(const socket_owner&) = delete;
  socket_owner& operator=(const socket_owner&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A port on 127.0.0.1 that nothing listens on now: the kernel picks it for a socket that is then
// closed. nginx cannot be told to take port 0 and say which one it got.
int free_port() {
  const socket_owner probe;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  return ntohs(address.sin_port);
}

// nginx in the foreground (daemon off), owned by the test: its own process group, so that its
// workers, old ones still finishing streams after a reload included, end with it.
class nginx_process {
 public:
  nginx_process(const fs::path& binary, const fs::path& prefix, const fs::path& config)
      : binary_(binary), prefix_(prefix), config_(config) {
    const auto args = arguments({});
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string output = (prefix / "stderr.log").string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
      }
      // Nothing of the test runner's (the fake's sockets, other children's pipes) stays open.
      ::close_range(3, ~0u, 0);
      ::signal(SIGPIPE, SIG_DFL);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // also from here, so that no kill below can come before it
  }

  ~nginx_process() {
    ::kill(pid_, SIGTERM);  // fast shutdown: the master ends its workers, then itself
    const auto until = std::chrono::steady_clock::now() + nginx_stop_bound;
    while (!exited() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(poll_interval);
    }
    // The master is at worst a zombie now, so its group id cannot have been reused.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  nginx_process(const nginx_process&) = delete;
  nginx_process& operator=(const nginx_process&) = delete;

  // True once the pid file is written, which nginx does after its sockets listen; false when it
  // ended first (a port taken meanwhile, a bad configuration).
  bool wait_listening(const fs::path& pid_file) const {
    const auto until = std::chrono::steady_clock::now() + nginx_start_bound;
    while (std::chrono::steady_clock::now() < until) {
      if (exited()) return false;
      if (fs::exists(pid_file) && fs::file_size(pid_file) > 0) return true;
      std::this_thread::sleep_for(poll_interval);
    }
    return false;
  }

  // `nginx -s reload` with the same configuration: new workers take new connections, the old
  // ones send GOAWAY on theirs and finish the streams they hold.
  void reload() const {
    test_support::process_options options;
    auto args = arguments({"-s", "reload"});
    options.args.assign(args.begin() + 1, args.end());
    options.deadline = nginx_start_bound;
    const auto result = test_support::run_process(binary_.string(), options);
    if (result.status() != 0) throw std::runtime_error("nginx -s reload failed: " + result.err);
  }

 private:
  std::vector<std::string> arguments(std::vector<std::string> extra) const {
    std::vector<std::string> args{binary_.string(),
                                  "-p",
                                  prefix_.string(),
                                  "-c",
                                  config_.string(),
                                  "-e",
                                  (prefix_ / "error.log").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  bool exited() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  fs::path binary_, prefix_, config_;
  pid_t pid_ = -1;
};

// A master started as root hands its work to "nobody", who cannot enter the test's private
// temporary folder (proxy buffers spill there); its workers run as whoever runs the test.
std::string user_line() {
  if (::geteuid() != 0) return {};  // nginx ignores the directive then
  const passwd* user = ::getpwuid(::geteuid());
  const group* grp = ::getgrgid(::getegid());
  if (user == nullptr || grp == nullptr) return {};
  return "user " + std::string{user->pw_name} + " " + grp->gr_name + ";\n";
}

// Every request's worker, connection, protocol, timing and whether its connection resumed a TLS
// session ("r") or shook hands in full ("."), one per line, in the order written.
const std::string log_format =
    "$pid $connection $connection_requests $server_protocol $msec $request_time $status "
    "$ssl_session_reused $request_method $request_uri";

// `max_streams` 0: HTTP/1.1 only, TLS as before.
std::string nginx_config(const fs::path& dir, int port, int upstream_port,
                         const fake_service::tls_files& tls, int max_streams) {
  const auto at = [&](const char* name) { return (dir / name).string(); };
  std::ostringstream text;
  // The error log at info level: refused streams ("concurrent streams exceeded") are logged there.
  text << user_line() << "daemon off;\n"
       << "worker_processes 1;\n"
       << "pid " << at("nginx.pid") << ";\n"
       << "error_log " << at("error.log") << " info;\n"
       << "events { worker_connections 256; }\n"
       << "http {\n"
       << "  log_format protocol '" << log_format << "';\n"
       << "  access_log " << at("access.log") << " protocol;\n"
       << "  client_body_temp_path " << at("body") << ";\n"
       << "  proxy_temp_path " << at("proxy") << ";\n"
       << "  fastcgi_temp_path " << at("fastcgi") << ";\n"
       << "  uwsgi_temp_path " << at("uwsgi") << ";\n"
       << "  scgi_temp_path " << at("scgi") << ";\n"
       << "  upstream fake_service { server 127.0.0.1:" << upstream_port << "; keepalive 16; }\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << port << (max_streams > 0 ? " ssl http2;\n" : " ssl;\n")
       << "    ssl_certificate " << tls.server_cert.string() << ";\n"
       << "    ssl_certificate_key " << tls.server_key.string() << ";\n"
       << "    http2_max_concurrent_streams " << std::max(max_streams, 1)
       << ";\n"
       // As a real server keeps them (nginx keeps none by default): sessions to resume.
       << "    ssl_session_cache shared:tls:1m;\n"
       << "    location / {\n"
       << "      proxy_pass http://fake_service;\n"
       << "      proxy_http_version 1.1;\n"
       << "      proxy_set_header Connection \"\";\n"
       << "    }\n"
       << "  }\n"
       << "}\n";
  return text.str();
}

// The fake service behind nginx, whose at-home answers send page fetches to nginx too.
class http2_front {
 public:
  http2_front(const fake_service::catalogue& content, int max_streams) {
    const fs::path binary = find_nginx();
    if (binary.empty()) throw std::runtime_error("nginx not found");
    tls_ = fake_service::make_test_certificates(dir_.path() / "tls");
    const fs::path config = dir_.path() / "nginx.conf";
    std::string failures;
    for (int attempt = 0; attempt < port_attempts && !nginx_; ++attempt) {
      nginx_.reset();
      service_.reset();
      fs::remove(dir_.path() / "nginx.pid");
      port_ = free_port();
      fake_service::settings options;
      options.node_base_url = url() + "/node/{token}";
      service_ = std::make_unique<fake_service::server>(content, options);
      service_->start();
      test_support::write_file(
          config, nginx_config(dir_.path(), port_, service_->port(), tls_, max_streams));
      nginx_ = std::make_unique<nginx_process>(binary, dir_.path(), config);
      if (!nginx_->wait_listening(dir_.path() / "nginx.pid")) {
        nginx_.reset();
        for (const char* log : {"stderr.log", "error.log"}) {
          if (fs::exists(dir_.path() / log)) failures += test_support::read_file(dir_.path() / log);
        }
      }
    }
    if (!nginx_) throw std::runtime_error("nginx did not start:\n" + failures);
  }

  fake_service::server& service() { return *service_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const fs::path& ca_file() const { return tls_.ca_cert; }
  void reload() const { nginx_->reload(); }
  std::string access_log() const { return test_support::read_file(dir_.path() / "access.log"); }
  std::string error_log() const { return test_support::read_file(dir_.path() / "error.log"); }

 private:
  test_support::temp_dir dir_;
  fake_service::tls_files tls_;
  int port_ = 0;
  std::unique_ptr<fake_service::server> service_;  // stops after nginx, which it serves
  std::unique_ptr<nginx_process> nginx_;
};

struct access_record {
  long worker = 0;  // nginx worker pid: a reload starts new ones
  long connection = 0;
  long connection_requests = 0;
  std::string protocol;
  double end = 0;       // seconds, millisecond resolution
  double duration = 0;  // seconds, millisecond resolution
  int status = 0;
  std::string resumed;  // "r" when the connection resumed a TLS session
  std::string method;
  std::string uri;
  bool is_page() const { return uri.starts_with("/node/"); }
  std::pair<long, long> carrier() const { return {worker, connection}; }
};

std::vector<access_record> parse_access_log(const std::string& text) {
  std::vector<access_record> records;
  std::istringstream lines{text};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields{line};
    access_record r;
    fields >> r.worker >> r.connection >> r.connection_requests >> r.protocol >> r.end >>
        r.duration >> r.status >> r.resumed >> r.method >> r.uri;
    if (!fields) throw std::runtime_error("unexpected access log line: " + line);
    records.push_back(std::move(r));
  }
  return records;
}

// Two requests count as in flight together only when they overlap by more than this: the log's
// times are whole milliseconds, and every page is held far longer (page_delay).
constexpr double overlap_tolerance = 0.020;

// The most that was going on at any one moment, over all page requests.
struct page_traffic {
  std::size_t pages = 0;                  // page requests in flight
  std::size_t connections = 0;            // connections carrying a page
  std::size_t pages_on_a_connection = 0;  // page streams in flight on one connection
};

page_traffic busiest(const std::vector<access_record>& pages) {
  page_traffic most;
  // The count only grows when a request starts, so the starts are the moments to look at.
  for (const auto& a : pages) {
    const double moment = a.end - a.duration;
    std::map<std::pair<long, long>, std::size_t> on;
    std::size_t in_flight = 0;
    for (const auto& b : pages) {
      if (b.end - b.duration <= moment && b.end > moment + overlap_tolerance) {
        ++in_flight;
        ++on[b.carrier()];
      }
    }
    most.pages = std::max(most.pages, in_flight);
    most.connections = std::max(most.connections, on.size());
    for (const auto& [carrier, n] : on) {
      most.pages_on_a_connection = std::max(most.pages_on_a_connection, n);
    }
  }
  return most;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Each page is held this long by the fake, so that several are in flight at once.
constexpr auto page_delay = 200ms;
// The page the reload waits for (slow in every row, so rows differ only in their data) is held
// this long: the reload surely lands while it is in flight
// (the test looks every 100 ms at most), yet it stays under stall_timeout (3 s).
constexpr auto held_page_delay = 1500ms;
// Three rounds of pages even at connections = 8, and more than one chapter in flight at a time.
constexpr int chapters = 3;
constexpr int pages_per_chapter = 8;
constexpr std::size_t total_pages = chapters * pages_per_chapter;
// Pages served before the reload: the first ones are through, most are still to come.
constexpr std::size_t pages_before_reload = 6;
// Chapter 2's first page is the one held across the reload.
constexpr std::size_t held_chapter = 1;
constexpr auto run_deadline = 90s;
// nginx's own default, for rows that do not limit streams.
constexpr int nginx_default_streams = 128;

// nginx speaking HTTP/1.1 alone, for the rows that check nothing changes there.
constexpr int http1_only = 0;

struct http2_case {
  std::string name;
  int connections;  // network.connections
  int streams;      // network.streams
  int max_streams;  // nginx's http2_max_concurrent_streams (http1_only: no HTTP/2 at all)
  // nginx -s reload once pages_before_reload pages are served and the held page is in flight.
  bool reload_mid_album;
  // What the access log must show.
  std::size_t min_pages_on_a_connection;  // in flight together
  std::size_t min_pages;                  // in flight together, over all connections
  std::size_t min_page_carriers;          // distinct connections that carried pages
  std::size_t min_page_workers;           // distinct nginx workers that served pages
};

void PrintTo(const http2_case& c, std::ostream* os) { *os << c.name; }

class over_nginx : public testing::TestWithParam<http2_case> {};

TEST_P(over_nginx, whole_album_byte_exact) {
  const auto& c = GetParam();
  if (find_nginx().empty()) {
    GTEST_SKIP() << "nginx is not installed: `bash scripts/install-deps --tests` installs it";
  }
  http2_front front{small_manga(chapters, pages_per_chapter), c.max_streams};
  auto& service = front.service();
  // Faults are tried in order: the held page first.
  const auto held = service.add_fault(
      fake_service::faults::delay(route::page, held_page_delay)
          .on_chapter(service.content().content().titles.at(0).chapters.at(held_chapter).id)
          .on_page(0));
  service.add_fault(fake_service::faults::delay(route::page, page_delay).forever());

  session run{service};
  for (const auto& key : {"api_url", "uploads_url"}) {
    run.set("service", std::string{key} + " = \"" + front.url() + "\"");
  }
  run.set("service", "report_url = \"" + front.url() + "/report\"");
  run.set("network", "ca_file = \"" + front.ca_file().string() + "\"");
  run.set("network", "connections = " + std::to_string(c.connections));
  run.set("network", "streams = " + std::to_string(c.streams));

  std::optional<std::chrono::system_clock::time_point> reloaded_at;
  std::size_t pages_at_reload = 0;
  std::string reload_failure;
  const auto result = run.run(
      first_manga_id(service) + "\n", run_deadline, [&](const std::string&, const std::string&) {
        if (c.reload_mid_album && !reloaded_at && service.fault_fired(held) == 1 &&
            service.count(route::page) >= pages_before_reload) {
          pages_at_reload = service.count(route::page);
          reloaded_at = std::chrono::system_clock::now();
          try {
            front.reload();
          } catch (const std::exception& e) {
            reload_failure = e.what();
          }
        }
        return 0;
      });

  ASSERT_EQ(reload_failure, "");
  ASSERT_FALSE(result.timed_out) << result.err;
  ASSERT_EQ(result.status(), 0) << result.err;
  const auto check = check_album(service, run.out());
  EXPECT_EQ(check.chapters, static_cast<std::size_t>(chapters));
  EXPECT_EQ(check.pages, total_pages);
  EXPECT_EQ(check.problems, std::vector<std::string>{});
  // No page lost on the way and none asked again: every stream the server took was answered.
  EXPECT_EQ(service.count(route::page), total_pages);
  EXPECT_EQ(service.count(route::at_home), static_cast<std::size_t>(chapters));
  EXPECT_EQ(service.rate_limited(), 0u);

  const auto records = parse_access_log(front.access_log());
  std::vector<access_record> pages;
  for (const auto& r : records) {
    EXPECT_EQ(r.protocol, c.max_streams == http1_only ? "HTTP/1.1" : "HTTP/2.0")
        << r.method << " " << r.uri;
    if (r.is_page()) pages.push_back(r);
  }
  ASSERT_EQ(pages.size(), total_pages) << front.access_log();
  std::set<std::pair<long, long>> carriers;
  std::set<long> workers;
  for (const auto& p : pages) {
    carriers.insert(p.carrier());
    workers.insert(p.worker);
  }
  const auto most = busiest(pages);
  const auto connections = static_cast<std::size_t>(c.connections);
  // Never more connections than allowed, never more streams on one than the option or the
  // server allows (one on HTTP/1.1), so never more pages at once than the two together.
  const auto streams = static_cast<std::size_t>(
      c.max_streams == http1_only ? 1 : std::min(c.streams, c.max_streams));
  EXPECT_GE(most.pages_on_a_connection, c.min_pages_on_a_connection) << front.access_log();
  EXPECT_GE(most.pages, c.min_pages) << front.access_log();
  EXPECT_LE(most.pages_on_a_connection, streams) << front.access_log();
  EXPECT_LE(most.pages, connections * streams) << front.access_log();
  EXPECT_LE(most.connections, connections) << front.access_log();
  EXPECT_GE(carriers.size(), c.min_page_carriers) << front.access_log();
  EXPECT_GE(workers.size(), c.min_page_workers) << front.access_log();
  if (c.reload_mid_album) {
    ASSERT_TRUE(reloaded_at.has_value()) << "the album ended before the reload";
    EXPECT_LT(pages_at_reload, total_pages) << "the reload came after the last page";
    // Streams the old worker held when it said GOAWAY (the held page at least) were finished on
    // its connection.
    const double at = std::chrono::duration<double>(reloaded_at->time_since_epoch()).count();
    EXPECT_GE(std::count_if(pages.begin(), pages.end(),
                            [&](const access_record& p) {
                              return p.worker == pages.front().worker && p.end - p.duration < at &&
                                     p.end > at;
                            }),
              1)
        << std::fixed << "reloaded at " << at << "\n"
        << front.access_log();
  }
  // Later connections to the same worker resume a session the client was given before, rather
  // than each paying a full handshake (a reload's new worker has ticket keys of its own). A server
  // may refuse a ticket now and then (one use each, one kept per host by the client): most, not
  // every one. Connections opened together with the first, before its first answer brought a
  // ticket, have none to offer. Without a shared session cache none resumes.
  const auto first = records.front();
  std::map<std::pair<long, long>, double> opened;  // each connection's first request
  for (const auto& r : records) {
    const double start = r.end - r.duration;
    const auto [at, inserted] = opened.emplace(r.carrier(), start);
    if (!inserted) at->second = std::min(at->second, start);
  }
  std::set<std::pair<long, long>> resumed, full;
  for (const auto& r : records) {
    if (r.carrier() == first.carrier() || r.worker != first.worker ||
        opened.at(r.carrier()) <= first.end) {
      continue;
    }
    (r.resumed == "r" ? resumed : full).insert(r.carrier());
  }
  if (!resumed.empty() || !full.empty()) {
    EXPECT_GT(resumed.size(), full.size()) << front.access_log();
  }
  const std::size_t refused = count_of(front.error_log(), "concurrent streams exceeded");
  RecordProperty("pages_verified", static_cast<int>(check.pages));
  RecordProperty("page_connections", static_cast<int>(carriers.size()));
  RecordProperty("most_pages_on_a_connection", static_cast<int>(most.pages_on_a_connection));
  RecordProperty("streams_refused", static_cast<int>(refused));
}

INSTANTIATE_TEST_SUITE_P(
    http2, over_nginx,
    testing::Values(
        // Several pages in flight on one connection.
        http2_case{"multiplexed_album", 4, 20, nginx_default_streams, false, 2, 2, 1, 1},
        // A connection's network.streams go out at once; pages held by the server make a long
        // round trip, so the window measured grows past them, onto the second connection allowed.
        http2_case{"in_flight_past_a_connection", 2, 3, nginx_default_streams, false, 2, 4, 2, 1},
        // The old worker says GOAWAY with pages in flight; it finishes them, and a new
        // connection to the new worker carries the rest (two streams a connection, so that pages
        // are still to be asked for when it comes).
        http2_case{"goaway_mid_album", 4, 2, nginx_default_streams, true, 1, 1, 2, 2},
        // The server takes one stream a connection, or two: pages are spread over more
        // connections, never more than network.connections, and no connection carries more
        // than the server allows.
        http2_case{"one_stream_a_connection", 8, 20, 1, false, 1, 2, 2, 1},
        http2_case{"two_streams_a_connection", 8, 20, 2, false, 2, 2, 2, 1},
        // HTTP/1.1: a page a connection, network.connections at once, as ever.
        http2_case{"http1_a_page_a_connection", 3, 20, http1_only, false, 1, 2, 2, 1}),
    [](const testing::TestParamInfo<http2_case>& info) { return info.param.name; });

}  // namespace
