#include "download/outage_guard.hpp"

#include <array>
#include <cstdio>
#include <string>

namespace comicfetch::download {

bool transport_failed(const http::response& answer) {
  return http::is_transport_glitch(answer.failure);
}

void outage_guard::heard(const http::response& answer, http::clock::time_point now,
                         http::clock::duration held) {
  if (!transport_failed(answer)) {
    watch_.success();
    return;
  }
  if (!watch_.failure(now, now - answer.duration, held)) return;
  // The stretch as it was, to a tenth of a second: a short retry cycle lasts under one.
  std::array<char, 32> lasted{};
  std::snprintf(lasted.data(), lasted.size(), "%.1f",
                std::chrono::duration<double>(watch_.failing_for(now, held)).count());
  throw error(error_category::network,
              "no transfer has worked for " + std::string{lasted.data()} +
                  " s (the last: " + answer.failure_text +
                  "); the network or the service is unreachable. What was saved is kept in " +
                  title_folder_.string() + "; run again when the connection is back");
}

std::string outage_guard::waiting_words(const http::response& answer, http::clock::time_point now,
                                        http::clock::duration held) const {
  const auto lasted =
      std::chrono::duration_cast<std::chrono::seconds>(watch_.failing_for(now, held));
  return "no transfer has worked for " + std::to_string(lasted.count()) + "s (" +
         answer.failure_text + "); trying again";
}

}  // namespace comicfetch::download
