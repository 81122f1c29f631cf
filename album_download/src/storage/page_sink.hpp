// Where a page's bytes go as they arrive: straight to `NNN.ext.part`, hashed on the way, with its
// first and last bytes kept for the image checks; memory stays flat whatever the page size.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "comicfetch/comicfetch.hpp"
#include "http/engine.hpp"
#include "storage/files.hpp"
#include "storage/sha256.hpp"

namespace comicfetch::storage {

// How many bytes of each end the image checks look at.
inline constexpr std::size_t page_edge_bytes = 16;

class page_sink final : public http::body_sink {
 public:
  page_sink(std::filesystem::path final_path, downloader& hooks)
      : final_path_(std::move(final_path)), hooks_(hooks) {}

  bool write(const char* data, std::size_t size) override;
  void reset() override;

  // Drops the received bytes; never throws.
  void discard() noexcept;
  // Gives the received page its final name.
  void commit();

  // Why a write failed (the local disk), for the caller to rethrow.
  std::exception_ptr failure() const { return failure_; }
  std::string digest() { return hash_.hex_digest(); }
  const std::string& head() const { return head_; }
  const std::string& tail() const { return tail_; }
  std::uint64_t size() const { return size_; }

 private:
  std::filesystem::path final_path_;
  downloader& hooks_;
  std::optional<part_file> file_;
  sha256 hash_;
  std::string head_, tail_;
  std::uint64_t size_ = 0;
  std::exception_ptr failure_;
};

// The first and last page_edge_bytes of bytes already in memory.
std::string_view head_of(std::string_view bytes);
std::string_view tail_of(std::string_view bytes);

}  // namespace comicfetch::storage
