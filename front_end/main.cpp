// The console program: prompt for one identifier, download that album, end.
#include <comicfetch/comicfetch.hpp>

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

namespace {

// Set once before the download starts; read by the handler (async-signal-safe flags only).
volatile std::sig_atomic_t downloading = 0;
volatile std::sig_atomic_t error_is_terminal = 0;

void say(const char* text, std::size_t size) {
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text, size);
}

// Say why we stop and what is kept, then die by the signal itself so the shell sees 130.
extern "C" void on_interrupt(int signal_number) {
  static const char stopped[] = "comicfetch: interrupted\n";
  static const char kept[] =
      "comicfetch: interrupted; complete chapters and every page already checked are kept; run "
      "comicfetch again with the same identifier to fetch the rest\n";
  // The progress line is finished where it stands (the terminal has echoed ^C after it).
  if (error_is_terminal != 0 && downloading != 0) say("\n", 1);
  if (downloading != 0) {
    say(kept, sizeof kept - 1);
  } else {
    say(stopped, sizeof stopped - 1);
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

}  // namespace

int main() {
  error_is_terminal = ::isatty(STDERR_FILENO) != 0 ? 1 : 0;
  std::signal(SIGINT, on_interrupt);
  try {
    comicfetch::initialise();

    std::cout << "Input comicfetch Car_ID\n" << std::flush;

    std::string car_id;
    if (!std::getline(std::cin, car_id) && car_id.empty()) {
      throw comicfetch::error(comicfetch::error_category::no_identifier,
                              "no identifier: standard input ended before a line was read");
    }

    downloading = 1;
    comicfetch::download_album(car_id);
    return 0;
  } catch (const comicfetch::error& failure) {
    std::cerr << "comicfetch: " << failure.what() << '\n';
    return comicfetch::exit_status(failure.category());
  } catch (const std::exception& failure) {
    std::cerr << "comicfetch: " << failure.what() << '\n';
    return 1;
  }
}
