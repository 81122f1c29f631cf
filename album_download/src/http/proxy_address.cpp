#include "http/proxy_address.hpp"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <string_view>

namespace comicfetch::http {
namespace {

struct url_deleter {
  void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
struct text_deleter {
  void operator()(char* text) const noexcept { curl_free(text); }
};

// The proxy kinds libcurl speaks; any other scheme would only fail at the first request.
constexpr std::array<std::string_view, 6> proxy_schemes = {"http",    "https",  "socks4",
                                                           "socks4a", "socks5", "socks5h"};

}  // namespace

std::optional<std::string> proxy_problem(const std::string& proxy) {
  if (proxy.find_first_of(" \t\r\n") != std::string::npos) {
    return "must be an address such as \"http://proxy.example:3128\", without spaces";
  }
  // libcurl reads an address without a scheme as an HTTP proxy; so does this check.
  const std::string address = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  const std::unique_ptr<CURLU, url_deleter> url{curl_url()};
  if (!url) return "could not be checked (out of memory)";
  if (const CURLUcode parsed =
          curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME);
      parsed != CURLUE_OK) {
    return std::string{"is not an address libcurl can use ("} + curl_url_strerror(parsed) +
           "); write it as \"http://host:port\" or \"socks5h://host:port\"";
  }
  char* raw = nullptr;
  curl_url_get(url.get(), CURLUPART_SCHEME, &raw, 0);
  const std::unique_ptr<char, text_deleter> scheme{raw};
  const std::string_view given = scheme ? std::string_view{scheme.get()} : std::string_view{};
  for (const auto known : proxy_schemes) {
    if (given == known) return std::nullopt;
  }
  return "has a scheme libcurl cannot use for a proxy; use one of http, https, socks4, socks4a, "
         "socks5, socks5h";
}

}  // namespace comicfetch::http
