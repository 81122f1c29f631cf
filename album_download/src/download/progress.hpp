// The default downloader, with its outside world (clock, output, terminal width) as a seam so the
// display can be driven in tests at any moment and any width.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>

#include "comicfetch/comicfetch.hpp"

namespace comicfetch::download {

struct progress_terminal {
  std::ostream* out = nullptr;  // standard error, for the program
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<int()> columns;  // asked at every redraw
  bool is_terminal = false;      // decides the automatic mode
};

std::unique_ptr<downloader> make_progress_downloader(const option& settings,
                                                     progress_terminal terminal);

}  // namespace comicfetch::download
