#include "http/handles.hpp"

#include <new>

#include "comicfetch/comicfetch.hpp"

namespace comicfetch::http {
namespace {

// libcurl gives no reason; running out of memory is the only documented one.
[[noreturn]] void cannot_start(const char* what) {
  throw error(error_category::other, std::string{"cannot set up "} + what +
                                         " in the network library (out of memory?); close other "
                                         "programs and run again");
}

}  // namespace

easy_handle make_easy() {
  easy_handle handle{curl_easy_init()};
  if (!handle) cannot_start("a transfer");
  return handle;
}

trust_store make_trust_store(const std::string& extra_file) {
  trust_store store{X509_STORE_new()};
  if (!store) cannot_start("the TLS trust store");
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  bool system = false;
  // A missing system bundle leaves the extra one alone, as libcurl's own loading would.
  if (curl->cainfo != nullptr) system = X509_STORE_load_file(store.get(), curl->cainfo) == 1;
  if (curl->capath != nullptr)
    system = X509_STORE_load_path(store.get(), curl->capath) == 1 || system;
  if (!system) X509_STORE_set_default_paths(store.get());
  if (X509_STORE_load_file(store.get(), extra_file.c_str()) != 1) return nullptr;
  return store;
}

multi_handle make_multi() {
  multi_handle handle{curl_multi_init()};
  if (!handle) cannot_start("the transfer loop");
  return handle;
}

share_handle make_session_share() {
  share_handle handle{curl_share_init()};
  if (!handle ||
      curl_share_setopt(handle.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    cannot_start("the TLS session cache");
  }
  return handle;
}

header_list& header_list::operator=(header_list&& other) noexcept {
  if (this != &other) {
    curl_slist_free_all(head_);
    head_ = other.head_;
    other.head_ = nullptr;
  }
  return *this;
}

void header_list::append(const std::string& line) {
  curl_slist* grown = curl_slist_append(head_, line.c_str());
  if (grown == nullptr) throw std::bad_alloc();
  head_ = grown;
}

}  // namespace comicfetch::http
