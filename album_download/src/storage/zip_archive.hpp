// What every archive we write (CBZ, EPUB) shares: an owner for libzip's handle and one way to
// turn its errors into a storage error a person can act on.
#pragma once

#include <zip.h>

#include <filesystem>
#include <memory>
#include <string>

namespace comicfetch::storage {

// An open archive; dropped without writing unless closed.
struct archive_deleter {
  void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
using zip_archive = std::unique_ptr<zip_t, archive_deleter>;

// Throws error(storage) for what libzip says went wrong with `za` (null: it gave no reason).
[[noreturn]] void zip_failure(const std::string& what, const std::filesystem::path& path,
                              zip_t* za);

}  // namespace comicfetch::storage
