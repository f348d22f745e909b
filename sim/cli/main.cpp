// vornak-sim: runs a firmware image on the simulated board and shows its console.
//
// Console bytes go to stdout as the terminal decodes them (flushed at each line end and after
// every stretch of virtual time, so a person watches the lines live); violations, one line
// each, and the closing summary go to stderr. Bad input is one line on stderr and exit
// status 2; whatever the firmware does, including faulting, is a normal run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <variant>

#include <unistd.h>

#include "board/harness.hpp"
#include "board/trace.hpp"
#include "board/value_text.hpp"
#include "cli/options.hpp"
#include "cli/summary.hpp"
#include "core/vcd_writer.hpp"
#include "session/session.hpp"

namespace {

constexpr int kBadInput = 2;
constexpr int kInternalError = 1;

std::atomic<bool> interrupted{false};  // lock-free, so a signal handler may set it
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_interrupt(int) {
  interrupted = true;
  std::signal(SIGINT, SIG_DFL);  // a second Ctrl-C ends the process at once
}

int fail(const std::string& message) {
  std::fprintf(stderr, "vornak-sim: %s\n", message.c_str());
  return kBadInput;
}

void add_waveforms(vsim::VcdWriter& vcd, vsim::Board& board) {
  vcd.add(board.net("PB8"), "SCL");
  vcd.add(board.net("PB9"), "SDA");
  vcd.add(board.net("PA2"), "USART2_TX");
  vcd.add(board.net("PA5"), "LD2");
  vcd.add(board.net("PC13"), "B1");
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = vsim::cli::parse_command_line(argc, argv);
  if (auto* help = std::get_if<vsim::cli::HelpRequested>(&parsed)) {
    std::fputs(help->text.c_str(), stdout);
    return 0;
  }
  if (auto* err = std::get_if<vsim::cli::UsageError>(&parsed)) return fail(err->message);
  const auto& options = std::get<vsim::cli::Options>(parsed);

  std::unique_ptr<vsim::Harness> harness;
  std::unique_ptr<vsim::VcdWriter> vcd;
  std::ofstream trace;
  try {
    harness = std::make_unique<vsim::Harness>(options.image, options.scenario);
    if (!options.vcd_path.empty()) {
      vcd = std::make_unique<vsim::VcdWriter>(options.vcd_path);
      add_waveforms(*vcd, harness->board());
    }
    if (!options.trace_path.empty()) {
      trace.open(options.trace_path);
      if (!trace) return fail(options.trace_path + ": cannot open for writing");
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }

  vsim::Board& board = harness->board();
  const vsim::ElfImage& image = harness->image();
  vsim::session::Session session(*harness, {.speed = options.speed,
                                            .end = options.duration.value_or(vsim::kNever),
                                            .stop = &interrupted});
  bool mid_line = false;  // the console's last byte was not a line end
  board.terminal().on_byte([&](std::uint8_t byte, vsim::Time) {
    mid_line = byte != '\n';
    // stdout refusing a byte (the reader of a pipe went away) ends the run.
    if (std::fputc(byte, stdout) == EOF || (byte == '\n' && std::fflush(stdout) == EOF)) session.request_stop();
  });
  // A frame with a low stop bit means the firmware's line does not run at the terminal's baud
  // rate (or the line was driven low): the first one is reported at once, since the console
  // bytes around it are garbage.
  std::uint64_t framing_errors = 0;
  board.terminal().on_framing_error([&](std::uint8_t, vsim::Time t) {
    if (framing_errors++ > 0) return;
    std::fflush(stdout);
    std::fprintf(stderr, "%svornak-sim: warning: framing error on USART2 TX at %s: the line does not run at the "
                 "terminal's %u baud (--baud)\n",
                 mid_line && isatty(fileno(stderr)) ? "\n" : "", vsim::format_time(t).c_str(),
                 static_cast<unsigned>(board.terminal().baud()));
  });
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe on stdout ends the run below, not the process

  const auto host_start = std::chrono::steady_clock::now();
  std::size_t violations_shown = 0, entries_seen = 0;
  std::optional<vsim::ExceptionEvent> last_fault;
  session.on_stretch([&](const vsim::RunResult&) {
    if (std::fflush(stdout) == EOF) session.request_stop();

    const auto& violations = board.violations().all();
    for (; violations_shown < violations.size(); ++violations_shown)
      std::fprintf(stderr, "vornak-sim: violation %s\n", vsim::format(violations[violations_shown]).c_str());
    const auto& entries = board.exception_entries();
    for (; entries_seen < entries.size(); ++entries_seen)
      if (entries[entries_seen].number != vsim::exc::kSysTick) last_fault = entries[entries_seen];
    if (!trace.is_open()) {
      board.drop_history();
      entries_seen = 0;
    }
  });

  vsim::RunResult last{vsim::StopReason::TimeReached, 0, 0, {}};
  try {
    last = session.run();
  } catch (const std::exception& e) {
    // A model that cannot go on is the simulator's failure, not the firmware's.
    std::fflush(stdout);
    std::fprintf(stderr, "vornak-sim: internal error at %s: %s\n", vsim::format_time(board.now()).c_str(), e.what());
    return kInternalError;
  }
  const double host_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();

  if (trace.is_open()) {
    vsim::write_trace(trace, board, image);
    if (!trace) std::fprintf(stderr, "vornak-sim: %s: writing the trace failed\n", options.trace_path.c_str());
  }
  if (vcd) {
    try {
      vcd->close(board.now());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vornak-sim: %s\n", e.what());
    }
  }

  const vsim::CpuStats stats = board.cpu().stats();
  std::string line = vsim::cli::summary_line({board.now(), stats.instructions, host_seconds,
                                              board.violations().all().size(), framing_errors, options.speed,
                                              session.behind()});
  if (auto halted = vsim::cli::halted_state(board, image, last, last_fault)) line += ", " + *halted;
  if (interrupted) line += ", interrupted";
  // A run usually ends in the middle of a sample line; on a terminal the summary then starts
  // on a line of its own. The console bytes on stdout stay exactly what the board sent.
  const char* separator = mid_line && isatty(fileno(stderr)) ? "\n" : "";
  std::fprintf(stderr, "%svornak-sim: %s\n", separator, line.c_str());
  return 0;
}
