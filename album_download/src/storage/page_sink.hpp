// Where a page's bytes go as they arrive: to `NNN.ext.part`, gathered into few writes, nothing else
// done on the way, so the network loop only moves bytes. The checks read the page back on a worker
// thread while it is still in the page cache (examine_page_file); memory stays flat whatever the
// page size.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "comicfetch/comicfetch.hpp"
#include "http/engine.hpp"
#include "storage/files.hpp"

namespace comicfetch::storage {

// How many bytes of each end the image checks look at.
inline constexpr std::size_t page_edge_bytes = 16;
// Bytes held back before they go to the file: a page of the usual size (about 50 KB) goes in one
// write instead of one for each 16 KB piece the network hands over, on the loop that moves every
// page's bytes; at most this much is held for each page on the wire.
inline constexpr std::size_t write_batch_bytes = 64 * 1024;

class page_sink final : public http::body_sink {
 public:
  page_sink(std::filesystem::path final_path, downloader& hooks)
      : final_path_(std::move(final_path)), hooks_(hooks) {}
  // A page neither committed nor discarded (its transfer was cancelled) leaves no partial file.
  ~page_sink() override { discard(); }
  page_sink(const page_sink&) = delete;
  page_sink& operator=(const page_sink&) = delete;

  bool write(const char* data, std::size_t size) override;
  void reset() override;
  // The body is over: what is held back goes to the file, so that it can be read back; false
  // (failure() says why) when the disk refuses it.
  bool finish() noexcept;

  // Drops the received bytes; never throws.
  void discard() noexcept;
  // Gives the received page its final name.
  void commit();

  // Why a write failed (the local disk), for the caller to rethrow.
  std::exception_ptr failure() const { return failure_; }
  std::uint64_t size() const { return size_; }
  // Where the bytes are until commit(), once any has come; readable by another thread once
  // finish() has returned true.
  std::filesystem::path part_path() const;

 private:
  std::filesystem::path final_path_;
  downloader& hooks_;
  void flush();

  std::optional<part_file> file_;
  std::vector<char> held_;  // received, not yet written; its room is taken with the first byte
  std::uint64_t size_ = 0;
  std::exception_ptr failure_;
};

// What the checks need of a page on disk, read in one pass.
struct page_facts {
  std::uint64_t size = 0;
  std::string digest;  // SHA-256, lower-case hex
  std::string head;    // the first page_edge_bytes
  std::string tail;    // the last page_edge_bytes
};

// Reads a page file through once, in bounded memory, and starts its writeback when it is to be
// synced soon. Throws error(storage) when it cannot be read.
page_facts examine_page_file(const std::filesystem::path& path, bool synced_soon);

// The first and last page_edge_bytes of bytes already in memory.
std::string_view head_of(std::string_view bytes);
std::string_view tail_of(std::string_view bytes);

}  // namespace comicfetch::storage
