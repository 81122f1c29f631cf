// Where a page's bytes go as they arrive, nothing else done on the way, so the network loop only
// moves bytes. A page that fits in the held room (the usual size) stays there: a check thread
// writes it to `NNN.ext.part` and judges it from memory, so the loop neither makes nor writes its
// file. A larger page goes to `NNN.ext.part` in few writes and is read back on the check thread
// while it is still in the page cache (examine_page_file); memory stays bounded whatever the page
// size.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
// A page up to this size may be held whole for its check, its room grown from write_batch_bytes as
// its bytes come: typical's 300 KB pages then never touch the disk on the loop (by hand, typical
// from the fake: 0.42-0.50 s -> 0.30-0.36 s, CPU a tenth less, as nothing is read back). Larger
// ones (huge's 8 MB) are written on the loop and read back, in bounded memory.
inline constexpr std::size_t largest_held_page = 1024 * 1024;
// Room that whole pages waiting for their check may keep (sixteen rooms of write_batch_bytes): the
// check threads take each page within a moment, so fewer than 50 of long's 10,000 pages went past
// it, and at 2 MiB the run's peak heap grew by up to 0.6 MB for a handful of pages more. Past it a
// page is written on the loop, as a large one is.
inline constexpr std::size_t held_pages_cap = 1024 * 1024;
// Room grown past write_batch_bytes across a run, for the larger pages held whole: eight 300 KB
// pages on the wire and a few waiting. long's 50 KB pages never grow; by hand it added 4 MiB to
// typical's peak RSS.
inline constexpr std::size_t grown_rooms_cap = 3 * 1024 * 1024;

// The bytes of whole pages held for their check, across the sinks of a run: the rooms, and what
// they grew by, each against its own cap. Taken on the loop, given back on whichever thread lets
// a page go.
class held_pages {
 public:
  held_pages(std::size_t cap, std::size_t growth_cap) noexcept
      : cap_(cap), growth_cap_(growth_cap) {}
  // False, and nothing taken, when the bytes would go over the cap.
  bool take(std::size_t bytes) noexcept { return take_from(held_, cap_, bytes); }
  bool take_growth(std::size_t bytes) noexcept { return take_from(grown_, growth_cap_, bytes); }
  void give_back(std::size_t bytes) noexcept { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  void give_back_growth(std::size_t bytes) noexcept {
    grown_.fetch_sub(bytes, std::memory_order_relaxed);
  }
  std::size_t held() const noexcept {
    return held_.load(std::memory_order_relaxed) + grown_.load(std::memory_order_relaxed);
  }

 private:
  static bool take_from(std::atomic<std::size_t>& count, std::size_t cap,
                        std::size_t bytes) noexcept;
  const std::size_t cap_;
  const std::size_t growth_cap_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> grown_{0};
};

// What the checks need of a page, gathered in one pass.
struct page_facts {
  std::uint64_t size = 0;
  std::string digest;  // SHA-256, lower-case hex
  std::string head;    // the first page_edge_bytes
  std::string tail;    // the last page_edge_bytes
};

class page_sink final : public http::body_sink {
 public:
  page_sink(std::filesystem::path final_path, downloader& hooks, std::shared_ptr<held_pages> held)
      : final_path_(std::move(final_path)), hooks_(hooks), budget_(std::move(held)) {}
  // A page neither committed nor discarded (its transfer was cancelled) leaves no partial file.
  ~page_sink() override { discard(); }
  page_sink(const page_sink&) = delete;
  page_sink& operator=(const page_sink&) = delete;

  bool write(const char* data, std::size_t size) override;
  void reset() override;
  // The body is over. A body that fits in the held room stays there when the run's cap allows
  // (held_whole()); otherwise what is held goes to the file. False (failure() says why) when the
  // disk refuses it.
  bool finish() noexcept;
  bool held_whole() const noexcept { return counted_ > 0; }

  // On a check thread, once finish() has returned true and the loop has handed the sink over: a
  // page held whole is written to its part file (its writeback started when `synced_soon`) and
  // its facts taken from memory; any other is read back. Throws error(storage).
  page_facts examine(bool synced_soon);

  // Drops the received bytes, and the part file if one was made; never throws.
  void discard() noexcept;
  // Gives the received page its final name.
  void commit();

  // Why a write failed (the local disk), for the caller to rethrow.
  std::exception_ptr failure() const { return failure_; }
  std::uint64_t size() const { return size_; }
  // Where the bytes are until commit(), once any has been written; empty while none has.
  std::filesystem::path part_path() const;

 private:
  part_file& file();
  // Makes the held room large enough for `needed` bytes, counted against the run's cap; false
  // when the page is to go to its file instead (too large, no room left, a file already begun).
  bool grow(std::size_t needed) noexcept;
  void flush();
  // Lets the held bytes go, and their room with them when it counted against the cap.
  void drop_held() noexcept;

  std::filesystem::path final_path_;
  downloader& hooks_;
  std::shared_ptr<held_pages> budget_;
  std::optional<part_file> file_;  // made with the first write to the disk
  std::vector<char> held_;   // received, not yet written; its room is taken with the first byte
  std::size_t counted_ = 0;  // held_'s room counted against budget_ while the page is held whole
  std::size_t grown_ = 0;  // room past write_batch_bytes counted against budget_ as the page comes
  std::uint64_t size_ = 0;
  std::exception_ptr failure_;
};

// Reads a page file through once, in bounded memory, and starts its writeback when it is to be
// synced soon. Throws error(storage) when it cannot be read.
page_facts examine_page_file(const std::filesystem::path& path, bool synced_soon);

// The first and last page_edge_bytes of bytes already in memory.
std::string_view head_of(std::string_view bytes);
std::string_view tail_of(std::string_view bytes);

}  // namespace comicfetch::storage
