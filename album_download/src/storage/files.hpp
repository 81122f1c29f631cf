// Files that never look complete before they are: written under a temporary name, then renamed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "comicfetch/comicfetch.hpp"

namespace comicfetch::storage {

// A failure of the local disk, with the path and what to do.
error storage_failure(const std::string& what, const std::filesystem::path& path, int error_number);

// Owns one file descriptor.
class file_descriptor {
 public:
  file_descriptor() = default;
  explicit file_descriptor(int fd) noexcept : fd_(fd) {}
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;
  file_descriptor(file_descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  file_descriptor& operator=(file_descriptor&& other) noexcept;
  ~file_descriptor();
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes and reports a failure to close (which can be a late write error).
  void close(const std::filesystem::path& path);

 private:
  int fd_ = -1;
};

void make_folder(const std::filesystem::path& path);

// Writes bytes to `<target>.part`, flushes them to the disk and renames over target.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// A page being received: `<final>.part` until commit() renames it.
class part_file {
 public:
  explicit part_file(std::filesystem::path final_path);
  void write(const char* data, std::size_t size);
  // Closes and renames to the final name.
  void commit();
  // Closes and removes the partial file; never throws.
  void discard() noexcept;
  const std::filesystem::path& final_path() const { return final_; }

 private:
  std::filesystem::path final_;
  std::filesystem::path part_;
  file_descriptor fd_;
};

std::string read_small_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace comicfetch::storage
