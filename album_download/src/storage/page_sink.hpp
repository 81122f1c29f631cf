// Where a page's bytes go as they arrive: straight to `NNN.ext.part`, and, on the way, what the
// checks need of them (size, SHA-256, first and last bytes), so a received page is judged without
// being read back; memory stays flat whatever the page size. A page an earlier run left on disk is
// judged by the same facts, read from its file (examine_page_file).
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comicfetch/comicfetch.hpp"
#include "http/engine.hpp"
#include "storage/files.hpp"
#include "storage/sha256.hpp"

namespace comicfetch::storage {

// How many bytes of each end the image checks look at.
inline constexpr std::size_t page_edge_bytes = 16;
// Bytes held back before they go to the file: a page of the usual size (about 50 KB) goes in one
// write instead of one for each 16 KB piece the network hands over, which on loopback is the
// network loop's time; at most this much is held for each page in flight.
inline constexpr std::size_t write_batch_bytes = 64 * 1024;
// A page to be synced soon has its writeback started each time this much more of it has come, and
// once more when it is committed: a large page is on its way to the disk before its last byte, and
// the hand-offs stay few (one a page of the usual size).
inline constexpr std::uint64_t writeback_step = 1024 * 1024;

// What the checks need of a page, taken in one pass over its bytes.
struct page_facts {
  std::uint64_t size = 0;
  std::string digest;  // SHA-256, lower-case hex
  std::string head;    // the first page_edge_bytes
  std::string tail;    // the last page_edge_bytes
};

// Gathers a page's facts from its bytes given in order, in pieces of any size.
class page_facts_builder {
 public:
  void add(std::string_view bytes);
  // The facts of everything added since the builder was made or last restarted; it starts afresh.
  page_facts finish();
  void restart();

 private:
  sha256 hash_;
  page_facts facts_;
};

class page_sink final : public http::body_sink {
 public:
  // `writeback`: where the page's writeback is started as it comes, when it is synced with its
  // chapter; nullptr when it is not synced soon. It must outlive every write() and commit().
  page_sink(std::filesystem::path final_path, downloader& hooks, writeback_starter* writeback)
      : final_path_(std::move(final_path)), hooks_(hooks), writeback_(writeback) {}
  // A page neither committed nor discarded (its transfer was cancelled) leaves no partial file.
  ~page_sink() override { discard(); }
  page_sink(const page_sink&) = delete;
  page_sink& operator=(const page_sink&) = delete;

  bool write(const char* data, std::size_t size) override;
  void reset() override;

  // Drops the received bytes; never throws.
  void discard() noexcept;
  // Writes what is held back and gives the received page its final name.
  void commit();

  // Why a write failed (the local disk, or the hash), for the caller to rethrow.
  std::exception_ptr failure() const { return failure_; }
  std::uint64_t size() const { return size_; }
  // The facts of the body received since the last reset(), once its transfer is over; the same
  // on every call from then on. A body of no byte has no digest ("").
  const page_facts& facts();

 private:
  // Writes what is held back, and starts the writeback when another writeback_step is written.
  void flush();

  std::filesystem::path final_path_;
  downloader& hooks_;
  writeback_starter* const writeback_;
  std::optional<part_file> file_;
  std::vector<char> held_;  // received, not yet written; its room is taken with the first byte
  // Made with the first byte: a page that never gets one costs no hash context.
  std::optional<page_facts_builder> seen_;
  std::optional<page_facts> facts_;  // taken from seen_ once the body is over
  std::uint64_t size_ = 0;
  std::uint64_t written_ = 0;          // how much of it is in the file
  std::uint64_t written_back_to_ = 0;  // how far its writeback has been started
  std::exception_ptr failure_;
};

// Reads a page file through once, in bounded memory, and starts its writeback when it is to be
// synced soon. Throws error(storage) when it cannot be read.
page_facts examine_page_file(const std::filesystem::path& path, bool synced_soon);

// The first and last page_edge_bytes of bytes already in memory.
std::string_view head_of(std::string_view bytes);
std::string_view tail_of(std::string_view bytes);

}  // namespace comicfetch::storage
