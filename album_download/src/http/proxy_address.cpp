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

using parsed_url = std::unique_ptr<CURLU, url_deleter>;

// The proxy address as libcurl reads it: one without a scheme is an HTTP proxy. Null when it
// is no address (`why` says why; CURLUE_OUT_OF_MEMORY when none could be made).
parsed_url parse_proxy(const std::string& proxy, CURLUcode& why) {
  const std::string address = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  parsed_url url{curl_url()};
  why = CURLUE_OUT_OF_MEMORY;
  if (!url) return nullptr;
  why = curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (why != CURLUE_OK) return nullptr;
  return url;
}

// The proxy kinds libcurl speaks; any other scheme would only fail at the first request.
constexpr std::array<std::string_view, 6> proxy_schemes = {"http",    "https",  "socks4",
                                                           "socks4a", "socks5", "socks5h"};

}  // namespace

std::optional<std::string> proxy_problem(const std::string& proxy) {
  if (proxy.find_first_of(" \t\r\n") != std::string::npos) {
    return "must be an address such as \"http://proxy.example:3128\", without spaces";
  }
  CURLUcode parsed = CURLUE_OK;
  const auto url = parse_proxy(proxy, parsed);
  if (parsed == CURLUE_OUT_OF_MEMORY) return "could not be checked (out of memory)";
  if (!url) {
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

bool proxy_has_password(const std::string& proxy) {
  CURLUcode parsed = CURLUE_OK;
  const auto url = parse_proxy(proxy, parsed);
  if (!url) return false;  // not an address at all: proxy_problem refuses it
  char* raw = nullptr;
  curl_url_get(url.get(), CURLUPART_PASSWORD, &raw, 0);
  const std::unique_ptr<char, text_deleter> password{raw};
  return password && password.get()[0] != '\0';
}

}  // namespace comicfetch::http
