#include "download/outage_guard.hpp"

#include <string>

namespace comicfetch::download {

bool transport_failed(const http::response& answer) {
  return http::is_transport_glitch(answer.failure);
}

void outage_guard::heard(const http::response& answer, http::clock::time_point now) {
  if (!transport_failed(answer)) {
    watch_.success();
    return;
  }
  if (!watch_.failure(now)) return;
  throw error(
      error_category::network,
      "no transfer has worked for more than " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(watch_.limit()).count()) +
          " s (the last: " + answer.failure_text +
          "); the network or the service is unreachable. What was saved is kept in " +
          title_folder_.string() + "; run again when the connection is back");
}

std::string outage_guard::waiting_words(const http::response& answer,
                                        http::clock::time_point now) const {
  const auto since = watch_.failing_since();
  const auto lasted =
      std::chrono::duration_cast<std::chrono::seconds>(since ? now - *since : now - now);
  return "no transfer has worked for " + std::to_string(lasted.count()) + "s (" +
         answer.failure_text + "); trying again";
}

}  // namespace comicfetch::download
