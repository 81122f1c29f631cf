#pragma once

namespace comicfetch::http {

// A person's request to stop the run (Ctrl-C), asked from a signal handler: a lock-free flag, so
// asking is async-signal-safe. The transfer loop and the book maker look at it between steps.
// `signal_number` is the signal that asked, for the exit status the run records (128 + it).
void request_stop(int signal_number) noexcept;
bool stop_requested() noexcept;
// The signal of the stop asked for (SIGINT when none was named).
int stop_signal() noexcept;
// Forgets a request once the run it was for has ended.
void clear_stop() noexcept;
// Throws error(interrupted) when a stop was asked: the run ends there, keeping what is checked.
void stop_point();

}  // namespace comicfetch::http
