#include "http/state_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace comicfetch::http {

void unique_fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string errno_text(int code) { return std::strerror(code); }

std::optional<file_lock> file_lock::try_take(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EWOULDBLOCK) return std::nullopt;
    throw file_trouble{"cannot lock it: " + errno_text(code)};
  }
  return file_lock{fd};
}

file_lock::~file_lock() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

void refuse_unless_ours(const struct stat& about) {
  if (about.st_uid != ::geteuid()) throw file_trouble{"it belongs to another user"};
  if (about.st_nlink > 1) throw file_trouble{"it has more than one name (a hard link)"};
}

void make_state_folder(const std::filesystem::path& folder) {
  std::error_code failed;
  std::filesystem::create_directories(folder.parent_path(), failed);
  if (failed) throw file_trouble{"cannot create its folder: " + failed.message()};
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw file_trouble{"cannot create its folder: " + errno_text(errno)};
  }
}

void open_state_file(const std::filesystem::path& file, unique_fd& fd,
                     const std::function<void(const std::string&)>& started_afresh) {
  make_state_folder(file.parent_path());
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int opened =
        ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    const int code = errno;
    fd.reset(opened);
    struct stat about {};
    if (fd && ::fstat(fd.get(), &about) == 0 && S_ISREG(about.st_mode)) {
      refuse_unless_ours(about);
      return;
    }
    const std::string why = fd ? "it is not a regular file" : errno_text(code);
    fd.reset();
    // Nothing in its place, yet it cannot be made: the folder is not writable.
    struct stat there {};
    if (attempt > 0 || ::lstat(file.c_str(), &there) != 0) throw file_trouble{why};
    if (there.st_uid != ::geteuid()) throw file_trouble{"it belongs to another user"};
    // Something of ours that is not a readable file sits in its place: start afresh.
    std::error_code failed;
    std::filesystem::remove(file, failed);
    if (failed) throw file_trouble{why + ", and it cannot be removed: " + failed.message()};
    if (started_afresh) started_afresh(why);
  }
}

std::optional<file_lock> lock_state_file(
    const std::filesystem::path& file, unique_fd& fd,
    const std::function<void(const std::string&)>& started_afresh, struct stat* locked) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!fd) open_state_file(file, fd, started_afresh);
    {
      auto held = file_lock::try_take(fd.get());
      if (!held) return std::nullopt;
      struct stat about {};
      if (::fstat(fd.get(), &about) != 0) throw file_trouble{errno_text(errno)};
      if (about.st_nlink > 0) {
        refuse_unless_ours(about);
        if (locked != nullptr) *locked = about;
        return held;
      }
    }  // unlocked before the descriptor closes
    fd.reset();
  }
  throw file_trouble{"it keeps being removed"};
}

}  // namespace comicfetch::http
