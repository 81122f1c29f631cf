// Move-only owners of libcurl's C handles.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

namespace comicfetch::http {

struct easy_deleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using easy_handle = std::unique_ptr<CURL, easy_deleter>;

struct multi_deleter {
  void operator()(CURLM* handle) const noexcept { curl_multi_cleanup(handle); }
};
using multi_handle = std::unique_ptr<CURLM, multi_deleter>;

easy_handle make_easy();
multi_handle make_multi();

// A curl_slist of header lines.
class header_list {
 public:
  header_list() = default;
  header_list(const header_list&) = delete;
  header_list& operator=(const header_list&) = delete;
  header_list(header_list&& other) noexcept : head_(other.head_) { other.head_ = nullptr; }
  header_list& operator=(header_list&& other) noexcept;
  ~header_list() { curl_slist_free_all(head_); }

  void append(const std::string& line);
  curl_slist* get() const noexcept { return head_; }

 private:
  curl_slist* head_ = nullptr;
};

}  // namespace comicfetch::http
