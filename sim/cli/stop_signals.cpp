#include "cli/stop_signals.hpp"

#include <csignal>

namespace vsim::cli {

std::atomic<bool> stop_requested{false};

namespace {

std::atomic<int> first_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

extern "C" void on_stop_signal(int sig) {
  int none = 0;
  first_signal.compare_exchange_strong(none, sig);
  stop_requested.store(true);
}

}  // namespace

void install_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a write blocked on stdout (a full pipe) must give up, or the signal could
  // not stop the run. Writes to regular files are never interrupted.
  action.sa_flags = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

int stop_signal() noexcept { return first_signal.load(); }

int exit_status_for(int signal) noexcept { return 128 + signal; }

const char* signal_name(int signal) noexcept {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

}  // namespace vsim::cli
