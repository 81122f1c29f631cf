// Logging in with the user's personal API client: the service's OpenID Connect password grant,
// the access token refreshed before it expires, and both tokens kept in the state folder (0600)
// so runs in a row, or at once, log in once between them.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "comicfetch/comicfetch.hpp"
#include "http/engine.hpp"
#include "http/state_file.hpp"

namespace comicfetch::service {

// The tokens of one account, as the token endpoint gave them, with their ends on the wall clock
// (the service's tokens end at a time of day, whatever this machine's uptime).
struct account_tokens {
  using time_point = std::chrono::system_clock::time_point;
  std::string access;
  time_point access_from{};  // when it was asked for
  time_point access_until{};
  std::string refresh;
  time_point refresh_until{};  // {} when the service did not say
};

// "account-<16 hex digits>": one file per account, client and token endpoint, so two accounts of
// one user never take each other's tokens.
std::string token_file_name(const option& settings);

class account_session final : public http::api_credentials {
 public:
  // Tokens are kept in `state_folder` (empty: in memory only, with a warning). Lives shorter
  // than the engine; the engine's API calls carry its token from now on.
  account_session(http::engine& engine, const option& settings,
                  const std::filesystem::path& state_folder);
  ~account_session() override;
  account_session(const account_session&) = delete;
  account_session& operator=(const account_session&) = delete;

  // Before the first API call: takes the tokens another run kept when they are fresh, else
  // refreshes or logs in, and keeps the new ones. Throws error(option) when the service refuses
  // the account or its client, error(network) when the token endpoint cannot be reached.
  void log_in();

  std::optional<std::string> token(http::clock::time_point now,
                                   http::clock::time_point& again) override;

  std::uint64_t token_serial() const override { return serial_; }

  // The API refused the token handed out as `serial` (401): no call carries it again; the next
  // waits for a fresh one. A token already refused or replaced is let be.
  void refused(std::uint64_t serial);
  // Whether calls no longer carry the token handed out as `serial` (refused, or replaced by a
  // newer one): a call refused with it goes again with the fresh one, at no cost.
  bool outdated(std::uint64_t serial) const {
    return serial != serial_ || serial == refused_serial_;
  }

  // What went wrong with the token file since the last call, each said once.
  std::vector<std::string> take_warnings();

 private:
  enum class grant { password, refresh };
  // What came of one answer of the token endpoint.
  struct step {
    bool done = false;
    grant next = grant::password;
    std::chrono::milliseconds wait{0};
    bool as_sent = false;  // ask for the next answer's bytes as sent (http::request::as_sent)
  };
  step judge(grant asked, const http::response& answer, const std::string& body, int attempt);
  http::request request_for(grant g, http::memory_sink& body, bool as_sent) const;
  grant first_grant() const;
  // The token file, under its lock; false while another run holds it.
  bool lock();
  void unlock();
  bool read_file();  // true when it held fresh tokens of this account, now ours
  void write_file();
  void drop_file(const std::string& why);
  void start_refresh(http::clock::time_point now, http::clock::time_point& again);
  void ask(grant g, int attempt, http::clock::time_point not_before, bool as_sent);
  bool fresh(const account_tokens& t) const;
  bool usable(const account_tokens& t) const;

  http::engine& engine_;
  const option& settings_;
  std::filesystem::path file_;  // empty: in memory only
  http::unique_fd fd_;
  std::optional<http::file_lock> held_;
  account_tokens tokens_;
  bool logged_in_again_ = false;  // a refused refresh token leads to one login, not more
  bool asking_ = false;           // a refresh or login is on its way
  std::string refused_;       // the access token the API refused: never taken from the file again
  std::string handed_out_;    // the access token token() last returned
  std::uint64_t serial_ = 0;  // counts the access tokens token() has returned
  std::uint64_t refused_serial_ = 0;
  std::vector<std::string> warnings_;
  std::vector<std::string> said_;
  // Declared last: its transfers end before anything above goes.
  http::owner transfers_;
};

}  // namespace comicfetch::service
