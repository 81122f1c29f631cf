#include "http/handles.hpp"

#include <new>

namespace comicfetch::http {

easy_handle make_easy() {
  easy_handle handle{curl_easy_init()};
  if (!handle) throw std::bad_alloc();
  return handle;
}

multi_handle make_multi() {
  multi_handle handle{curl_multi_init()};
  if (!handle) throw std::bad_alloc();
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
