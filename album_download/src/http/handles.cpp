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

multi_handle make_multi() {
  multi_handle handle{curl_multi_init()};
  if (!handle) cannot_start("the transfer loop");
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
