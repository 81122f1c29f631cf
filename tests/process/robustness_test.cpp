// The real program when things go wrong around it: certificates it must refuse, a disk that
// fails, kills at any moment, and a service whose answers try to steer paths, schemes or hosts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "download_harness.hpp"
#include "support/owned_fd.hpp"

namespace {

using namespace download_harness;
using namespace std::string_literals;
using fake_service::route;
namespace fs = std::filesystem;

// check_album's problems, less the .part files a stopped run may leave (a rerun replaces them).
std::vector<std::string> problems_but_parts(const album_check& check) {
  std::vector<std::string> left;
  for (const auto& p : check.problems) {
    if (!p.starts_with("left behind: ")) left.push_back(p);
  }
  return left;
}

std::size_t count_files(const fs::path& root, const std::string& extension = {}) {
  std::size_t n = 0;
  if (!fs::exists(root)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    n += e.is_regular_file() && (extension.empty() || e.path().extension() == extension);
  }
  return n;
}

// Page files with their final names (001.png, ...), complete chapter or not.
std::size_t count_page_files(const fs::path& root) {
  std::size_t n = 0;
  if (!fs::exists(root)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string stem = e.path().stem().string();
    const auto ext = e.path().extension();
    n += e.is_regular_file() && (ext == ".png" || ext == ".jpg") && !stem.empty() &&
         stem.find_first_not_of("0123456789") == std::string::npos;
  }
  return n;
}

// What the program said on its last line: the one error line.
std::string error_line(const std::string& err) {
  const auto at = err.rfind("comicfetch: ");
  return at == std::string::npos ? std::string{} : err.substr(at, err.find('\n', at) - at);
}

// Only the session's option file and its download folder may appear beside each other.
std::vector<std::string> strays_beside(const session& run) {
  std::vector<std::string> strays;
  for (const auto& e : fs::directory_iterator(run.home())) {
    const auto name = e.path().filename();
    // The session's own: the option file, the download folder, the rate budget's state.
    if (name != "option.toml" && name != run.out().filename() && name != "state") {
      strays.push_back(name.string());
    }
  }
  return strays;
}

// ---------------------------------------------------------------------------------------------
// TLS: verification is always on; a refused certificate is named for what is wrong with it.

enum class trust { system_only, test_ca, not_a_certificate };

struct tls_case {
  std::string name;
  fake_service::certificate_options certificate;
  trust ca_file;
  int status;
  std::vector<std::string> err_has;
};

void PrintTo(const tls_case& c, std::ostream* os) { *os << c.name; }

class tls : public testing::TestWithParam<tls_case> {};

TEST_P(tls, the_certificate_is_checked_and_a_refusal_says_why) {
  const auto& c = GetParam();
  test_support::temp_dir certificates;
  const auto files = fake_service::make_test_certificates(certificates.path(), c.certificate);
  fake_service::settings over_tls;
  over_tls.tls_cert_file = files.server_cert.string();
  over_tls.tls_key_file = files.server_key.string();
  fake_service::server service{small_manga(2, 3), over_tls};
  service.start();
  ASSERT_TRUE(service.url().starts_with("https://"));
  session run{service};
  if (c.ca_file == trust::test_ca) {
    run.set("network", "ca_file = \"" + files.ca_cert.string() + "\"");
  } else if (c.ca_file == trust::not_a_certificate) {
    test_support::write_file(certificates.path() / "notes.txt", "not a certificate\n");
    run.set("network", "ca_file = \"" + (certificates.path() / "notes.txt").string() + "\"");
  }
  const auto result = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(result.status(), c.status) << result.err;
  const std::string line = error_line(result.err);
  for (const auto& part : c.err_has) EXPECT_TRUE(contains(line, part)) << line;
  if (c.status == 0) {
    // API, at-home and pages all went over the verified connection.
    const auto check = check_album(service, run.out());
    EXPECT_EQ(check.chapters, 2u);
    EXPECT_EQ(check.pages, 6u);
    EXPECT_EQ(check.problems, std::vector<std::string>{});
  } else {
    EXPECT_EQ(service.count(route::any), 0u) << "a request went out over a refused connection";
    EXPECT_FALSE(fs::exists(run.out()));
  }
}

fake_service::certificate_options for_host(std::string name) {
  fake_service::certificate_options o;
  o.common_name = name;
  o.alt_names = "DNS:" + name;
  return o;
}

fake_service::certificate_options valid(std::chrono::hours from, std::chrono::hours until) {
  fake_service::certificate_options o;
  o.valid_from = from;
  o.valid_until = until;
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    table, tls,
    testing::Values(tls_case{"trusted_through_ca_file", {}, trust::test_ca, 0, {}},
                    tls_case{"untrusted",
                             {},
                             trust::system_only,
                             4,
                             {"not trusted", "sign in first", "network.ca_file"}},
                    tls_case{"ca_file_not_a_certificate",
                             {},
                             trust::not_a_certificate,
                             4,
                             {"network.ca_file", "notes.txt"}},
                    tls_case{"another_host_name",
                             for_host("elsewhere.example"),
                             trust::test_ca,
                             4,
                             {"another host", "127.0.0.1", "sign in first"}},
                    tls_case{"expired",
                             valid(std::chrono::hours(-48), std::chrono::hours(-24)),
                             trust::test_ca,
                             4,
                             {"expired", "clock"}},
                    tls_case{"not_yet_valid",
                             valid(std::chrono::hours(24), std::chrono::hours(48)),
                             trust::test_ca,
                             4,
                             {"not valid yet", "clock"}}),
    [](const testing::TestParamInfo<tls_case>& info) { return info.param.name; });

// Nothing turns verification off: the option file refuses any such key.
TEST(tls_always_on, no_option_turns_verification_off) {
  fake_service::server service{small_manga(1, 1)};
  service.start();
  const std::vector<std::pair<std::string, std::string>> attempts = {
      {"network", "verify = false"},
      {"network", "ssl_verify = false"},
      {"network", "insecure = true"},
      {"service", "verify_tls = false"},
      {"tls", "verify = false"}};
  for (const auto& [section, line] : attempts) {
    session run{service};
    run.set(section, line);
    const auto result = run.run(first_manga_id(service) + "\n");
    const std::string key = section + "." + line.substr(0, line.find(' '));
    EXPECT_EQ(result.status(), 7) << key << ": " << result.err;
    EXPECT_TRUE(contains(error_line(result.err),
                         section == "tls" ? "unknown key tls" : "unknown key " + key))
        << result.err;
  }
  EXPECT_EQ(service.count(route::any), 0u);
}

// ---------------------------------------------------------------------------------------------
// Disk: a folder that cannot be made, and a disk that fills in the middle of a chapter.

struct unwritable_case {
  std::string name;
  std::string blocker;  // a regular file put here (relative to the session's home)
  std::string dir;      // download.dir, relative to the home
  bool before_pages;    // the blocker stops the run before any page is asked for
};

void PrintTo(const unwritable_case& c, std::ostream* os) { *os << c.name; }

class unwritable : public testing::TestWithParam<unwritable_case> {};

// A regular file where a folder must go stops root as well as anyone.
TEST_P(unwritable, the_run_stops_with_status_6_naming_the_path) {
  const auto& c = GetParam();
  fake_service::server service{small_manga(2, 2)};
  service.start();
  session run{service};
  fs::create_directories((run.home() / c.blocker).parent_path());
  test_support::write_file(run.home() / c.blocker, "not a folder\n");
  run.set("download", "dir = \"" + (run.home() / c.dir).string() + "\"");
  const auto result = run.run(first_manga_id(service) + "\n");
  EXPECT_EQ(result.status(), 6) << result.err;
  const std::string line = error_line(result.err);
  EXPECT_TRUE(contains(line, (run.home() / c.blocker).string())) << line;
  EXPECT_TRUE(contains(line, "Not a directory") || contains(line, "File exists")) << line;
  if (c.before_pages) {
    EXPECT_EQ(service.count(route::page), 0u);
  }
  EXPECT_EQ(test_support::read_file(run.home() / c.blocker), "not a folder\n");
  EXPECT_EQ(problems_but_parts(check_album(service, run.home())), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    table, unwritable,
    testing::Values(unwritable_case{"title_folder_is_a_file", "out/Test Manga", "out", true},
                    // Where unfinished chapters wait in cbz mode, listed at the start.
                    unwritable_case{"staging_folder_is_a_file", "out/Test Manga/.staging", "out",
                                    true}),
    [](const testing::TestParamInfo<unwritable_case>& info) { return info.param.name; });

// A download folder that is a file, or lies below one, can never work: an option error, named by
// its key, before any request.
TEST(unwritable_option, a_download_folder_below_a_file_stops_with_status_7_before_any_request) {
  fake_service::server service{small_manga(1, 1)};
  service.start();
  session run{service};
  test_support::write_file(run.home() / "file", "not a folder\n");
  run.set("download", "dir = \"" + (run.home() / "file" / "sub").string() + "\"");
  const auto result = run.run(first_manga_id(service) + "\n");
  EXPECT_EQ(result.status(), 7) << result.err;
  const std::string line = error_line(result.err);
  EXPECT_TRUE(contains(line, "download.dir")) << line;
  EXPECT_TRUE(contains(line, (run.home() / "file").string())) << line;
  EXPECT_EQ(service.count(route::any), 0u);
  EXPECT_EQ(test_support::read_file(run.home() / "file"), "not a folder\n");
}

// A title folder whose marker is damaged, or names something else, is not ours: it is left as it is
// and the album goes beside it.
// A port on loopback no connection reaches: refused at once, or (`answers_nothing`) its
// connections never accepted, as behind a firewall that drops them, until the connect timeout.
class unreachable_port {
 public:
  explicit unreachable_port(bool answers_nothing)
      : held_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(held_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(held_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot bind a loopback port");
    }
    port_ = ntohs(address.sin_port);
    if (!answers_nothing) return;  // bound and never listened on: every connection is refused
    // Listening, never accepting, its queue filled: further connections wait unanswered.
    if (::listen(held_.get(), 0) != 0) throw std::runtime_error("cannot listen");
    for (auto& filler : fillers_) {
      filler = std::make_unique<test_support::owned_fd>(
          ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      ::connect(filler->get(), reinterpret_cast<sockaddr*>(&address), size);
    }
  }
  std::string port() const { return std::to_string(port_); }

 private:
  test_support::owned_fd held_;
  std::array<std::unique_ptr<test_support::owned_fd>, 3> fillers_;
  int port_ = 0;
};

// A network that lets HTTPS through on port 443 alone (a school's or an office's): the service
// answers, but the node it names on another port cannot be reached. After the first such page,
// page lists ask for nodes on port 443, the page is asked again from one, and the album completes;
// the summary says why. Chapters whose node is on that port ask for another before their next
// page, and every one of their pages still comes.
TEST(blocked_node_port, page_lists_then_ask_for_nodes_on_port_443) {
  for (const bool answers_nothing : {false, true}) {
    SCOPED_TRACE(answers_nothing ? "connections unanswered" : "connections refused");
    const unreachable_port blocked{answers_nothing};
    fake_service::settings options;
    options.node_base_url = "http://127.0.0.1:" + blocked.port() + "/{token}";
    options.node_base_url_port_443 = "http://127.0.0.1:{port}/node/{token}";
    fake_service::server service{small_manga(30, 20), options};
    service.start();
    session run{service};
    run.set("network", "connect_timeout = 1");
    const auto result = run.run(first_manga_id(service) + "\n");
    ASSERT_EQ(result.status(), 0) << result.err;
    EXPECT_EQ(check_album(service, run.out()).chapters, 30u);
    EXPECT_TRUE(contains(result.err, "an image server on port " + blocked.port() +
                                         " could not be reached (some networks let HTTPS "
                                         "through on port 443 alone); servers on port 443 were "
                                         "asked for"))
        << result.err;
    const auto log = service.log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const auto& r) {
      return r.kind == route::at_home && r.query == "forcePort443=true";
    }));
  }
}

TEST(title_folder, a_marker_that_is_not_ours_is_left_alone) {
  for (const std::string marker : {"{\"manga\": 5}", "not json", "{\"manga\": \"someone-else\"}"}) {
    SCOPED_TRACE(marker);
    fake_service::server service{small_manga(1, 2)};
    service.start();
    session run{service};
    test_support::write_file(run.out() / "Test Manga" / ".comicfetch-album.json", marker);
    const auto result = run.run(first_manga_id(service) + "\n");
    ASSERT_EQ(result.status(), 0) << result.err;
    EXPECT_EQ(test_support::read_file(run.out() / "Test Manga" / ".comicfetch-album.json"), marker);
    const auto beside = run.out() / ("Test Manga [" + first_manga_id(service).substr(0, 8) + "]");
    EXPECT_TRUE(fs::exists(beside / ".comicfetch-album.json")) << result.err;
    EXPECT_EQ(check_album(service, run.out()).chapters, 1u);
  }
}

// A tmpfs of a given size mounted for the test's lifetime; needs CAP_SYS_ADMIN.
class small_tmpfs {
 public:
  small_tmpfs(const fs::path& at, std::size_t bytes) : at_(at) {
    fs::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                       ("size=" + std::to_string(bytes)).c_str()) == 0;
  }
  ~small_tmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  small_tmpfs(const small_tmpfs&) = delete;
  small_tmpfs& operator=(const small_tmpfs&) = delete;
  bool mounted() const { return mounted_; }
  bool resize(std::size_t bytes) {
    return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                   ("size=" + std::to_string(bytes)).c_str()) == 0;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

enum class full_disk { file_size_limit, tmpfs };

class disk_full : public testing::TestWithParam<full_disk> {};

// Two chapters of small pages, then two of large ones: the space runs out inside chapter 3.
TEST_P(disk_full, mid_chapter_stops_with_status_6_and_a_rerun_with_space_completes) {
  auto content = small_manga(4, 5);
  for (int i : {2, 3}) content.titles[0].chapters[i].page_size = 100000;
  fake_service::server service{content};
  service.start();
  session run{service};
  std::optional<small_tmpfs> disk;
  if (GetParam() == full_disk::tmpfs) {
    disk.emplace(run.out(), 256 * 1024);
    if (!disk->mounted()) GTEST_SKIP() << "no tmpfs mount here; the file size limit row stands in";
  } else {
    run.set_file_size_limit(64 * 1024);
  }
  const auto full = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(full.status(), 6) << full.err;
  const std::string line = error_line(full.err);
  EXPECT_TRUE(contains(line, run.out().string())) << line;
  EXPECT_TRUE(contains(line, "free some space")) << line;
  // Chapters marked complete are complete; no page is anything but what the service holds.
  const auto partial = check_album(service, run.out());
  EXPECT_EQ(problems_but_parts(partial), std::vector<std::string>{});
  EXPECT_LE(partial.chapters, 2u) << "a chapter of large pages was marked complete";

  if (disk) {
    ASSERT_TRUE(disk->resize(16 * 1024 * 1024));
  } else {
    run.set_file_size_limit(std::nullopt);
  }
  const auto rerun = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(rerun.status(), 0) << rerun.err;
  const auto check = check_album(service, run.out());
  EXPECT_EQ(check.chapters, 4u);
  EXPECT_EQ(check.pages, 20u);
  EXPECT_EQ(check.problems, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(table, disk_full,
                         testing::Values(full_disk::file_size_limit, full_disk::tmpfs),
                         [](const testing::TestParamInfo<full_disk>& info) {
                           return info.param == full_disk::tmpfs ? "tmpfs" : "file_size_limit";
                         });

// ---------------------------------------------------------------------------------------------
// Process: killed at any moment, the next run finishes the album and fetches only what is missing.

// Longer than the service takes to log a request already on its socket, even under a sanitizer.
constexpr auto log_quiet_period = std::chrono::milliseconds(250);

TEST(process, killed_at_random_moments_a_rerun_always_completes_the_album) {
  constexpr int trials = 24;
  constexpr std::size_t chapters = 4, pages_each = 6, total_pages = chapters * pages_each;
  std::mt19937 random{20240611};
  auto content = small_manga(chapters, pages_each);
  for (auto& c : content.titles[0].chapters) c.page_size = 40000;
  fake_service::settings quick;
  quick.api_rate = 1000;
  quick.at_home_rate = 100000;
  fake_service::server service{content, quick};
  service.start();
  // Every page stops for a while halfway, so kills land in the middle of bodies too.
  const std::size_t stall = service.add_fault(
      fake_service::faults::stall(route::page, std::chrono::milliseconds(120), std::nullopt, true)
          .forever());

  int killed = 0, finished_before_kill = 0;
  std::size_t pages_verified = 0, parts_left = 0, pages_kept = 0;
  for (int trial = 0; trial < trials; ++trial) {
    const bool by_pages = random() % 2 == 0;
    const std::size_t after_pages =
        std::uniform_int_distribution<std::size_t>(0, total_pages - 1)(random);
    const auto after =
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1200)(random));
    SCOPED_TRACE("trial " + std::to_string(trial) + ": kill after " +
                 (by_pages ? std::to_string(after_pages) + " page requests"
                           : std::to_string(after.count()) + " ms"));
    session run{service};
    run.set("service", "api_rate = 1000");
    run.set("service", "at_home_rate = 100000");
    service.clear_log();
    const auto started = std::chrono::steady_clock::now();
    const auto first = run.run(first_manga_id(service) + "\n", std::chrono::seconds(60),
                               [&](const std::string&, const std::string&) {
                                 const bool now =
                                     by_pages ? service.count(route::page) >= after_pages
                                              : std::chrono::steady_clock::now() - started >= after;
                                 return now ? SIGKILL : 0;
                               });
    if (first.status() == 0) {
      ++finished_before_kill;
    } else {
      ASSERT_EQ(first.signal, SIGKILL) << first.err;
      ++killed;
    }
    if (fs::exists(run.out())) {
      EXPECT_EQ(problems_but_parts(check_album(service, run.out())), std::vector<std::string>{});
    }
    parts_left += count_files(run.out(), ".part");
    const std::size_t saved = count_page_files(run.out());
    pages_kept += saved;

    // A request the killed run sent just before it died can reach the service's log a moment
    // later, on a loaded machine well after the kill: the rerun starts once the log is quiet, and
    // only requests that arrive from then on are its own.
    for (std::size_t seen = service.count(route::any);;) {
      std::this_thread::sleep_for(log_quiet_period);
      const std::size_t now = service.count(route::any);
      if (now == seen) break;
      seen = now;
    }
    const auto rerun_started = std::chrono::steady_clock::now();
    const auto rerun = run.run(first_manga_id(service) + "\n");
    ASSERT_EQ(rerun.status(), 0) << rerun.err;
    const auto check = check_album(service, run.out());
    EXPECT_EQ(check.chapters, chapters);
    EXPECT_EQ(check.pages, total_pages);
    EXPECT_EQ(check.problems, std::vector<std::string>{});
    const auto log = service.log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [&](const fake_service::request_record& r) {
                              return r.kind == route::page && r.time >= rerun_started;
                            }),
              static_cast<std::ptrdiff_t>(total_pages - saved))
        << "a saved page was fetched again";
    pages_verified += check.pages;
  }
  EXPECT_EQ(service.rate_limited(), 0u);
  EXPECT_GE(killed, trials / 2);
  RecordProperty("trials", trials);
  RecordProperty("killed", killed);
  RecordProperty("pages_verified", static_cast<int>(pages_verified));
  RecordProperty("parts_left_by_kills", static_cast<int>(parts_left));
  RecordProperty("stalls_injected", static_cast<int>(service.fault_fired(stall)));
  std::cout << "kill trials: " << trials << " (" << killed << " killed, " << finished_before_kill
            << " finished first), .part files left by kills: " << parts_left
            << ", pages kept from killed runs: " << pages_kept
            << ", pages verified after reruns: " << pages_verified
            << ", page stalls injected: " << service.fault_fired(stall) << "\n";
}

TEST(process, sigint_dies_by_the_signal_and_a_rerun_repairs_what_it_left) {
  fake_service::server service{small_manga(4, 6)};
  service.start();
  service.add_fault(
      fake_service::faults::stall(route::page, std::chrono::milliseconds(300), std::nullopt, true)
          .forever());
  session run{service};
  // Once, as a person presses Ctrl-C: a second one ends the run before it says what it kept.
  bool sent = false;
  const auto stopped = run.run(first_manga_id(service) + "\n", std::chrono::seconds(60),
                               [&](const std::string&, const std::string&) {
                                 if (sent || service.count(route::page) < 5) return 0;
                                 sent = true;
                                 return SIGINT;
                               });
  EXPECT_EQ(stopped.signal, SIGINT) << stopped.err;
  EXPECT_EQ(stopped.status(), 130);
  EXPECT_TRUE(contains(stopped.err, "interrupted")) << stopped.err;
  EXPECT_EQ(problems_but_parts(check_album(service, run.out())), std::vector<std::string>{});

  const auto rerun = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(rerun.status(), 0) << rerun.err;
  const auto check = check_album(service, run.out());
  EXPECT_EQ(check.chapters, 4u);
  EXPECT_EQ(check.pages, 24u);
  EXPECT_EQ(check.problems, std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// Hostile names: whatever the service calls things, names are portable and stay inside dir.

bool is_reserved_device_name(std::string name) {
  name = name.substr(0, name.find('.'));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::set<std::string> reserved = [] {
    std::set<std::string> s = {"CON", "PRN", "AUX", "NUL"};
    for (char d = '1'; d <= '9'; ++d) {
      s.insert("COM"s + d);
      s.insert("LPT"s + d);
    }
    return s;
  }();
  return reserved.contains(name);
}

bool valid_utf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// What is wrong with one name on disk, or "".
std::string name_fault(const std::string& name) {
  if (name.size() > 255) return "longer than 255 bytes";
  if (name.find_first_of("/\\:*?\"<>|") != std::string::npos) return "a forbidden character";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return "a control byte";
  }
  if (!valid_utf8(name)) return "invalid UTF-8";
  for (const char* mark : {"\u200E", "\u200F", "\u202A", "\u202B", "\u202C", "\u202D", "\u202E",
                           "\u2066", "\u2067", "\u2068", "\u2069", "\u0085"}) {
    if (contains(name, mark)) return "a bidirectional or C1 control";
  }
  if (name.back() == '.' || name.back() == ' ') return "a trailing dot or space";
  if (is_reserved_device_name(name)) return "a reserved device name";
  return "";
}

// ComicInfo.xml with a control byte in it is not XML, and a comic server would refuse it.
std::string xml_fault(const std::string& xml) {
  for (unsigned char c : xml) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return "a control byte";
  }
  return valid_utf8(xml) ? "" : "invalid UTF-8";
}

const std::string long_ascii(1000, 'x');
std::string long_utf8() {
  std::string s;
  while (s.size() < 1000) s += "\xE6\xBC\xA2";  // 漢
  return s;
}

TEST(hostile_names, titles_and_chapter_titles_stay_portable_inside_and_apart) {
  constexpr std::uint64_t seed = 11;
  fake_service::catalogue content;
  content.seed = seed;
  const std::vector<std::string> manga_titles = {"../../../../../../../../tmp/comicfetch-escaped",
                                                 "..\\..\\..\\windows\\system32",
                                                 "/etc/cron.d/x",
                                                 "CON",
                                                 "lpt1.txt",
                                                 "nul\0byte"s,
                                                 "\x1b[2J\x07\x01\x7f\xc2\x85title",
                                                 "\u202Erbc.exe",
                                                 "\u200F\u2067rtl\u2069",
                                                 long_ascii,
                                                 long_utf8(),
                                                 "..",
                                                 " . ",
                                                 "A/B",
                                                 "A\\B",
                                                 "A:B"};
  for (std::size_t i = 0; i < manga_titles.size(); ++i) {
    fake_service::manga m;
    m.id = fake_service::make_uuid(seed, "manga " + std::to_string(i));
    m.title = {{"en", manga_titles[i]}};
    auto c = fake_service::make_chapter(seed, "only " + std::to_string(i), "1", "1", 1);
    c.page_size = 3000;
    m.chapters.push_back(std::move(c));
    content.titles.push_back(std::move(m));
  }

  // One manga whose chapter titles and labels are hostile. Several clean to one name: 'x"1',
  // "x*1" and "x:1" all become "Ch. x_1 - T", and the first is titled like the name the third
  // would be given to tell it apart; "y/1" and "y\1"; and the two oneshots.
  fake_service::manga m;
  m.id = fake_service::make_uuid(seed, "hostile chapters");
  m.title = {{"en", "Hostile Chapters"}};
  struct named {
    std::optional<std::string> number;
    std::string title;
  };
  const std::string third_key = "the third x_1";
  const std::string third_id = fake_service::make_chapter(seed, third_key, {}, "x:1", 1).id;
  const std::vector<named> chapters = {
      {"1", "../../../../../../tmp/comicfetch-escaped-chapter"},
      {"2", "a/b\\c/../d"},
      {"3", "nul\0inside"s},
      {"4", "\x01\x02\x1f\x7f\xc2\x85\xc2\x9f controls"},
      {"5", "CON"},
      {"6", long_utf8()},
      {"7", "\u200F\u202Ertl\u202C.cbz"},
      {"8", "same"},
      {"8.0", "same"},  // the same number written twice: one chapter, one folder
      {"../9", ".."},
      {"x\"1", "T [" + third_id.substr(0, 8) + "]"},
      {"x*1", "T"},
      {"x:1", "T"},
      {"y/1", "twin"},
      {"y\\1", "twin"},
      {std::nullopt, "../oneshot"},
      {std::nullopt, "..\\oneshot"}};
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < chapters.size(); ++i) {
    const std::string key =
        chapters[i].number == "x:1" ? third_key : "chapter " + std::to_string(i);
    auto c = fake_service::make_chapter(seed, key, {}, chapters[i].number, 1);
    c.title = chapters[i].title;
    c.page_size = 3000;
    m.chapters.push_back(std::move(c));
    distinct += chapters[i].number != "8.0";
  }
  content.titles.push_back(std::move(m));

  fake_service::server service{content};
  service.start();
  session run{service};
  for (const auto& title : service.content().content().titles) {
    const auto result = run.run(title.id + "\n");
    EXPECT_EQ(result.status(), 0) << testing::PrintToString(title.title.at("en")) << result.err;
  }
  const auto check = check_album(service, run.out());
  EXPECT_EQ(check.problems, std::vector<std::string>{});
  std::vector<std::string> hostile_folders;
  for (const auto& e : fs::directory_iterator(run.out() / "Hostile Chapters")) {
    if (e.is_directory()) hostile_folders.push_back(e.path().filename().string());
  }
  std::sort(hostile_folders.begin(), hostile_folders.end());
  EXPECT_EQ(check.chapters, manga_titles.size() + distinct)
      << "two chapters share a folder: " << testing::PrintToString(hostile_folders);
  EXPECT_EQ(strays_beside(run), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists("/tmp/comicfetch-escaped"));
  EXPECT_FALSE(fs::exists("/tmp/comicfetch-escaped-chapter"));

  std::set<std::string> title_folders;
  for (const auto& e : fs::recursive_directory_iterator(run.out())) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name_fault(name), "") << testing::PrintToString(name);
    if (e.is_directory() && e.path().parent_path() == run.out()) title_folders.insert(name);
    if (name == "ComicInfo.xml") {
      EXPECT_EQ(xml_fault(test_support::read_file(e.path())), "") << e.path();
    }
  }
  EXPECT_EQ(title_folders.size(), manga_titles.size() + 1) << "two manga share a folder";
}

// ---------------------------------------------------------------------------------------------
// Hostile at-home answers and redirects: no other scheme, no local file, no credentials.

// A TCP port that takes note of anyone connecting; nothing should.
class trap_listener {
 public:
  trap_listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("trap_listener: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  ~trap_listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  trap_listener(const trap_listener&) = delete;
  trap_listener& operator=(const trap_listener&) = delete;
  int port() const { return port_; }
  int connections() {
    int n = 0;
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_;
  int port_ = 0;
};

struct at_home_case {
  std::string name;
  bool redirect;  // false: the at-home answer is hostile; true: the node redirects every page
  // {file}: a folder holding the real pages at {file}/data/<hash>/<name}; {trap}: the trap's
  // port; {node}: a working baseUrl; {port}: the service's port; {hash}, {page}: real ones.
  std::string base_url;
  std::string hash;
  std::string page;
  int status;
  std::string err_has;
};

std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    for (auto at = text.find(key); at != std::string::npos;
         at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

void PrintTo(const at_home_case& c, std::ostream* os) { *os << c.name; }

class hostile_at_home : public testing::TestWithParam<at_home_case> {};

TEST_P(hostile_at_home, is_refused_without_reaching_anything_else) {
  const auto& c = GetParam();
  fake_service::server service{small_manga(2, 3)};
  service.start();
  const auto& target = service.content().content().titles[0].chapters[1];
  const auto ref = service.content().find_chapter(target.id);
  const auto& pages = service.content().pages(*ref, fake_service::quality::data);
  trap_listener trap;

  // The real pages, laid out where a file: address would find them: if one were read, the
  // chapter would pass every check. (A redirect takes the first page only; the rest are fetched.)
  test_support::temp_dir local;
  std::set<std::string> target_bytes;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto bytes = service.content().page_bytes(target.id, fake_service::quality::data, i);
    fs::create_directories(local.path() / "data" / target.hash);
    test_support::write_file(local.path() / "data" / target.hash / pages[i].name, bytes);
    if (i == 0 || !c.redirect) target_bytes.insert(bytes);
  }
  const std::string token = service.permanent_token();
  const std::map<std::string, std::string> values = {{"{file}", local.path().string()},
                                                     {"{trap}", std::to_string(trap.port())},
                                                     {"{node}", service.base_url_for(token)},
                                                     {"{port}", std::to_string(service.port())},
                                                     {"{token}", token},
                                                     {"{hash}", target.hash},
                                                     {"{page}", pages[0].name}};

  if (c.redirect) {
    // The first page's node answers with a redirect, every time.
    service.add_fault(fake_service::faults::status(route::page, 302, "moved\n", "text/plain")
                          .on_chapter(target.id)
                          .on_page(0)
                          .on_path("/node/")
                          .with_header("Location", fill(c.base_url, values))
                          .forever());
  } else {
    nlohmann::json data = nlohmann::json::array();
    for (const auto& p : pages) data.push_back(p.name);
    if (!c.page.empty()) data[1] = fill(c.page, values);
    const nlohmann::json answer = {
        {"result", "ok"},
        {"baseUrl", fill(c.base_url, values)},
        {"chapter", {{"hash", fill(c.hash, values)}, {"data", data}, {"dataSaver", data}}}};
    service.add_fault(fake_service::faults::wrong_shape(route::at_home, answer.dump())
                          .on_chapter(target.id)
                          .forever());
  }
  session run{service};
  run.set("network", "retries = 1");
  const auto result = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(result.status(), c.status) << result.err;
  EXPECT_TRUE(contains(error_line(result.err), c.err_has)) << result.err;
  EXPECT_FALSE(contains(result.err, "pass@")) << "a password was repeated: " << result.err;

  EXPECT_EQ(trap.connections(), 0) << "something connected to the trap";
  const auto check = check_album(service, run.out());
  EXPECT_EQ(check.problems, std::vector<std::string>{});
  EXPECT_EQ(strays_beside(run), std::vector<std::string>{});
  for (const auto& request : service.log()) {
    EXPECT_FALSE(request.has_header("Authorization")) << request.path;
    EXPECT_NE(request.kind, route::other) << request.path;
    if (!c.redirect && request.kind == route::page) {
      EXPECT_FALSE(contains(request.path, target.hash)) << "a page of a refused list was fetched";
    }
  }
  if (c.status != 0) {
    EXPECT_EQ(check.chapters, 1u);
    for (const auto& e : fs::recursive_directory_iterator(run.out())) {
      if (e.is_regular_file()) {
        EXPECT_FALSE(target_bytes.contains(test_support::read_file(e.path())))
            << e.path() << " holds a page read from the local disk";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    table, hostile_at_home,
    testing::Values(
        at_home_case{"base_file", false, "file://{file}", "{hash}", "", 5, "baseUrl"},
        at_home_case{"base_ftp", false, "ftp://127.0.0.1:{trap}/x", "{hash}", "", 5, "baseUrl"},
        at_home_case{"base_gopher", false, "gopher://127.0.0.1:{trap}/x", "{hash}", "", 5,
                     "baseUrl"},
        at_home_case{"base_scheme_relative", false, "//127.0.0.1:{trap}/x", "{hash}", "", 5,
                     "baseUrl"},
        at_home_case{"base_with_credentials", false,
                     "http://user:pass@127.0.0.1:{port}/node/{token}", "{hash}", "", 5, "baseUrl"},
        at_home_case{"base_with_user_on_trap", false, "http://127.0.0.1:{port}@127.0.0.1:{trap}",
                     "{hash}", "", 5, "baseUrl"},
        at_home_case{"hash_with_dots", false, "{node}", "../../../{hash}", "", 5, "hash"},
        at_home_case{"hash_with_slash", false, "{node}", "{hash}/x", "", 5, "hash"},
        at_home_case{"page_with_slash", false, "{node}", "{hash}", "../../../../etc/passwd", 5,
                     "page name"},
        at_home_case{"page_with_backslash", false, "{node}", "{hash}", "..\\..\\{page}", 5,
                     "page name"},
        at_home_case{"page_percent_encoded", false, "{node}", "{hash}", "%2e%2e%2f{page}", 5,
                     "page name"},
        at_home_case{"page_with_query", false, "{node}", "{hash}", "{page}?x=1", 5, "page name"},
        at_home_case{"page_absolute_url", false, "{node}", "{hash}",
                     "http://127.0.0.1:{trap}/x.png", 5, "page name"},
        at_home_case{"redirect_to_file", true, "file://{file}/data/{hash}/{page}", "", "", 5,
                     "page 1: the server redirected to an address that is not http or https"},
        at_home_case{"redirect_to_ftp", true, "ftp://127.0.0.1:{trap}/x.png", "", "", 5,
                     "page 1: the server redirected to an address that is not http or https"},
        // Followed, as any redirect between web hosts is, but its user name and password are
        // never sent (checked on every request above).
        at_home_case{"redirect_with_credentials", true,
                     "http://user:pass@127.0.0.1:{port}/data/{hash}/{page}", "", "", 0, "done"}),
    [](const testing::TestParamInfo<at_home_case>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Identifiers: anything but a MangaDex manga is refused before any request.

struct refused_identifier {
  std::string name;
  std::string input;  // {id}: the manga's UUID
};

void PrintTo(const refused_identifier& c, std::ostream* os) { *os << c.name; }

class refused_identifiers : public testing::TestWithParam<refused_identifier> {};

TEST_P(refused_identifiers, with_status_3_no_request_and_a_clean_message) {
  fake_service::server service{small_manga(1, 1)};
  service.start();
  session run{service};
  const auto result = run.run(fill(GetParam().input, {{"{id}", first_manga_id(service)}}));
  EXPECT_EQ(result.status(), 3) << result.err;
  EXPECT_EQ(result.out, prompt);
  EXPECT_EQ(service.count(route::any), 0u);
  EXPECT_FALSE(fs::exists(run.out()));
  // One short line, whatever was pasted: no raw control byte, valid UTF-8, the input cut.
  EXPECT_LT(result.err.size(), 1000u) << result.err.size();
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  EXPECT_EQ(xml_fault(result.err), "") << testing::PrintToString(result.err);
  EXPECT_TRUE(result.err.starts_with("comicfetch: ")) << result.err;
}

// The parser's own table (tests/unit/album_id_test.cpp) holds every shape; these few show the
// real program keeps what it prints clean and asks nothing.
INSTANTIATE_TEST_SUITE_P(
    table, refused_identifiers,
    testing::Values(refused_identifier{"megabyte_line", std::string(1 << 20, 'a') + "{id}\n"},
                    refused_identifier{"escape_sequence", "\x1b[2J\x1b]0;owned\x07{id}\n"},
                    refused_identifier{"invalid_utf8", "\xff\xfe{id}\xc0\xaf\n"},
                    refused_identifier{"other_host", "https://evil.example/title/{id}\n"}),
    [](const testing::TestParamInfo<refused_identifier>& info) { return info.param.name; });

}  // namespace
