// The console program: prompt for one identifier, download that album, end.
#include <comicfetch/comicfetch.hpp>

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

namespace {

// Set once before the download starts; read by the handler (async-signal-safe flags only).
volatile std::sig_atomic_t downloading = 0;
// The signal that asked the download to stop, so the process ends by it once the download has.
volatile std::sig_atomic_t stopped_by = 0;

void say(const char* text, std::size_t size) {
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text, size);
}

// Ctrl-C, or SIGTERM (kill, timeout, a service manager stopping the program). Before the download
// there is nothing to keep: say so and die by the signal itself, so the shell sees 130 (or 143).
// During it, the download is asked to stop: it finishes the progress line, keeps what is checked,
// writes its ledger and throws error(interrupted). A second signal of the kind ends it at once.
extern "C" void on_interrupt(int signal_number) {
  std::signal(signal_number, SIG_DFL);
  if (downloading != 0) {
    stopped_by = signal_number;
    comicfetch::request_stop(signal_number);
    return;
  }
  static const char stopped[] = "comicfetch: interrupted\n";
  say(stopped, sizeof stopped - 1);
  std::raise(signal_number);
}

// Catches Ctrl-C and SIGTERM with `flags`. A signal ignored by whoever started us stays
// ignored: a script's background job (`comicfetch &`) gets SIGINT ignored so that Ctrl-C stops
// the script's foreground alone.
void catch_stop_signals(int flags) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction interrupt {};
    interrupt.sa_handler = on_interrupt;
    sigemptyset(&interrupt.sa_mask);
    interrupt.sa_flags = flags;
    ::sigaction(signal_number, &interrupt, nullptr);
  }
}

}  // namespace

int main() {
  // While reading, the handler ends the process itself, and the read is not restarted: a checker
  // that delivers signals late, when a call returns, would otherwise never run it.
  catch_stop_signals(0);
  try {
    comicfetch::initialise();

    std::cout << "Input comicfetch Car_ID\n" << std::flush;

    std::string car_id;
    if (!std::getline(std::cin, car_id) && car_id.empty()) {
      throw comicfetch::error(comicfetch::error_category::no_identifier,
                              "no identifier: standard input ended before a line was read");
    }

    // From the download on, Ctrl-C lets the run end through its own path, and the writes it
    // interrupts are restarted, so no message is cut short by the very signal whose outcome it
    // reports.
    catch_stop_signals(SA_RESTART);
    downloading = 1;
    comicfetch::download_album(car_id);
    return 0;
  } catch (const comicfetch::error& failure) {
    std::cerr.clear();  // a write cut short before must not silence the line that says why
    std::cerr << "comicfetch: " << failure.what() << '\n' << std::flush;
    if (failure.category() == comicfetch::error_category::interrupted) {
      // Ended by the signal, as the shell expects of Ctrl-C (a script's loop stops too).
      const int signal_number = stopped_by != 0 ? static_cast<int>(stopped_by) : SIGINT;
      std::signal(signal_number, SIG_DFL);
      std::raise(signal_number);
    }
    return comicfetch::exit_status(failure.category());
  } catch (const std::exception& failure) {
    std::cerr.clear();
    std::cerr << "comicfetch: " << failure.what() << '\n';
    return 1;
  }
}
