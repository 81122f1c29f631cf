#include "storage/page_sink.hpp"

#include <algorithm>

namespace comicfetch::storage {

bool page_sink::write(const char* data, std::size_t size) {
  try {
    if (!file_) file_.emplace(final_path_);
    file_->write(data, size);
    hash_.update({data, size});
    if (head_.size() < page_edge_bytes) {
      head_.append(data, std::min(page_edge_bytes - head_.size(), size));
    }
    if (size >= page_edge_bytes) {
      tail_.assign(data + size - page_edge_bytes, page_edge_bytes);
    } else {
      tail_.append(data, size);
      if (tail_.size() > page_edge_bytes) tail_.erase(0, tail_.size() - page_edge_bytes);
    }
    size_ += size;
    hooks_.bytes_received(size);
    return true;
  } catch (...) {
    failure_ = std::current_exception();
    return false;
  }
}

void page_sink::reset() {
  discard();
  hash_.reset();
  head_.clear();
  tail_.clear();
  size_ = 0;
}

void page_sink::discard() noexcept {
  if (file_) file_->discard();
  file_.reset();
}

void page_sink::commit() {
  if (!file_) file_.emplace(final_path_);  // an empty body is still a file, but never passes
  file_->commit();
  file_.reset();
}

std::string_view head_of(std::string_view bytes) { return bytes.substr(0, page_edge_bytes); }

std::string_view tail_of(std::string_view bytes) {
  return bytes.substr(bytes.size() - std::min(bytes.size(), page_edge_bytes));
}

}  // namespace comicfetch::storage
