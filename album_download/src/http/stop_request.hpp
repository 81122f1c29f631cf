#pragma once

namespace comicfetch::http {

// A person's request to stop the run (Ctrl-C), asked from a signal handler: a lock-free flag, so
// asking is async-signal-safe. The transfer loop and the book maker look at it between steps.
void request_stop() noexcept;
bool stop_requested() noexcept;
// Forgets a request once the run it was for has ended.
void clear_stop() noexcept;
// Throws error(interrupted) when a stop was asked: the run ends there, keeping what is checked.
void stop_point();

}  // namespace comicfetch::http
