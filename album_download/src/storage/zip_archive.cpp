#include "storage/zip_archive.hpp"

#include "storage/files.hpp"

namespace comicfetch::storage {

void zip_failure(const std::string& what, const std::filesystem::path& path, zip_t* za) {
  const zip_error_t* problem = za != nullptr ? zip_get_error(za) : nullptr;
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

}  // namespace comicfetch::storage
