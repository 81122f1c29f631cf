// An output stream's buffer over a file being written by a library that writes through a
// std::ostream (the PDF library). Its bytes are gathered in large pieces and written by a thread
// of its own, so the thread making the file goes on while the disk takes the last piece. A seek
// within what is still gathered moves in the piece: the PDF library steps back over a few bytes
// it has just written at each stream it begins, which would otherwise cost a write each time.
// The first write that fails is remembered with its errno (the library's own file output does not
// report a failed close), and nothing after it is written.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <streambuf>
#include <thread>
#include <vector>

#include "storage/files.hpp"

namespace comicfetch::storage {

class file_output : public std::streambuf {
 public:
  // Starts the writing thread; the file is written from its start, whatever its offset.
  explicit file_output(file_descriptor fd);
  // What is still waiting to be written is dropped: a file not settled is not to be kept.
  ~file_output() override;
  file_output(const file_output&) = delete;
  file_output& operator=(const file_output&) = delete;

  // The errno of the first write that failed, 0 while none has; after settle(), for every byte
  // handed over.
  int failure() const noexcept { return failure_.load(); }
  // Hands over what is gathered and waits until every byte handed over is written, or failed.
  void settle();
  // Starts the writeback (storage::start_writeback) of every byte handed over so far, on the
  // writing thread once those are written: the sync that ends the file then waits less.
  void start_writeback();
  // The file; once settled, nothing else touches it.
  file_descriptor& fd() noexcept { return fd_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize count) override;
  int sync() override;  // hands over what is gathered, without waiting for it
  pos_type seekoff(off_type offset, std::ios_base::seekdir from, std::ios_base::openmode) override;
  pos_type seekpos(pos_type at, std::ios_base::openmode which) override;

 private:
  struct piece {
    std::vector<char> bytes;
    std::size_t size = 0;
    std::uint64_t at = 0;    // the file offset of its first byte
    bool writeback = false;  // no bytes: start the writeback of those before it
  };
  // Queues what is gathered and starts gathering at the position reached. False once a write has
  // failed.
  bool hand_over();
  // Makes room_ a spare room, or a new one while fewer than most_rooms are made, else waits for
  // the writing thread to give one back.
  void take_room();
  // Bytes gathered in the current room: up to the furthest written, a seek back included.
  std::size_t gathered() const noexcept;
  void write_pieces() noexcept;
  // 0, or the errno of the write that failed.
  int write_piece(const piece& p) const noexcept;

  file_descriptor fd_;
  std::vector<char> room_;      // the put area
  std::uint64_t room_at_ = 0;   // the file offset of room_'s first byte
  std::size_t furthest_ = 0;    // bytes of room_ written before a seek back within it
  std::uint64_t file_end_ = 0;  // past the last byte handed over
  std::mutex lock_;
  std::condition_variable queued_;   // to the writing thread: a piece, or the end
  std::condition_variable written_;  // from it: a piece written, its room spare
  std::deque<piece> queue_;
  std::vector<std::vector<char>>
      spare_;              // capacity for every room, so giving one back never allocates
  std::size_t rooms_ = 1;  // made so far, room_ included
  bool writing_ = false;   // the thread has taken a piece it has not finished
  bool ending_ = false;
  std::atomic<int> failure_{0};
  std::thread writer_;  // last: it starts once everything it reads is made
};

}  // namespace comicfetch::storage
