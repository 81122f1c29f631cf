#include "service/account.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "http/retry_policy.hpp"
#include "service/client.hpp"
#include "service/json.hpp"
#include "text/quote.hpp"

namespace comicfetch::service {
namespace {

using wall_clock = std::chrono::system_clock;
using std::chrono::milliseconds;

constexpr std::string_view file_header = "comicfetch account tokens 1";
constexpr std::string_view file_end = "end";
// Two tokens of a few kilobytes each; a larger file is not ours.
constexpr std::size_t largest_token_file = 64 * 1024;
// The token endpoint's answers are a few kilobytes.
constexpr std::size_t largest_token_answer = 256 * 1024;
// An access token is refreshed this long before it ends (a quarter of its life when that is
// shorter): a call that starts just before the end still reaches the service in time.
constexpr auto refresh_ahead = std::chrono::seconds(60);
// While a refresh is on its way calls still take the token, but not this close to its end (a
// tenth of its life when that is shorter).
constexpr auto last_use_ahead = std::chrono::seconds(5);
// A refresh token this close to its end is not worth a try.
constexpr auto refresh_token_margin = std::chrono::seconds(10);
// Another run logging in holds the token file for one or two calls to the token endpoint, each
// bounded by the network timeouts and retries; past this it is stopped (Ctrl-Z) or broken.
constexpr auto longest_login_wait = std::chrono::minutes(2);
// How often a run waiting for another's login looks at the lock again: short against a login.
constexpr auto login_lock_poll = std::chrono::milliseconds(20);
// Calls waiting for a fresh token ask again this often (the answer wakes the loop anyway).
constexpr auto token_poll = std::chrono::milliseconds(50);
// How much of the token endpoint's own words a message repeats.
constexpr std::size_t most_error_shown = 200;

std::int64_t wall_ms(wall_clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

wall_clock::time_point from_wall_ms(std::int64_t ms) {
  return wall_clock::time_point{std::chrono::duration_cast<wall_clock::duration>(milliseconds{ms})};
}

std::string form_field(std::string_view name, std::string_view value) {
  return std::string{name} + "=" + url_encode(value);
}

bool transient(const http::response& answer) {
  if (!answer.transport_ok()) return http::is_transport_glitch(answer.failure);
  return answer.status == 408 || answer.status == 429 || answer.status >= 500;
}

// What the token endpoint said, for a person: its status and its own words (an error answer's
// body is kept apart from the sink), never a token.
std::string endpoint_said(const http::response& answer) {
  if (!answer.transport_ok()) return answer.failure_text;
  std::string text = "the token endpoint answered " + std::to_string(answer.status);
  if (const std::string words = token_error_text(answer.error_body); !words.empty()) {
    text += " " + quote_for_message(words, most_error_shown);
  }
  return text;
}

// Splits "<word> <word> ..." at single spaces.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    const auto space = line.find(' ');
    out.push_back(line.substr(0, space));
    if (space == std::string_view::npos) return out;
    line.remove_prefix(space + 1);
  }
}

bool number(std::string_view text, std::int64_t& value) {
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  return failed == std::errc{} && end == text.data() + text.size() && value >= 0;
}

// The tokens a file holds; nullopt when it is not a token file of ours.
std::optional<account_tokens> parse_token_file(std::string_view text) {
  account_tokens t;
  std::size_t line_number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (++line_number == 1) {
      if (line != file_header) return std::nullopt;
      continue;
    }
    if (line == file_end) return t;
    const auto w = words_of(line);
    std::int64_t from = 0;
    std::int64_t until = 0;
    if (w.size() == 4 && w[0] == "access" && number(w[2], from) && number(w[3], until)) {
      t.access = std::string{w[1]};
      t.access_from = from_wall_ms(from);
      t.access_until = from_wall_ms(until);
    } else if (w.size() == 3 && w[0] == "refresh" && number(w[2], until)) {
      t.refresh = std::string{w[1]};
      t.refresh_until = from_wall_ms(until);
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string token_file_text(const account_tokens& t) {
  std::string text{file_header};
  text += '\n';
  if (!t.access.empty()) {
    text += "access " + t.access + " " + std::to_string(wall_ms(t.access_from)) + " " +
            std::to_string(wall_ms(t.access_until)) + "\n";
  }
  if (!t.refresh.empty()) {
    text += "refresh " + t.refresh + " " + std::to_string(wall_ms(t.refresh_until)) + "\n";
  }
  text += file_end;
  text += '\n';
  return text;
}

}  // namespace

std::string token_file_name(const option& settings) {
  // FNV-1a: a name, not a secret; the file's place already keeps it from other users.
  std::uint64_t hash = 14695981039346656037ULL;
  for (const std::string* part :
       {&settings.auth_url, &settings.account.client_id, &settings.account.username}) {
    for (const unsigned char c : *part + '\n') {
      hash ^= c;
      hash *= 1099511628211ULL;
    }
  }
  std::array<char, 17> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + 16, hash, 16).ptr;
  std::string hex(digits.data(), end);
  return "account-" + std::string(16 - hex.size(), '0') + hex;
}

account_session::account_session(http::engine& engine, const option& settings,
                                 const std::filesystem::path& state_folder)
    : engine_(engine), settings_(settings), transfers_(engine) {
  if (state_folder.empty()) {
    warnings_.push_back(
        "neither XDG_STATE_HOME nor HOME is set, so the account's tokens cannot be kept; this run "
        "logs in on its own");
  } else {
    file_ = state_folder / token_file_name(settings);
  }
  engine_.use_credentials(this);
}

account_session::~account_session() {
  engine_.use_credentials(nullptr);
  transfers_.cancel();
}

std::vector<std::string> account_session::take_warnings() { return std::exchange(warnings_, {}); }

void account_session::drop_file(const std::string& why) {
  const std::string text = "cannot keep the account's tokens in " + file_.string() + " (" + why +
                           "); this run logs in on its own";
  if (std::find(said_.begin(), said_.end(), text) == said_.end()) {
    said_.push_back(text);
    warnings_.push_back(text);
  }
  held_.reset();
  fd_.reset();
  file_.clear();
}

bool account_session::lock() {
  if (file_.empty()) return true;
  try {
    if (!fd_) {
      http::make_state_folder(file_.parent_path());
      struct stat folder {};
      if (::lstat(file_.parent_path().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        throw http::file_trouble{"its folder is not a folder"};
      }
      if (folder.st_uid != ::geteuid()) throw http::file_trouble{"its folder is another user's"};
      if ((folder.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        throw http::file_trouble{"other users can open its folder; run: chmod 700 " +
                                 file_.parent_path().string()};
      }
    }
    auto got = http::lock_state_file(file_, fd_, [](const std::string&) {});
    if (!got) return false;
    held_.emplace(std::move(*got));
    return true;
  } catch (const http::file_trouble& trouble) {
    drop_file(trouble.why);
    return true;
  }
}

void account_session::unlock() { held_.reset(); }

bool account_session::read_file() {
  if (file_.empty() || !held_) return fresh(tokens_);
  try {
    struct stat about {};
    if (::fstat(fd_.get(), &about) != 0) throw http::file_trouble{http::errno_text(errno)};
    // Ours alone, whatever happened to it since it was made.
    if ((about.st_mode & 0777) != 0600 && ::fchmod(fd_.get(), 0600) != 0) {
      throw http::file_trouble{"cannot make it private: " + http::errno_text(errno)};
    }
    if (static_cast<std::uint64_t>(about.st_size) > largest_token_file) return fresh(tokens_);
    std::string text(static_cast<std::size_t>(about.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n =
          ::pread(fd_.get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw http::file_trouble{"cannot read it: " + http::errno_text(errno)};
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    // A file that is not one (empty, cut short, another version) is written afresh at the next
    // login; what it held is of no use.
    if (auto kept = parse_token_file(text); kept && kept->access_from > tokens_.access_from) {
      if (kept->access == refused_) kept->access.clear();
      tokens_ = std::move(*kept);
    }
  } catch (const http::file_trouble& trouble) {
    drop_file(trouble.why);
  }
  return fresh(tokens_);
}

void account_session::write_file() {
  if (file_.empty() || !held_) return;
  try {
    const std::string text = token_file_text(tokens_);
    std::size_t put = 0;
    while (put < text.size()) {
      const ssize_t n =
          ::pwrite(fd_.get(), text.data() + put, text.size() - put, static_cast<off_t>(put));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw http::file_trouble{"cannot write it: " + http::errno_text(errno)};
      put += static_cast<std::size_t>(n);
    }
    if (::ftruncate(fd_.get(), static_cast<off_t>(text.size())) != 0 ||
        ::fdatasync(fd_.get()) != 0) {
      throw http::file_trouble{"cannot write it: " + http::errno_text(errno)};
    }
  } catch (const http::file_trouble& trouble) {
    drop_file(trouble.why);
  }
}

bool account_session::usable(const account_tokens& t) const {
  // Not to its very end: a call takes a moment to reach the service.
  const auto guard =
      std::min<wall_clock::duration>(last_use_ahead, (t.access_until - t.access_from) / 10);
  return !t.access.empty() && wall_clock::now() < t.access_until - guard;
}

bool account_session::fresh(const account_tokens& t) const {
  if (!usable(t)) return false;
  const auto ahead =
      std::min<wall_clock::duration>(refresh_ahead, (t.access_until - t.access_from) / 4);
  return wall_clock::now() < t.access_until - ahead;
}

account_session::grant account_session::first_grant() const {
  const bool refresh_alive = !tokens_.refresh.empty() &&
                             (tokens_.refresh_until == wall_clock::time_point{} ||
                              wall_clock::now() < tokens_.refresh_until - refresh_token_margin);
  return refresh_alive ? grant::refresh : grant::password;
}

http::request account_session::request_for(grant g, http::memory_sink& body, bool as_sent) const {
  const auto& a = settings_.account;
  http::request request;
  request.kind = http::transfer_kind::auth;
  request.url = settings_.auth_url;
  request.content_type = "application/x-www-form-urlencoded";
  request.post_body = g == grant::password ? form_field("grant_type", "password") + "&" +
                                                 form_field("username", a.username) + "&" +
                                                 form_field("password", a.password)
                                           : form_field("grant_type", "refresh_token") + "&" +
                                                 form_field("refresh_token", tokens_.refresh);
  request.post_body += "&" + form_field("client_id", a.client_id) + "&" +
                       form_field("client_secret", a.client_secret);
  request.max_body = largest_token_answer;
  request.sink = &body;
  request.as_sent = as_sent;
  return request;
}

account_session::step account_session::judge(grant asked, const http::response& answer,
                                             const std::string& body, int attempt) {
  const std::string what = asked == grant::password ? "log in to the account"
                                                    : "refresh the "
                                                      "account's token";
  if (answer.transport_ok() && answer.status == 200) {
    try {
      const token_answer got = parse_token_answer(body);
      // Counted from when it was asked for: the service's clock started no later.
      const auto asked_at = wall_clock::now() - answer.duration;
      tokens_.access = got.access_token;
      tokens_.access_from = asked_at;
      tokens_.access_until = asked_at + std::chrono::seconds(got.expires_in);
      if (!got.refresh_token.empty()) {
        tokens_.refresh = got.refresh_token;
        tokens_.refresh_until = got.refresh_expires_in > 0
                                    ? asked_at + std::chrono::seconds(got.refresh_expires_in)
                                    : wall_clock::time_point{};
      }
      write_file();
      return {true, asked, {}};
    } catch (const shape_error& bad) {
      if (attempt >= settings_.retries) {
        throw error(error_category::network, "cannot " + what +
                                                 ": the token endpoint's answer makes no sense (" +
                                                 bad.what() + ")" + web_page_advice(answer));
      }
      return {false, asked, http::backoff(attempt)};
    }
  }
  if (answer.transport_ok() && (answer.status == 400 || answer.status == 401)) {
    // A refresh token the service no longer takes (ended, revoked, used by a login elsewhere) is
    // dropped, and the run logs in again, once.
    if (asked == grant::refresh && !logged_in_again_) {
      logged_in_again_ = true;
      tokens_.refresh.clear();
      tokens_.refresh_until = {};
      write_file();
      return {false, grant::password, {}};
    }
    throw error(error_category::option,
                "the service refused the account's login (" + endpoint_said(answer) +
                    "); check account.username, account.password (or password_file), "
                    "account.client_id and account.client_secret (or client_secret_file) in the "
                    "option file: the client must be a personal API client of this account, with "
                    "the secret its settings page shows");
  }
  // Plain bytes labelled with an encoding they are not in: the policy of every other call says
  // whether to ask again for them as sent.
  if (answer.coding_refused) {
    const http::decision again =
        http::decide(answer, http::transfer_kind::auth, http::body_verdict::not_checked, attempt,
                     settings_.retries);
    if (again.what == http::action::retry) return {false, asked, again.wait, again.as_sent};
  }
  if (transient(answer) && attempt < settings_.retries) {
    auto wait = http::backoff(attempt);
    if (answer.transport_ok() && (answer.status == 429 || answer.status == 503)) {
      if (const auto asked_wait = http::server_wait(answer)) {
        if (*asked_wait > http::longest_server_wait) {
          throw error(error_category::network, http::long_wait_message(*asked_wait, "a login") +
                                                   " (" + endpoint_said(answer) +
                                                   "); try again later");
        }
        wait = std::max(wait, *asked_wait);
      }
    }
    return {false, asked, wait};
  }
  const bool wrong_address =
      answer.transport_ok() && (answer.status == 404 || answer.status == 405);
  throw error(wrong_address ? error_category::option : error_category::network,
              "cannot " + what + " at " + settings_.auth_url + ": " + endpoint_said(answer) +
                  (wrong_address ? "; check service.auth_url in the option file"
                                 : (attempt > 0 ? " (after " + std::to_string(attempt + 1) +
                                                      " attempts); check the connection and try "
                                                      "again"
                                                : std::string{"; check the connection and try "
                                                              "again"})));
}

void account_session::log_in() {
  const auto give_up = std::chrono::steady_clock::now() + longest_login_wait;
  while (!lock()) {
    if (std::chrono::steady_clock::now() >= give_up) {
      throw error(error_category::network,
                  "another comicfetch run has been logging in to this account for over 2 minutes "
                  "(it holds " +
                      file_.string() + "); end it, or wait for it, and try again");
    }
    std::this_thread::sleep_for(login_lock_poll);
  }
  struct unlock_at_end {
    account_session& session;
    ~unlock_at_end() { session.unlock(); }
  } release{*this};
  if (read_file()) return;
  grant g = first_grant();
  bool as_sent = false;
  for (int attempt = 0;;) {
    http::memory_sink body{largest_token_answer};
    const http::response answer = engine_.perform(request_for(g, body, as_sent));
    const step next = judge(g, answer, body.body(), attempt);
    if (next.done) return;
    attempt = next.next == g ? attempt + 1 : 0;
    g = next.next;
    as_sent = next.as_sent;
    std::this_thread::sleep_for(next.wait);
  }
}

void account_session::ask(grant g, int attempt, http::clock::time_point not_before, bool as_sent) {
  auto body = std::make_shared<http::memory_sink>(largest_token_answer);
  transfers_.submit(
      request_for(g, *body, as_sent),
      [this, body, g, attempt](http::response&& answer) {
        step next;
        try {
          next = judge(g, answer, body->body(), attempt);
        } catch (...) {
          asking_ = false;
          unlock();
          throw;  // leaves the loop: the run stops with it
        }
        if (next.done) {
          asking_ = false;
          unlock();
          return;
        }
        ask(next.next, next.next == g ? attempt + 1 : 0, http::clock::now() + next.wait,
            next.as_sent);
      },
      not_before);
}

void account_session::start_refresh(http::clock::time_point now, http::clock::time_point& again) {
  // Another run is logging in or refreshing: its tokens will be in the file.
  if (!lock()) {
    again = now + token_poll;
    return;
  }
  if (read_file()) {
    unlock();
    return;
  }
  asking_ = true;
  ask(first_grant(), 0, now, false);
}

std::optional<std::string> account_session::token(http::clock::time_point now,
                                                  http::clock::time_point& again) {
  const auto handed = [this]() -> std::optional<std::string> {
    if (tokens_.access != handed_out_) {
      handed_out_ = tokens_.access;
      ++serial_;
    }
    return tokens_.access;
  };
  if (fresh(tokens_)) return handed();
  if (!asking_) start_refresh(now, again);
  if (fresh(tokens_)) return handed();
  if (asking_ && usable(tokens_)) return handed();  // good for a while yet
  if (again <= now) again = now + token_poll;
  return std::nullopt;
}

void account_session::refused(std::uint64_t serial) {
  if (outdated(serial) || tokens_.access.empty()) return;
  refused_serial_ = serial;
  refused_ = tokens_.access;
  tokens_.access.clear();
  tokens_.access_until = {};
}

}  // namespace comicfetch::service
