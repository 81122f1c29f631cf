#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "comicfetch/comicfetch.hpp"

namespace comicfetch {
namespace {

option& loaded_option() {
  static option value;
  return value;
}

// Started with a standard descriptor closed (2>&-), the next file opened would take its number,
// and a progress line written to it would land in a page, a manifest or the ledger. Each closed
// one is opened on /dev/null instead, for the life of the process, as the standard streams are.
void open_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened == fd) continue;
    if (opened >= 0) ::close(opened);
    throw error(error_category::other,
                "standard descriptor " + std::to_string(fd) +
                    " is closed and /dev/null cannot be opened in its place; start comicfetch "
                    "with standard input, output and error open");
  }
}

}  // namespace

void initialise() {
  open_closed_standard_descriptors();
  static std::once_flag curl_once;
  CURLcode code = CURLE_OK;
  std::call_once(curl_once, [&] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) {
    throw error(error_category::other,
                std::string{"cannot set up the network library: "} + curl_easy_strerror(code));
  }
  loaded_option() = load_default_option();
}

const option& default_option() { return loaded_option(); }

}  // namespace comicfetch
