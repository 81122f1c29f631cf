// A stand-in for the component, linked with the real front end: it records exactly what it receives
// and fails where the environment tells it to.
#include <comicfetch/comicfetch.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace comicfetch {
namespace {

std::string told(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string{} : std::string{value};
}

std::atomic<bool> stop_asked{false};

}  // namespace

void request_stop() noexcept { stop_asked = true; }
void request_stop(int) noexcept { stop_asked = true; }

void initialise() {
  if (told("STAND_IN_FAIL") == "load") {
    throw error(error_category::option, "option file /nowhere/option.toml: unknown key bogus");
  }
}

result download_album(std::string_view album_id, const std::optional<option>& option,
                      downloader* downloader, const callback& callback, bool check_exception) {
  // One record per call: the byte count, a colon, the bytes, and whether defaults were left alone.
  std::ofstream record(told("STAND_IN_RECORD"), std::ios::binary | std::ios::app);
  record << album_id.size() << ':' << album_id << ' '
         << (option || downloader != nullptr || callback || !check_exception ? "custom"
                                                                             : "defaults")
         << '\n';
  record.close();
  const std::string mode = told("STAND_IN_FAIL");
  if (mode == "download") {
    throw error(error_category::network, "the service answered 503 for manga 42 (try later)");
  }
  if (mode == "block" || mode == "pause") {
    std::ofstream(told("STAND_IN_RECORD") + ".started") << "started\n";
    // As the component does: a stop ends the call with error(interrupted). A pause also ends,
    // as a download that completes, once the test makes the file <record>.go.
    const auto go = told("STAND_IN_RECORD") + ".go";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop_asked && std::chrono::steady_clock::now() < give_up &&
           !(mode == "pause" && std::ifstream(go).is_open())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (stop_asked) {
      throw error(error_category::interrupted,
                  "interrupted; complete chapters and every page already checked are kept; run "
                  "comicfetch again with the same identifier to fetch the rest");
    }
  }
  return {};
}

}  // namespace comicfetch
