// The default downloader, with its outside world (clock, output, terminal width) as a seam so the
// display can be driven in tests at any moment and any width.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>

#include "comicfetch/comicfetch.hpp"
#include "http/engine.hpp"

namespace comicfetch::download {

struct progress_terminal {
  std::ostream* out = nullptr;  // standard error, for the program
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<int()> columns;  // asked at every redraw
  bool is_terminal = false;      // decides the automatic mode
};

// What the default downloader hears besides the public hooks: the at-home budget as the engine
// reads it (other runs' calls, a hold), for its time left.
class budget_listener {
 public:
  virtual void budget_seen(const http::budget_outlook& seen) = 0;

 protected:
  ~budget_listener() = default;
};

std::unique_ptr<downloader> make_progress_downloader(const option& settings,
                                                     progress_terminal terminal);

// The engine's one wait path goes to the downloader's waiting hook; the default downloader also
// hears the at-home budget as the engine reads it, for its time left.
void connect_progress(http::engine& engine, downloader& hooks);

}  // namespace comicfetch::download
