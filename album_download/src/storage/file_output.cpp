#include "storage/file_output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace comicfetch::storage {
namespace {

// Writes reach the disk in pieces this large: few calls, and a page or two of memory.
constexpr std::size_t room_bytes = 1 << 20;
// Rooms a file may hold at once: one gathered while the others wait or are written. The writing
// thread takes a piece in a fraction of the time a PDF's thread gathers one, so more than one
// waiting is seldom needed, and 4 MiB in all is little beside the pages being prepared.
constexpr std::size_t most_rooms = 4;

}  // namespace

file_output::file_output(file_descriptor fd) : fd_(std::move(fd)), room_(room_bytes) {
  spare_.reserve(most_rooms);
  setp(room_.data(), room_.data() + room_.size());
  writer_ = std::thread([this] { write_pieces(); });
}

file_output::~file_output() {
  {
    const std::lock_guard hold(lock_);
    ending_ = true;
    queue_.clear();
  }
  queued_.notify_all();
  writer_.join();
}

std::size_t file_output::gathered() const noexcept {
  return std::max(furthest_, static_cast<std::size_t>(pptr() - pbase()));
}

bool file_output::hand_over() {
  if (failure_.load() != 0) return false;
  try {
    const std::size_t size = gathered();
    const std::uint64_t reached = room_at_ + static_cast<std::uint64_t>(pptr() - pbase());
    setp(nullptr, nullptr);  // no room until one is taken: a failure to make one leaves none
    if (size > 0) {
      file_end_ = std::max(file_end_, room_at_ + size);
      piece handed{std::move(room_), size, room_at_, false};
      room_ = {};
      {
        const std::lock_guard hold(lock_);
        try {
          queue_.push_back(std::move(handed));
        } catch (...) {
          --rooms_;  // it goes with `handed`
          throw;
        }
      }
      queued_.notify_one();
    }
    room_at_ = reached;
    furthest_ = 0;
    if (room_.empty()) take_room();
    setp(room_.data(), room_.data() + room_.size());
  } catch (...) {
    // Bytes that were not handed over are lost: the file must never pass for whole.
    failure_.store(ENOMEM);
    throw;
  }
  return failure_.load() == 0;
}

void file_output::take_room() {
  std::unique_lock hold(lock_);
  written_.wait(hold, [this] { return !spare_.empty() || rooms_ < most_rooms; });
  if (!spare_.empty()) {
    room_ = std::move(spare_.back());
    spare_.pop_back();
    return;
  }
  ++rooms_;  // counted before it is made, so no other room is made for it meanwhile
  hold.unlock();
  try {
    room_.resize(room_bytes);
  } catch (...) {
    hold.lock();
    --rooms_;
    throw;
  }
}

file_output::int_type file_output::overflow(int_type c) {
  if (!hand_over()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize file_output::xsputn(const char* data, std::streamsize count) {
  std::streamsize done = 0;
  while (done < count) {
    if (pptr() == epptr() && !hand_over()) return done;
    const auto room = static_cast<std::streamsize>(epptr() - pptr());
    const std::streamsize part = std::min(room, count - done);
    std::memcpy(pptr(), data + done, static_cast<std::size_t>(part));
    pbump(static_cast<int>(part));
    done += part;
  }
  return done;
}

int file_output::sync() { return hand_over() ? 0 : -1; }

file_output::pos_type file_output::seekoff(off_type offset, std::ios_base::seekdir from,
                                           std::ios_base::openmode) {
  const std::size_t size = gathered();
  const auto here = static_cast<off_type>(room_at_ + static_cast<std::uint64_t>(pptr() - pbase()));
  const auto end = static_cast<off_type>(std::max(file_end_, room_at_ + size));
  const off_type base = from == std::ios_base::beg ? 0 : from == std::ios_base::cur ? here : end;
  if ((offset > 0 && base > std::numeric_limits<off_type>::max() - offset) || base + offset < 0) {
    return pos_type(off_type(-1));
  }
  const auto target = static_cast<std::uint64_t>(base + offset);
  if (target >= room_at_ && target <= room_at_ + size) {
    // Within what is gathered: the bytes past the new position stay, and are written with it.
    furthest_ = size;
    setp(room_.data(), room_.data() + room_.size());
    pbump(static_cast<int>(target - room_at_));
    return pos_type(off_type(target));
  }
  if (!hand_over()) return pos_type(off_type(-1));
  room_at_ = target;
  return pos_type(off_type(target));
}

file_output::pos_type file_output::seekpos(pos_type at, std::ios_base::openmode which) {
  return seekoff(off_type(at), std::ios_base::beg, which);
}

void file_output::settle() {
  hand_over();
  std::unique_lock hold(lock_);
  written_.wait(hold, [this] { return queue_.empty() && !writing_; });
}

void file_output::start_writeback() {
  if (!hand_over()) return;
  {
    const std::lock_guard hold(lock_);
    queue_.push_back({{}, 0, 0, true});
  }
  queued_.notify_one();
}

void file_output::write_pieces() noexcept {
  for (;;) {
    piece next;
    {
      std::unique_lock hold(lock_);
      queued_.wait(hold, [this] { return ending_ || !queue_.empty(); });
      if (ending_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
    }
    // After a failure nothing more is written: the file is not to be kept.
    if (failure_.load() == 0) {
      if (next.writeback) {
        storage::start_writeback(fd_.get());
      } else if (const int failed = write_piece(next); failed != 0) {
        failure_.store(failed);
      }
    }
    {
      const std::lock_guard hold(lock_);
      if (!next.writeback) spare_.push_back(std::move(next.bytes));  // within its capacity
      writing_ = false;
    }
    written_.notify_all();
  }
}

int file_output::write_piece(const piece& p) const noexcept {
  std::size_t done = 0;
  while (done < p.size) {
    const ssize_t wrote =
        ::pwrite(fd_.get(), p.bytes.data() + done, p.size - done, static_cast<off_t>(p.at + done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return wrote < 0 ? errno : EIO;
    done += static_cast<std::size_t>(wrote);
  }
  return 0;
}

}  // namespace comicfetch::storage
