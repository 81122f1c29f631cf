// Files that never look complete before they are: written under a temporary name, then renamed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

enum class folder_name {
  synced_now,
  // The caller makes the folder's own name durable with what it puts in it (sync_together), so
  // it is not synced alone; the levels above it still are.
  synced_with_contents,
};

// Makes the folder and any level missing above it; each level made is synced in its parent once,
// so its name survives a power cut with what is later committed in it. Syncs: call it on a disk
// thread, never on the loop. Returns whether `path` itself was made by this call, and so holds
// nothing yet. Throws error(storage).
bool make_folder(const std::filesystem::path& path, folder_name name = folder_name::synced_now);

// Flushes a file's data (or a folder's entries) to stable storage. Throws error(storage).
void sync_file(const std::filesystem::path& path);
void sync_folder(const std::filesystem::path& path);
// Flushes the files in `folder`, their names and the folder's own name in its parent, to stable
// storage at once: one sync of the file system that holds them (what the disk would be asked for
// anyway, in one journal commit instead of one a file, shared with the chapters committed at the
// same time), or each file, the folder and its parent in turn on a kernel whose sync of a whole
// file system does not report write-back errors. Once a sync of a file system has failed, every
// later one there fails too. Throws error(storage).
void sync_together(const std::filesystem::path& folder,
                   const std::vector<std::filesystem::path>& files);
// Files of one folder, to be synced with those of other folders.
struct folder_files {
  std::filesystem::path folder;
  std::vector<std::filesystem::path> files;
};
// As above for several folders at once: one sync of each file system holding them.
void sync_together(const std::vector<folder_files>& folders);
// Starts writing a file's data to the disk without waiting for it, so its sync later waits less.
void start_writeback(int fd) noexcept;

// What a file is called while it is written: no reader takes `<name>.part` for the file itself,
// and every run sweeps the ones a stopped run left.
inline constexpr std::string_view part_suffix = ".part";
std::filesystem::path part_name(const std::filesystem::path& target);
// Whether `name` is a part file's (not the bare suffix, which is a hidden file's name).
bool is_part_name(std::string_view name);

// Writes bytes to `<target>.part`, unsynced, and returns its path: for a file made durable with
// others (sync_together) before it is renamed over target (rename_durably).
std::filesystem::path write_part(const std::filesystem::path& target, std::string_view bytes);

enum class durability {
  synced,      // after a power cut, target holds either its old bytes or all the new ones
  not_needed,  // a file whose loss costs nothing but work: still never seen half-written
};

// Writes bytes to `<target>.part` and renames it over target, syncing as asked.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                           durability how = durability::synced);
// Appends bytes to the file being written.
using file_writer = std::function<void(std::string_view)>;
// As above, for a file made in pieces: `produce` hands them to the writer it is given, in order,
// so the whole text never needs to be in memory. Should it throw, no file is left behind.
void write_file_atomically(const std::filesystem::path& target,
                           const std::function<void(const file_writer&)>& produce,
                           durability how = durability::synced);

// Asked while a book is written, between its pages: true once the run is stopping, and the book
// is then dropped unfinished (an older one there stays). Empty: the book is always finished.
using stop_check = std::function<bool()>;
// Throws error(interrupted) naming `book` when `stopping` says the run is stopping.
void give_up_if_stopping(const stop_check& stopping, const std::filesystem::path& book);
// The error a book given up that way ends with.
error book_given_up(const std::filesystem::path& book);

// Renames and syncs the folder, so the new name survives a power cut.
void rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames a file whose bytes are durable already; its new name becomes durable with the next sync
// of its file system (another chapter's sync_together, or settle_renames), not with a sync of its
// own. For a chapter's mark: until then a power cut can only lose the mark, and the chapter is
// fetched again. Where a sync of a whole file system does not report errors, as rename_durably.
void rename_durable_later(const std::filesystem::path& from, const std::filesystem::path& to);
// Makes every name rename_durable_later gave durable: one sync of each file system holding one.
// Called before a run says what it saved. Throws error(storage).
void settle_renames();

// Removes a file, and makes the removal durable: used where the file's presence means something.
void remove_durably(const std::filesystem::path& path);

// The entries of a folder; nothing when it does not exist. A folder that cannot be read, or fails
// while it is read, is a storage error naming it.
std::vector<std::filesystem::directory_entry> list_folder(const std::filesystem::path& folder);
// The same, names only ("." and ".." aside): no path is made for each entry, where a chapter's
// folder is listed twice a chapter only to pick a few names out.
std::vector<std::string> folder_names(const std::filesystem::path& folder);

// A page being received: `<final>.part` until commit() renames it.
class part_file {
 public:
  explicit part_file(std::filesystem::path final_path);
  void write(const char* data, std::size_t size);
  // Closes and renames to the final name.
  void commit();
  // Closes and removes the partial file; never throws.
  void discard() noexcept;
  // See storage::start_writeback.
  void start_writeback() noexcept { storage::start_writeback(fd_.get()); }
  // Where the bytes are until commit().
  const std::filesystem::path& path() const { return part_; }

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
