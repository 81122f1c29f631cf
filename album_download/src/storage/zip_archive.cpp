#include "storage/zip_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "storage/files.hpp"

namespace comicfetch::storage {
namespace {

// Archive bytes reach the disk in pieces this large: a few hundred writes for a volume instead of
// tens of thousands, for a megabyte of memory while an archive is written.
constexpr std::size_t output_buffer_bytes = 1 << 20;

// The archive's file, for libzip's write commands. libzip writes an entry's header, its data, then
// seeks back to complete the header: bytes are kept until a seek or a full buffer, then written
// where they belong.
struct archive_output {
  std::filesystem::path path;
  file_descriptor fd;
  std::vector<char> buffer;
  zip_uint64_t buffer_at = 0;  // where the buffer's first byte goes
  zip_uint64_t position = 0;
  zip_uint64_t end = 0;
  zip_error_t error{};

  bool fail(int zip_code, int system_code) {
    zip_error_set(&error, zip_code, system_code);
    return false;
  }

  bool drain() {
    std::size_t done = 0;
    while (done < buffer.size()) {
      const ssize_t wrote = ::pwrite(fd.get(), buffer.data() + done, buffer.size() - done,
                                     static_cast<off_t>(buffer_at + done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return fail(ZIP_ER_WRITE, wrote < 0 ? errno : EIO);
      done += static_cast<std::size_t>(wrote);
    }
    buffer.clear();
    // The archive is synced once written: its bytes may as well start for the disk now.
    start_writeback(fd.get());
    return true;
  }

  zip_int64_t write(const void* data, zip_uint64_t length) {
    if (buffer.empty()) buffer_at = position;
    const auto* bytes = static_cast<const char*>(data);
    buffer.insert(buffer.end(), bytes, bytes + length);
    position += length;
    end = std::max(end, position);
    if (buffer.size() >= output_buffer_bytes && !drain()) return -1;
    return static_cast<zip_int64_t>(length);
  }

  zip_int64_t command(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_WRITABLE;
      case ZIP_SOURCE_STAT:
        // Nothing to read: the archive is new (libzip knows "missing" as a read error ENOENT).
        zip_error_set(&error, ZIP_ER_READ, ENOENT);
        return -1;
      case ZIP_SOURCE_BEGIN_WRITE: {
        const int raw =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (raw < 0) {
          fail(ZIP_ER_OPEN, errno);
          return -1;
        }
        fd = file_descriptor{raw};
        buffer.reserve(output_buffer_bytes);
        position = end = 0;
        return 0;
      }
      case ZIP_SOURCE_WRITE:
        return write(data, length);
      case ZIP_SOURCE_SEEK_WRITE: {
        auto* seek = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &error);
        if (seek == nullptr || !drain()) return -1;
        const zip_int64_t at = zip_source_seek_compute_offset(position, end, data, length, &error);
        if (at < 0) return -1;
        position = static_cast<zip_uint64_t>(at);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(position);
      case ZIP_SOURCE_COMMIT_WRITE:
        if (!drain()) return -1;
        try {
          fd.close(path);  // a late write error shows here
        } catch (const std::exception&) {
          fail(ZIP_ER_WRITE, EIO);
          return -1;
        }
        return 0;
      case ZIP_SOURCE_ROLLBACK_WRITE:
      case ZIP_SOURCE_REMOVE:
        fd = file_descriptor{};
        buffer.clear();
        ::unlink(path.c_str());
        return 0;
      default:
        zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

// A file added to an archive: its size from the start, its bytes read whole when its entry is
// written and let go right after, so an archive of any size holds one page in memory.
struct file_input {
  std::filesystem::path path;
  zip_uint64_t size = 0;
  time_t modified = 0;
  std::unique_ptr<char[]> bytes;  // not zeroed first: every byte is read over
  std::size_t at = 0;
  zip_error_t error{};

  bool load() {
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) {
      zip_error_set(&error, ZIP_ER_OPEN, errno);
      return false;
    }
    const file_descriptor fd{raw};
    // One byte more than it had when added tells a file that changed since: never half a page.
    const std::size_t room = static_cast<std::size_t>(size) + 1;
    bytes = std::make_unique_for_overwrite<char[]>(room);
    std::size_t got = 0;
    for (;;) {
      const ssize_t read = ::read(fd.get(), bytes.get() + got, room - got);
      if (read < 0 && errno == EINTR) continue;
      if (read < 0) {
        zip_error_set(&error, ZIP_ER_READ, errno);
        return false;
      }
      if (read == 0 || (got += static_cast<std::size_t>(read)) == room) break;
    }
    if (got != size) {
      zip_error_set(&error, ZIP_ER_READ, EIO);
      return false;
    }
    at = 0;
    return true;
  }

  zip_int64_t command(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_READABLE;
      case ZIP_SOURCE_STAT: {
        auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error);
        if (stat == nullptr) return -1;
        zip_stat_init(stat);
        stat->size = size;
        stat->mtime = modified;
        stat->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_OPEN:
        return load() ? 0 : -1;
      case ZIP_SOURCE_READ: {
        const std::size_t count = std::min<std::size_t>(length, size - at);
        std::memcpy(data, bytes.get() + at, count);
        at += count;
        return static_cast<zip_int64_t>(count);
      }
      case ZIP_SOURCE_CLOSE:
        bytes.reset();
        return 0;
      default:
        zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

// What both sources answer alike; the rest is theirs.
template <typename state>
zip_int64_t dispatch(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* source = static_cast<state*>(user);
  switch (command) {
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
      delete source;
      return 0;
    default:
      return source->command(data, length, command);
  }
}

// libzip sets up what a writable source must support in statics of its own, unguarded, on its
// first open: a second thread opening at that moment can see half of them and get its new archive
// silently read-only ("Read-only archive" at the first entry added). Books are made on several
// threads, so every open goes through this lock.
std::mutex& opening_lock() {
  static std::mutex lock;
  return lock;
}

// libzip's cancel callback: non-zero gives the close up. Nothing may escape into C.
int ask_stopping(zip_t* /*archive*/, void* stopping) {
  try {
    return (*static_cast<const stop_check*>(stopping))() ? 1 : 0;
  } catch (...) {
    return 1;  // a check that cannot answer stops the book rather than the process
  }
}

}  // namespace

void zip_failure(const std::string& what, const std::filesystem::path& path, zip_t* za) {
  const zip_error_t* problem = za != nullptr ? zip_get_error(za) : nullptr;
  if (problem != nullptr && zip_error_code_zip(problem) == ZIP_ER_CANCELLED) {
    throw book_given_up(path);
  }
  const int system_error = problem != nullptr ? zip_error_code_system(problem) : 0;
  if (system_error != 0 && zip_error_system_type(problem) == ZIP_ET_SYS) {
    throw storage_failure(what, path, system_error);
  }
  throw error(error_category::storage,
              "cannot " + what + " " + path.string() + ": " +
                  (problem != nullptr ? zip_error_strerror(const_cast<zip_error_t*>(problem))
                                      : "unknown zip error") +
                  "; check the disk and run again");
}

zip_archive open_archive(const std::filesystem::path& path) {
  int ignored = 0;  // the callers say what a file that is not an archive means to them
  const std::lock_guard opening{opening_lock()};
  return zip_archive{zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &ignored)};
}

zip_archive create_archive(const std::filesystem::path& part, const stop_check* stopping) {
  auto* output = new archive_output{};
  output->path = part;
  zip_error_init(&output->error);
  zip_error_t problem;
  zip_error_init(&problem);
  zip_source_t* source = zip_source_function_create(dispatch<archive_output>, output, &problem);
  if (source == nullptr) {
    delete output;
    zip_error_fini(&problem);
    throw error(error_category::storage, "cannot create " + part.string() + ": out of memory");
  }
  zip_archive za;
  {
    const std::lock_guard opening{opening_lock()};
    za.reset(zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &problem));
  }
  if (!za) {
    zip_source_free(source);  // frees `output` too
    const std::string text = zip_error_strerror(&problem);
    zip_error_fini(&problem);
    throw error(error_category::storage, "cannot create " + part.string() + ": " + text);
  }
  zip_error_fini(&problem);
  if (stopping != nullptr && *stopping &&
      zip_register_cancel_callback_with_state(za.get(), ask_stopping, nullptr,
                                              const_cast<stop_check*>(stopping)) != 0) {
    zip_failure("prepare", part, za.get());
  }
  return za;
}

void add_file(zip_t* za, const std::filesystem::path& file, const std::string& name, bool compress,
              const std::filesystem::path& target) {
  struct stat about {};
  if (::stat(file.c_str(), &about) != 0) throw storage_failure("read", file, errno);
  auto* input = new file_input{};
  input->path = file;
  input->size = static_cast<zip_uint64_t>(about.st_size);
  input->modified = about.st_mtime;
  zip_error_init(&input->error);
  zip_source_t* source = zip_source_function(za, dispatch<file_input>, input);
  if (source == nullptr) {
    delete input;
    zip_failure("read " + file.string() + " into", target, za);
  }
  const zip_int64_t index = zip_file_add(za, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    zip_failure("add " + name + " to", target, za);
  }
  if (zip_set_file_compression(za, static_cast<zip_uint64_t>(index),
                               compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0) {
    zip_failure("add " + name + " to", target, za);
  }
}

}  // namespace comicfetch::storage
