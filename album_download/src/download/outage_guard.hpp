// The outage watch of a download: when no transfer has worked, for transport reasons, for longer
// than one retry cycle, the network or the service is gone, and chapter after chapter would only
// spend its retries in turn; the run stops and says so.
#pragma once

#include <filesystem>
#include <string>

#include "http/engine.hpp"
#include "http/retry_policy.hpp"

namespace comicfetch::download {

class outage_guard {
 public:
  // `title_folder` is named in the message: what was saved stays there.
  outage_guard(int retries, std::filesystem::path title_folder)
      : watch_(retries), title_folder_(std::move(title_folder)) {}

  // Every transfer's answer, as it comes, with the loop's time held so far
  // (http::engine::time_held). Throws error(network) when this failure ends a stretch of failures
  // longer than the retry cycle.
  void heard(const http::response& answer, http::clock::time_point now, http::clock::duration held);
  // What a retry after this transport failure waits for, in words: how long nothing has worked.
  std::string waiting_words(const http::response& answer, http::clock::time_point now,
                            http::clock::duration held) const;

 private:
  http::outage_watch watch_;
  std::filesystem::path title_folder_;
};

// No answer came, for a reason of the network's: no connection, none in time, or cut short.
bool transport_failed(const http::response& answer);

}  // namespace comicfetch::download
