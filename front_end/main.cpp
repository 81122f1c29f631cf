// The console program: prompt for one identifier, download that album, end.
#include <comicfetch/comicfetch.hpp>

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

namespace {

// Say why we stop, then die by the signal itself so the shell sees 130.
extern "C" void on_interrupt(int signal_number) {
  static const char message[] = "comicfetch: interrupted\n";
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, message, sizeof message - 1);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

}  // namespace

int main() {
  std::signal(SIGINT, on_interrupt);
  try {
    comicfetch::initialise();

    std::cout << "Input comicfetch Car_ID\n" << std::flush;

    std::string car_id;
    if (!std::getline(std::cin, car_id) && car_id.empty()) {
      throw comicfetch::error(comicfetch::error_category::no_identifier,
                              "no identifier: standard input ended before a line was read");
    }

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
