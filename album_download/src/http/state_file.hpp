// Files of the user's state folder (the shared rate budget, the account's tokens): private to the
// user, read and written only when they are the user's own under one name, each under a lock that
// is never waited for.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace comicfetch::http {

// Owns a file descriptor.
class unique_fd {
 public:
  explicit unique_fd(int fd = -1) noexcept : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) noexcept;

 private:
  int fd_;
};

// Something about a state file that stops it from being used.
struct file_trouble {
  std::string why;
};

std::string errno_text(int code);

// Holds an exclusive flock on a descriptor until destroyed; never waits for it.
class file_lock {
 public:
  // Empty when another process holds the lock.
  static std::optional<file_lock> try_take(int fd);
  ~file_lock();
  file_lock(file_lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  file_lock(const file_lock&) = delete;
  file_lock& operator=(const file_lock&) = delete;
  file_lock& operator=(file_lock&&) = delete;

 private:
  explicit file_lock(int fd) : fd_(fd) {}
  int fd_;
};

// Anyone who may write the folder could leave a file for us to read or a link to a file of ours:
// only a file of our own, under one name, is read or written. Throws file_trouble.
void refuse_unless_ours(const struct stat& about);

// Makes the state folder (0700: what is in it steers every run of this user). Throws
// file_trouble.
void make_state_folder(const std::filesystem::path& folder);

// Opens `file` (made 0600 when missing) in its state folder, never through a link. Something of
// ours in its place that is no regular file is removed and `started_afresh` told why. Throws
// file_trouble.
void open_state_file(const std::filesystem::path& file, unique_fd& fd,
                     const std::function<void(const std::string&)>& started_afresh);

// Locks the file, reopening it when another process removed it meanwhile; empty while another
// process holds the lock. `locked`, when given, gets the file's status as the lock found it (its
// size is what there is to read). Throws file_trouble.
std::optional<file_lock> lock_state_file(
    const std::filesystem::path& file, unique_fd& fd,
    const std::function<void(const std::string&)>& started_afresh, struct stat* locked = nullptr);

}  // namespace comicfetch::http
