#include "storage/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "storage/group_sync.hpp"

namespace comicfetch::storage {

error storage_failure(const std::string& what, const std::filesystem::path& path,
                      int error_number) {
  std::string advice = "check the folder and its permissions";
  if (error_number == ENOSPC || error_number == EDQUOT || error_number == EFBIG) {
    advice = "free some space and run again; what is saved is kept";
  } else if (error_number == EACCES || error_number == EPERM || error_number == EROFS) {
    advice = "choose a writable folder (download.dir in the option file) or fix its permissions";
  } else if (error_number == EMFILE || error_number == ENFILE) {
    // The folder is fine: the process (or the system) is out of file descriptors.
    advice =
        "raise the limit of open files (ulimit -n) or lower network.connections, then run "
        "again; what is saved is kept";
  }
  return error(error_category::storage, "cannot " + what + " " + path.string() + ": " +
                                            std::strerror(error_number) + "; " + advice);
}

error book_given_up(const std::filesystem::path& book) {
  std::string name = book.filename().string();
  // Archives fail under their part file's name; the person knows the book's.
  if (is_part_name(name)) name.resize(name.size() - part_suffix.size());
  return error(error_category::interrupted,
               "stopped before " + name + " was finished; run comicfetch again to make it");
}

void give_up_if_stopping(const stop_check& stopping, const std::filesystem::path& book) {
  if (stopping && stopping()) throw book_given_up(book);
}

file_descriptor& file_descriptor::operator=(file_descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

file_descriptor::~file_descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

void file_descriptor::close(const std::filesystem::path& path) {
  const int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw storage_failure("write", path, errno);
}

namespace {

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path{"."};
}

// A descriptor on each file system the run writes to, opened before its first file there.
// Write-back errors are counted per file system, and a sync of the whole file system reports those
// that came after its descriptor was opened: opened first, it reports every one of ours, even one
// that some other program's sync of the same file system has already been told of.
struct file_system {
  explicit file_system(file_descriptor opened)
      : handle(std::move(opened)), sync([fd = handle.get()] {
          while (::syncfs(fd) != 0) {
            if (errno != EINTR) return errno;
          }
          return 0;
        }) {}
  file_descriptor handle;  // never closed before the process ends
  group_sync sync;
  // A folder where rename_durable_later left a name not yet synced, if any: the one to name
  // should the sync that settles it fail.
  std::filesystem::path unsettled;
};

class file_system_handles {
 public:
  // Called with each file just opened for writing.
  void note(int written_fd, const std::filesystem::path& written) {
    struct stat facts {};
    if (::fstat(written_fd, &facts) != 0) throw storage_failure("write", written, errno);
    const std::lock_guard lock{mutex_};
    if (!handles_.contains(facts.st_dev)) {
      handles_.emplace(facts.st_dev,
                       std::make_unique<file_system>(open_folder(folder_of(written))));
    }
  }

  // The file system holding `folder` (its descriptor opened now if no file was written there).
  file_system& of(const std::filesystem::path& folder) {
    struct stat facts {};
    if (::stat(folder.c_str(), &facts) != 0) throw storage_failure("open", folder, errno);
    const std::lock_guard lock{mutex_};
    auto found = handles_.find(facts.st_dev);
    if (found == handles_.end()) {
      found =
          handles_.emplace(facts.st_dev, std::make_unique<file_system>(open_folder(folder))).first;
    }
    return *found->second;
  }

  // Notes a name left unsynced in `folder`, on file system `where`.
  void leave_unsettled(file_system& where, const std::filesystem::path& folder) {
    const std::lock_guard lock{mutex_};
    where.unsettled = folder;
  }

  // The file systems holding names left unsynced, each with one of their folders; forgets them.
  std::vector<std::pair<file_system*, std::filesystem::path>> take_unsettled() {
    std::vector<std::pair<file_system*, std::filesystem::path>> found;
    const std::lock_guard lock{mutex_};
    for (auto& [device, where] : handles_) {
      if (!where->unsettled.empty()) found.emplace_back(where.get(), std::move(where->unsettled));
      where->unsettled.clear();
    }
    return found;
  }

 private:
  static file_descriptor open_folder(const std::filesystem::path& folder) {
    const int raw = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (raw < 0) throw storage_failure("open", folder, errno);
    return file_descriptor{raw};
  }

  std::mutex mutex_;
  std::map<dev_t, std::unique_ptr<file_system>> handles_;
};

file_system_handles& file_systems() {
  static file_system_handles handles;
  return handles;
}

file_descriptor open_for_writing(const std::filesystem::path& path) {
  // O_NOFOLLOW: a link planted where a page goes must not redirect the write elsewhere.
  const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (raw < 0) throw storage_failure("write", path, errno);
  file_descriptor fd{raw};
  file_systems().note(fd.get(), path);
  return fd;
}

void write_all(int fd, const char* data, std::size_t size, const std::filesystem::path& path) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw storage_failure("write", path, errno);
    }
    if (written == 0) throw storage_failure("write", path, ENOSPC);
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw storage_failure("rename to", to, errno);
}

#ifdef COMICFETCH_BENCH_NO_SYNC
// A benchmark build measures what syncing costs by leaving it out; never a product build.
constexpr bool syncing = false;
#else
constexpr bool syncing = true;
#endif

void sync_descriptor(int fd, const std::filesystem::path& path) {
  if (!syncing) return;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) throw storage_failure("flush to the disk", path, errno);
  }
}

void sync_opened(const std::filesystem::path& path, int flags) {
  if (!syncing) return;
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (raw < 0) throw storage_failure("open", path, errno);
  file_descriptor fd{raw};
  sync_descriptor(fd.get(), path);
  fd.close(path);
}

// Linux reports write-back errors to a sync of a whole file system from 5.8 on; before, it could
// succeed over data that never reached the disk.
constexpr std::pair<int, int> file_system_sync_reports_errors_since{5, 8};

bool file_system_sync_reports_errors() {
  static const bool reports = [] {
    utsname system{};
    int major = 0;
    int minor = 0;
    if (::uname(&system) != 0 || std::sscanf(system.release, "%d.%d", &major, &minor) != 2) {
      return false;
    }
    return std::pair{major, minor} >= file_system_sync_reports_errors_since;
  }();
  return reports;
}

}  // namespace

void sync_file(const std::filesystem::path& path) { sync_opened(path, O_NOFOLLOW); }

void sync_together(const std::filesystem::path& folder,
                   const std::vector<std::filesystem::path>& files) {
  sync_together({folder_files{folder, files}});
}

void sync_together(const std::vector<folder_files>& folders) {
  if (!syncing) return;
  if (!file_system_sync_reports_errors()) {
    for (const auto& [folder, files] : folders) {
      for (const auto& file : files) sync_file(file);
      sync_folder(folder);
      sync_folder(folder_of(folder));
    }
    return;
  }
  std::set<file_system*> synced;
  for (const auto& each : folders) {
    file_system& where = file_systems().of(each.folder);
    if (!synced.insert(&where).second) continue;
    if (const int failed = where.sync.run(); failed != 0) {
      throw storage_failure("flush to the disk", each.folder, failed);
    }
  }
}

void start_writeback(int fd) noexcept {
  if (!syncing) return;
  // Only a head start: a failure here shows again, and is reported, at the sync that counts.
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void sync_folder(const std::filesystem::path& path) { sync_opened(path, O_DIRECTORY); }

bool make_folder(const std::filesystem::path& path, folder_name name) {
  // The levels missing, innermost first. Each one made is synced in its parent once: on a file
  // system that does not journal names with data, a folder whose name never reached the disk
  // takes everything committed in it along when the power goes.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path level = path; !level.empty(); level = level.parent_path()) {
    std::error_code ignored;  // a level that cannot be looked at is tried, and fails, below
    if (std::filesystem::is_directory(level, ignored)) break;
    missing.push_back(level);
    if (level == level.parent_path()) break;
  }
  bool made = false;
  for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
    if (::mkdir(level->c_str(), 0755) == 0) {
      made = *level == path;
      if (!made || name == folder_name::synced_now) sync_folder(folder_of(*level));
    } else if (errno != EEXIST) {  // made meanwhile by another thread, which syncs it
      throw storage_failure("create the folder", *level, errno);
    }
  }
  if (!made && !std::filesystem::is_directory(path))
    throw storage_failure("create the folder", path, ENOTDIR);
  return made;
}

void write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                           durability how) {
  write_file_atomically(
      target, [bytes](const file_writer& write) { write(bytes); }, how);
}

std::filesystem::path part_name(const std::filesystem::path& target) {
  return target.string() + std::string{part_suffix};
}

bool is_part_name(std::string_view name) {
  return name.size() > part_suffix.size() && name.ends_with(part_suffix);
}

void write_file_atomically(const std::filesystem::path& target,
                           const std::function<void(const file_writer&)>& produce, durability how) {
  const std::filesystem::path part = part_name(target);
  try {
    file_descriptor fd = open_for_writing(part);
    produce([&](std::string_view bytes) { write_all(fd.get(), bytes.data(), bytes.size(), part); });
    if (how == durability::synced) sync_descriptor(fd.get(), part);
    fd.close(part);
    rename_over(part, target);
  } catch (...) {
    ::unlink(part.c_str());  // a full disk must not also be left holding half a file
    throw;
  }
  if (how == durability::synced) sync_folder(folder_of(target));
}

std::filesystem::path write_part(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path part = part_name(target);
  try {
    file_descriptor fd = open_for_writing(part);
    write_all(fd.get(), bytes.data(), bytes.size(), part);
    fd.close(part);
  } catch (...) {
    ::unlink(part.c_str());  // a full disk must not also be left holding half a file
    throw;
  }
  return part;
}

void rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  rename_over(from, to);
  sync_folder(folder_of(to));
}

void rename_durable_later(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!syncing) return rename_over(from, to);
  if (!file_system_sync_reports_errors()) return rename_durably(from, to);
  const auto folder = folder_of(to);
  file_system& where = file_systems().of(folder);
  rename_over(from, to);
  file_systems().leave_unsettled(where, folder);
}

void settle_renames() {
  for (const auto& [where, folder] : file_systems().take_unsettled()) {
    if (const int failed = where->sync.run(); failed != 0) {
      throw storage_failure("flush to the disk", folder, failed);
    }
  }
}

void remove_durably(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return;
    throw storage_failure("remove", path, errno);
  }
  sync_folder(folder_of(path));
}

std::vector<std::filesystem::directory_entry> list_folder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::directory_entry> entries;
  std::error_code failed;
  std::filesystem::directory_iterator it{folder, failed};
  if (failed == std::errc::no_such_file_or_directory) return entries;
  for (; !failed && it != std::filesystem::directory_iterator{}; it.increment(failed)) {
    entries.push_back(*it);
  }
  if (failed) throw storage_failure("read the folder", folder, failed.value());
  return entries;
}

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  struct closer {
    void operator()(DIR* listing) const noexcept { ::closedir(listing); }
  };
  const std::unique_ptr<DIR, closer> listing{::opendir(folder.c_str())};
  if (!listing) {
    const int code = errno;
    if (code == ENOENT) return names;
    throw storage_failure("read the folder", folder, code);
  }
  while (true) {
    errno = 0;  // readdir's end and its failure differ only by errno
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (const int code = errno; code != 0) throw storage_failure("read the folder", folder, code);
      return names;
    }
    const std::string_view name{entry->d_name};
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

part_file::part_file(std::filesystem::path final_path)
    : final_(std::move(final_path)), part_(part_name(final_)), fd_(open_for_writing(part_)) {}

void part_file::write(const char* data, std::size_t size) {
  write_all(fd_.get(), data, size, part_);
}

void part_file::commit() {
  fd_.close(part_);
  rename_over(part_, final_);
}

void part_file::discard() noexcept {
  if (fd_) {
    try {
      fd_.close(part_);
    } catch (...) {  // the file is being thrown away; its close error changes nothing
    }
  }
  ::unlink(part_.c_str());
}

pending_file::pending_file(std::filesystem::path final_path)
    : final_(std::move(final_path)), part_(part_name(final_)) {
  ::unlink(part_.c_str());
}

pending_file::~pending_file() {
  if (!published_) ::unlink(part_.c_str());
}

void pending_file::publish() {
  sync_file(part_);
  rename_over(part_, final_);
  published_ = true;
  // The rename is only durable once the folder's entry is on the disk too.
  sync_folder(folder_of(final_));
}

std::string read_small_file(const std::filesystem::path& path, std::size_t limit) {
  // Non-blocking: a pipe of that name, with nothing writing to it, reads as empty, not for ever.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return {};
  file_descriptor fd{raw};
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (bytes.size() > limit) return {};
  }
  return bytes;
}

}  // namespace comicfetch::storage
