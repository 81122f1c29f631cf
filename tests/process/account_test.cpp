// A personal API client: the login, its tokens kept and refreshed between runs, its token only
// ever sent to the API, no secret in anything the program writes; a guest refused named; a
// changed cover brought into view and into the books.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "download_harness.hpp"

namespace {

using namespace download_harness;
using namespace std::chrono_literals;

// Characters a form must encode, so a login only works when they are.
const fake_service::settings::account reader{"reader", "p@ss w&rd=%+;", "personal-client-1234",
                                             "s3cr3t&client=secret+/"};

fake_service::settings with_reader() {
  fake_service::settings options;
  options.accounts = {reader};
  return options;
}

void make_private(const std::filesystem::path& file) {
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The account's lines of the option file, its secrets in files of their own (0600): the password
// beside the option file, the client secret by its full path. With `inline_password` the password
// is in the option file itself.
// The account's keys, its secrets in private files beside the option file, and the fake's
// token endpoint as the place to log in.
void set_account(session& run, const fake_service::server& service,
                 const fake_service::settings::account& who, bool inline_password = false) {
  run.set("service",
          "auth_url = \"" + service.url() + "/realms/mangadex/protocol/openid-connect/token\"");
  test_support::write_file(run.home() / "password", who.password + "\n");
  test_support::write_file(run.home() / "client-secret", who.client_secret);
  make_private(run.home() / "password");
  make_private(run.home() / "client-secret");
  run.set("account", "username = \"" + who.username + "\"");
  run.set("account", "client_id = \"" + who.client_id + "\"");
  run.set("account", inline_password ? "password = \"" + who.password + "\""
                                     : std::string{"password_file = \"password\""});
  run.set("account", "client_secret_file = \"" + (run.home() / "client-secret").string() + "\"");
}

std::vector<fake_service::request_record> of_route(const fake_service::server& service,
                                                   fake_service::route r) {
  std::vector<fake_service::request_record> out;
  for (auto& rec : service.log()) {
    if (rec.kind == r) out.push_back(std::move(rec));
  }
  return out;
}

std::size_t grants(const fake_service::server& service, const std::string& grant) {
  std::size_t n = 0;
  for (const auto& rec : of_route(service, fake_service::route::auth)) n += rec.grant == grant;
  return n;
}

// The token reaches the API alone, and every API call is the account's.
void expect_token_only_on_the_api(const fake_service::server& service) {
  EXPECT_EQ(service.token_leaks(), 0u);
  for (const auto& rec : service.log()) {
    const bool api = rec.kind == fake_service::route::manga ||
                     rec.kind == fake_service::route::feed ||
                     rec.kind == fake_service::route::at_home;
    if (api) {
      EXPECT_TRUE(rec.has_header("Authorization")) << rec.path;
      // A token the service ended early is refused (401) and named so in the log.
      if (rec.note != "token refused") {
        EXPECT_EQ(rec.account, reader.username) << rec.path;
      }
    } else {
      EXPECT_FALSE(rec.has_header("Authorization")) << rec.path;
    }
  }
}

std::filesystem::path token_file(const session& run) {
  for (const auto& entry :
       std::filesystem::directory_iterator(run.home() / "state" / "comicfetch")) {
    if (entry.path().filename().string().starts_with("account-")) return entry.path();
  }
  return {};
}

// Every secret the runs knew: the account's, each token the API saw and the refresh token kept.
std::vector<std::string> secrets_of(const fake_service::server& service,
                                    const std::filesystem::path& token_file) {
  std::vector<std::string> secrets = {reader.password, reader.client_secret};
  const std::string kept = test_support::read_file(token_file);
  for (std::size_t at = kept.find("refresh "); at != std::string::npos;
       at = kept.find("refresh ", at + 1)) {
    const auto start = at + 8;
    secrets.push_back(kept.substr(start, kept.find(' ', start) - start));
  }
  for (const auto& rec : service.log()) {
    if (const auto bearer = rec.header("Authorization"); !bearer.empty()) {
      secrets.push_back(bearer.substr(bearer.find(' ') + 1));
    }
  }
  return secrets;
}

// No secret in anything the program wrote: its output and every file but the token file.
void expect_no_secret(const std::vector<std::string>& secrets, const session& run,
                      const std::vector<test_support::process_result>& results,
                      const std::filesystem::path& allowed = {}) {
  std::vector<std::pair<std::string, std::string>> written;
  for (const auto& r : results) {
    written.emplace_back("stdout", r.out);
    written.emplace_back("stderr", r.err);
  }
  for (const auto& folder : {run.out(), run.home() / "state"}) {
    if (!std::filesystem::exists(folder)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file() && entry.path() != allowed) {
        written.emplace_back(entry.path().string(), test_support::read_file(entry.path()));
      }
    }
  }
  for (const auto& secret : secrets) {
    for (const auto& [where, bytes] : written) {
      EXPECT_FALSE(contains(bytes, secret)) << "a secret in " << where;
    }
  }
}

TEST(account, logs_in_once_and_runs_in_a_row_or_at_once_use_its_kept_token) {
  fake_service::server service{small_manga(3, 2), with_reader()};
  service.start();
  session run{service};
  set_account(run, service, reader);
  const auto id = first_manga_id(service);

  const auto first = run.run(id + "\n");
  ASSERT_EQ(first.status(), 0) << first.err;
  EXPECT_EQ(check_album(service, run.out()).chapters, 3u);
  // One login, as a form whose fields read back as they were.
  const auto logins = of_route(service, fake_service::route::auth);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].grant, "password");
  EXPECT_EQ(logins[0].status, 200);
  EXPECT_TRUE(contains(logins[0].header("Content-Type"), "application/x-www-form-urlencoded"));
  expect_token_only_on_the_api(service);

  // Kept privately, per account.
  const auto kept = token_file(run);
  ASSERT_FALSE(kept.empty());
  struct stat about {};
  ASSERT_EQ(::stat(kept.c_str(), &about), 0);
  EXPECT_EQ(about.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(kept.parent_path().c_str(), &about), 0);
  EXPECT_EQ(about.st_mode & 0777, 0700u);

  // The next run and two at once take the kept token: no further login.
  const auto second = run.run(id + "\n");
  EXPECT_EQ(second.status(), 0) << second.err;
  std::vector<std::future<test_support::process_result>> together;
  for (int i = 0; i < 2; ++i) {
    together.push_back(std::async(std::launch::async, [&] { return run.run(id + "\n"); }));
  }
  std::vector<test_support::process_result> results = {first, second};
  for (auto& f : together) results.push_back(f.get());
  for (const auto& r : results) EXPECT_NE(r.status(), 5) << r.err;
  EXPECT_EQ(of_route(service, fake_service::route::auth).size(), 1u);
  expect_token_only_on_the_api(service);
  expect_no_secret(secrets_of(service, kept), run, results, kept);
  // The token file holds the tokens and nothing of the account's secrets.
  const std::string tokens = test_support::read_file(kept);
  EXPECT_FALSE(contains(tokens, reader.password));
  EXPECT_FALSE(contains(tokens, reader.client_secret));
}

TEST(account, logs_in_at_once_when_two_runs_start_together_without_a_token) {
  fake_service::server service{small_manga(2, 1), with_reader()};
  service.start();
  session run{service};
  set_account(run, service, reader);
  const auto id = first_manga_id(service);
  std::vector<std::future<test_support::process_result>> together;
  for (int i = 0; i < 2; ++i) {
    together.push_back(std::async(std::launch::async, [&] { return run.run(id + "\n"); }));
  }
  std::vector<test_support::process_result> results;
  for (auto& f : together) results.push_back(f.get());
  // One of them may find the other holding the album (status 1): what matters is the login.
  for (const auto& r : results) EXPECT_TRUE(r.status() == 0 || r.status() == 1) << r.err;
  EXPECT_EQ(grants(service, "password"), 1u);
  expect_token_only_on_the_api(service);
}

// An access token is refreshed before it ends, in a run and between runs.
TEST(account, refreshes_the_token_before_it_ends) {
  auto options = with_reader();
  // Two seconds, and a call a second: a run of five calls outlives its token, and must refresh
  // it before it ends (the fake refuses a call with an ended token).
  options.access_token_lifetime = 2s;
  fake_service::server service{small_manga(3, 2), options};
  service.start();
  session run{service};
  set_account(run, service, reader);
  run.set("service", "api_rate = 1");
  const auto id = first_manga_id(service);
  std::vector<test_support::process_result> results;

  results.push_back(run.run(id + "\n"));
  ASSERT_EQ(results.back().status(), 0) << results.back().err;
  EXPECT_GE(grants(service, "refresh_token"), 1u);
  EXPECT_EQ(service.count_status(401), 0u);
  // The kept token ends meanwhile: the next run refreshes it rather than log in.
  std::this_thread::sleep_for(2500ms);
  results.push_back(run.run(id + "\n"));
  EXPECT_EQ(results.back().status(), 0) << results.back().err;
  EXPECT_EQ(grants(service, "password"), 1u);
  EXPECT_GE(grants(service, "refresh_token"), 1u);
  EXPECT_EQ(service.count_status(401), 0u);

  expect_token_only_on_the_api(service);
  expect_no_secret(secrets_of(service, token_file(run)), run, results, token_file(run));
}

TEST(account, a_token_ended_early_and_a_refused_refresh_token_lead_to_one_login) {
  fake_service::server service{small_manga(3, 2), with_reader()};
  service.start();
  session run{service};
  set_account(run, service, reader);
  const auto id = first_manga_id(service);
  std::vector<test_support::process_result> results;
  results.push_back(run.run(id + "\n"));
  ASSERT_EQ(results.back().status(), 0) << results.back().err;

  // The kept token still looks good for minutes, yet the service ended it and refuses its
  // refresh token: the manga and its feed, asked together, each meet a 401; one refused
  // refresh, one login, and the run goes on.
  service.expire_access_tokens();
  service.revoke_refresh_tokens();
  results.push_back(run.run(id + "\n"));
  EXPECT_EQ(results.back().status(), 0) << results.back().err;
  EXPECT_EQ(grants(service, "password"), 2u);
  EXPECT_EQ(grants(service, "refresh_token"), 1u);
  EXPECT_EQ(service.count_status(401), 2u);
  expect_token_only_on_the_api(service);
  expect_no_secret(secrets_of(service, token_file(run)), run, results, token_file(run));
}

// The token endpoint is a host of its own: its 429 is waited out as it asks, and a refusal
// that does not end is asked no more than the retries allow, with the run stopped (status 4).
TEST(account, the_token_endpoints_own_limits_are_kept) {
  using namespace std::chrono_literals;
  {
    fake_service::server service{small_manga(2, 1), with_reader()};
    service.start();
    service.add_fault(fake_service::faults::too_many_requests(fake_service::route::auth, 1s));
    session run{service};
    set_account(run, service, reader);
    const auto done = run.run(first_manga_id(service) + "\n");
    ASSERT_EQ(done.status(), 0) << done.err;
    const auto logins = of_route(service, fake_service::route::auth);
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0].status, 429);
    EXPECT_GE(logins[1].time - logins[0].time, 1s);
  }
  {
    fake_service::server service{small_manga(2, 1), with_reader()};
    service.start();
    service.add_fault(
        fake_service::faults::too_many_requests(fake_service::route::auth, 1s).forever());
    session run{service};
    set_account(run, service, reader);
    run.set("network", "retries = 2");
    const auto refused = run.run(first_manga_id(service) + "\n");
    EXPECT_EQ(refused.status(), 4) << refused.err;
    EXPECT_TRUE(contains(refused.err, "log in")) << refused.err;
    EXPECT_EQ(of_route(service, fake_service::route::auth).size(), 3u);
    EXPECT_EQ(service.count(fake_service::route::manga), 0u);
    EXPECT_EQ(service.count(fake_service::route::page), 0u);
  }
}

// A token endpoint (or a proxy before it) that labels its plain JSON gzip, always: the label is
// refused, and the login asked again for the bytes as sent, as every other call of the run is.
TEST(account, a_login_answer_labelled_with_a_wrong_encoding_is_asked_for_as_sent) {
  fake_service::server service{small_manga(2, 1), with_reader()};
  service.start();
  service.add_fault(fake_service::faults::gzip_claimed(fake_service::route::auth).forever());
  session run{service};
  set_account(run, service, reader);
  const auto done = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(done.status(), 0) << done.err;
  EXPECT_EQ(of_route(service, fake_service::route::auth).size(), 2u);
  expect_token_only_on_the_api(service);
}

// What stops a run with status 7 before any page: the service's refusal quoted once, or a file
// that gives a secret away, named with the command that mends it.
TEST(account, refusals_and_readable_secrets_stop_with_status_7) {
  struct refusal {
    const char* name;
    fake_service::settings::account given;
    std::string leak;  // "option", "password" (the file readable by others) or ""
    std::string said;
  };
  auto wrong_password = reader;
  wrong_password.password = "not the password";
  auto wrong_secret = reader;
  wrong_secret.client_secret = "not the secret";
  const std::vector<refusal> cases = {
      {"wrong password", wrong_password, "", "Invalid user credentials"},
      {"wrong client secret", wrong_secret, "", "invalid_client"},
      {"option file readable by others", reader, "option", "chmod 600"},
      {"password file readable by others", reader, "password", "chmod 600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_service::server service{small_manga(1, 1), with_reader()};
    service.start();
    session run{service};
    set_account(run, service, c.given, c.leak == "option");
    const auto option_file = run.write_option();
    std::filesystem::path leaked;
    if (c.leak == "option") leaked = option_file;
    if (c.leak == "password") leaked = run.home() / "password";
    if (!leaked.empty()) {
      std::filesystem::permissions(leaked, std::filesystem::perms::group_read,
                                   std::filesystem::perm_options::add);
    }
    const auto result = run.run(first_manga_id(service) + "\n", 60s);
    EXPECT_EQ(result.status(), 7) << result.err;
    EXPECT_TRUE(contains(result.err, c.said)) << result.err;
    if (!leaked.empty()) {
      EXPECT_TRUE(contains(result.err, leaked.string())) << result.err;
    }
    // Refused once, never asked again; no API call for a run that cannot be the account's.
    EXPECT_LE(of_route(service, fake_service::route::auth).size(), 1u);
    EXPECT_EQ(service.count(fake_service::route::manga), 0u);
    expect_no_secret(
        {reader.password, reader.client_secret, c.given.password, c.given.client_secret}, run,
        {result});
  }
}

// A proxy's password is a secret too: in an option file others can read, the run stops before
// any request, naming the file and the command that mends it, never the password.
TEST(account, a_proxy_password_in_a_readable_option_file_stops_with_status_7) {
  fake_service::server service{small_manga(1, 1)};
  service.start();
  session run{service};
  const std::string password = "proxy-secret-4711";
  run.set("network", "proxy = \"http://someone:" + password + "@127.0.0.1:9\"");
  const auto option_file = run.write_option();
  std::filesystem::permissions(option_file, std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  const auto result = run.run(first_manga_id(service) + "\n", 60s);
  EXPECT_EQ(result.status(), 7) << result.err;
  EXPECT_TRUE(contains(result.err, option_file.string())) << result.err;
  EXPECT_TRUE(contains(result.err, "chmod 600")) << result.err;
  EXPECT_FALSE(contains(result.err, password)) << result.err;
  EXPECT_FALSE(contains(result.out, password)) << result.out;
  EXPECT_EQ(service.log().size(), 0u);
}

// A guest refused the pages of a chapter stops with status 4, says that an account lifts the
// limit and how to set one up, and keeps what was saved; the account then gets the rest.
TEST(account, a_refused_guest_is_told_an_account_lifts_the_limit) {
  auto options = with_reader();
  options.guest_at_home_limit = 1;
  fake_service::server service{small_manga(3, 2), options};
  service.start();
  session run{service};
  // A call a second: the first chapter's two pages are in long before the second page list is
  // asked for, and refused.
  run.set("service", "api_rate = 1");
  const auto id = first_manga_id(service);

  const auto guest = run.run(id + "\n");
  EXPECT_EQ(guest.status(), 4) << guest.err;
  for (const char* said : {"to a guest", "Guests may read 1 chapters a day", "[account]",
                           "https://mangadex.org/settings", "what was saved is kept"}) {
    EXPECT_TRUE(contains(guest.err, said)) << said << "\n" << guest.err;
  }
  const auto saved = check_album(service, run.out());
  EXPECT_EQ(saved.chapters, 1u);
  EXPECT_TRUE(saved.problems.empty()) << saved.problems.front();
  // Refused once: the run did not ask again and again.
  std::size_t refused = 0;
  for (const auto& rec : service.log()) refused += rec.note == "guest refused";
  EXPECT_EQ(refused, 1u);

  set_account(run, service, reader);
  const auto member = run.run(id + "\n");
  EXPECT_EQ(member.status(), 0) << member.err;
  EXPECT_EQ(check_album(service, run.out()).chapters, 3u);
}

// A new cover upstream: fetched once, put in view with the old one kept, and the books that show
// it made again from the kept chapters, no page fetched.
TEST(account, a_changed_cover_is_fetched_once_and_the_books_are_made_again) {
  fake_service::server service{small_manga(3, 2)};
  service.start();
  session run{service};
  run.set("download", "format = \"epub\"");
  run.set("download", "bundle = \"volume\"");
  const auto id = first_manga_id(service);
  const auto first = run.run(id + "\n");
  ASSERT_EQ(first.status(), 0) << first.err;
  const auto title = run.out() / "Test Manga";
  std::filesystem::path book;
  for (const auto& entry : std::filesystem::directory_iterator(title)) {
    if (entry.path().extension() == ".epub") book = entry.path();
  }
  ASSERT_FALSE(book.empty());
  const std::string old_cover = test_support::read_file(title / "cover.jpg");
  const std::string old_book = test_support::read_file(book);
  const auto& manga = service.content().content().titles.at(0);
  const std::string old_name = manga.cover_file;

  // Unchanged: no cover asked for again, no book made again.
  service.clear_log();
  EXPECT_EQ(run.run(id + "\n").status(), 0);
  EXPECT_EQ(service.count(fake_service::route::cover), 0u);
  EXPECT_EQ(test_support::read_file(book), old_book);

  service.change_cover(id, "0b5e2d1c-new-cover.png");
  service.clear_log();
  const auto changed = run.run(id + "\n");
  ASSERT_EQ(changed.status(), 0) << changed.err;
  EXPECT_EQ(service.count(fake_service::route::cover), 1u);
  EXPECT_EQ(service.count(fake_service::route::page), 0u);
  EXPECT_EQ(service.count(fake_service::route::at_home), 0u);
  EXPECT_EQ(test_support::read_file(title / "cover.png"),
            service.content().cover_bytes(service.content().content().titles.at(0)));
  EXPECT_FALSE(std::filesystem::exists(title / "cover.jpg"));
  EXPECT_EQ(test_support::read_file(title / ".covers" / old_name), old_cover);
  // The book shows the new cover.
  bool new_cover_inside = false;
  for (const auto& entry : read_zip(book)) {
    new_cover_inside =
        new_cover_inside || entry.bytes == test_support::read_file(title / "cover.png");
  }
  EXPECT_TRUE(new_cover_inside);

  // And it stays: the next run asks for nothing more.
  service.clear_log();
  const std::string new_book = test_support::read_file(book);
  EXPECT_EQ(run.run(id + "\n").status(), 0);
  EXPECT_EQ(service.count(fake_service::route::cover), 0u);
  EXPECT_EQ(test_support::read_file(book), new_book);
}

}  // namespace
