// The signals that end a run early, in one place: SIGINT (Ctrl-C; `timeout -s INT` sends it
// to the whole process group, so it may come twice), SIGTERM (timeout, an IDE's stop button,
// a CI runner) and SIGHUP (the terminal went away). Each only asks the run to stop; the run
// then ends as it does at its duration, with the output files written and closed and the
// summary printed. The handler stays installed: a second signal changes nothing.
//
// SIGPIPE is ignored, so a closed stdout shows up as EPIPE from the write, not as death.
#pragma once

#include <atomic>

namespace vsim::cli {

// Set by the handler; the run loop reads it.
extern std::atomic<bool> stop_requested;

void install_stop_signals();

// The first signal that asked for the stop, 0 for none.
int stop_signal() noexcept;

// 128 + the signal number, as a shell reports a process the signal ended (130 for SIGINT,
// 143 for SIGTERM, 129 for SIGHUP).
int exit_status_for(int signal) noexcept;

// "SIGINT", "SIGTERM", "SIGHUP".
const char* signal_name(int signal) noexcept;

}  // namespace vsim::cli
