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

// A whole file that a library writes under a temporary name (`<final>.part`): removed on
// destruction unless publish() flushed it to the disk and gave it its final name, so the final
// name only ever shows a whole file, even after a power cut.
class pending_file {
 public:
  // Removes a `.part` left by an earlier run that stopped.
  explicit pending_file(std::filesystem::path final_path);
  pending_file(const pending_file&) = delete;
  pending_file& operator=(const pending_file&) = delete;
  ~pending_file();
  // Where the library writes.
  const std::filesystem::path& path() const { return part_; }
  const std::filesystem::path& final_path() const { return final_; }
  // Syncs the file, renames it over the final name, then syncs the folder that holds the name.
  void publish();

 private:
  std::filesystem::path final_;
  std::filesystem::path part_;
  bool published_ = false;
};

std::string read_small_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace comicfetch::storage
