// What every archive we write (CBZ, EPUB) shares: an owner for libzip's handle, one way to turn
// its errors into a storage error a person can act on, and the sources that move page bytes in
// large pieces (libzip's own file sources read and write a few KB per call).
#pragma once

#include <zip.h>

#include <filesystem>
#include <memory>
#include <string>

#include "storage/files.hpp"

namespace comicfetch::storage {

// An open archive; dropped without writing unless closed.
struct archive_deleter {
  void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
using zip_archive = std::unique_ptr<zip_t, archive_deleter>;

// Throws error(storage) for what libzip says went wrong with `za` (null: it gave no reason), or
// error(interrupted) when it gave up because the run is stopping.
[[noreturn]] void zip_failure(const std::string& what, const std::filesystem::path& path,
                              zip_t* za);

// `path` opened for reading, its structure checked; empty if it cannot be opened as an archive.
zip_archive open_archive(const std::filesystem::path& path);

// A new, empty archive that zip_close writes to `part` (created or truncated) in large writes,
// leaving the syncing and naming to the caller. zip_close asks `stopping` (when given; it must
// outlive the close) between entries, and once it says so gives up, removes `part` and fails as
// interrupted. Throws error(storage).
zip_archive create_archive(const std::filesystem::path& part, const stop_check* stopping = nullptr);

// Adds `file` as entry `name`, stored (pages are compressed images already) or deflated; the
// file is read whole, in one piece, when the archive is written. Throws error(storage) naming
// `target`.
void add_file(zip_t* za, const std::filesystem::path& file, const std::string& name, bool compress,
              const std::filesystem::path& target);

}  // namespace comicfetch::storage
