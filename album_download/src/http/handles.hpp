// Move-only owners of libcurl's C handles.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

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

struct share_deleter {
  void operator()(CURLSH* handle) const noexcept { curl_share_cleanup(handle); }
};
using share_handle = std::unique_ptr<CURLSH, share_deleter>;

struct trust_store_deleter {
  void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};
using trust_store = std::unique_ptr<X509_STORE, trust_store_deleter>;

easy_handle make_easy();
multi_handle make_multi();
// TLS sessions shared by the transfers of one loop, so a new connection to a host already met
// resumes its session rather than paying a full handshake. One thread uses it: no locks.
share_handle make_session_share();

// The system's trust anchors, as libcurl would load them, plus the PEM bundle at extra_file.
// nullptr when extra_file holds no certificate that can be read.
trust_store make_trust_store(const std::string& extra_file);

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
