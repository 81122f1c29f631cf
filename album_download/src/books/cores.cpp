#include "books/cores.hpp"

#include <sched.h>

#include <thread>

namespace comicfetch::books {

unsigned usable_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  return std::thread::hardware_concurrency();  // 0 when it cannot tell either
}

}  // namespace comicfetch::books
