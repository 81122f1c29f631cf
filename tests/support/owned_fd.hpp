// A file descriptor the tests own: closed when it goes.
#pragma once

#include <unistd.h>

namespace test_support {

class owned_fd {
 public:
  explicit owned_fd(int fd) : fd_(fd) {}
  ~owned_fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace test_support
