#include <curl/curl.h>

#include <mutex>

#include "comicfetch/comicfetch.hpp"

namespace comicfetch {
namespace {

option& loaded_option() {
  static option value;
  return value;
}

}  // namespace

void initialise() {
  static std::once_flag curl_once;
  CURLcode code = CURLE_OK;
  std::call_once(curl_once, [&] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) {
    throw error(error_category::other,
                std::string{"cannot set up the network library: "} + curl_easy_strerror(code));
  }
  loaded_option() = load_default_option();
}

const option& default_option() { return loaded_option(); }

}  // namespace comicfetch
