// vornak-sim: runs a firmware image on the simulated board and shows its console.
//
// Console bytes go to stdout as the terminal decodes them (flushed at each line end and after
// every stretch of virtual time, so a person watches the lines live); violations, one line
// each, and the closing summary go to stderr. The trace and the waveform are written as the
// run goes. However the run ends (its duration, a stop signal, a closed stdout, the firmware
// stopping), the files are completed and closed and the summary is printed. Exit status: 0
// after a run, 128 + N after stop signal N, 2 on bad input (one line on stderr), 3 when an
// output could not be written (one line naming it), 4 when --max-violations ended the run,
// 1 on an internal error. Whatever else the firmware does, including faulting, is a normal
// run; a run cut short by the violation limit is not, so that a script or CI does not take
// it for one.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <unistd.h>

#include "board/harness.hpp"
#include "board/trace.hpp"
#include "board/value_text.hpp"
#include "cli/options.hpp"
#include "cli/stop_signals.hpp"
#include "cli/summary.hpp"
#include "core/vcd_writer.hpp"
#include "control/control_face.hpp"
#include "gdb/gdb_server.hpp"
#include "serial/serial_port.hpp"
#include "session/session.hpp"

namespace {

constexpr int kBadInput = 2;
constexpr int kInternalError = 1;
constexpr int kOutputFailed = 3;
constexpr int kViolationLimit = 4;

int fail(const std::string& message, int status = kBadInput) {
  std::fprintf(stderr, "vornak-sim: %s\n", message.c_str());
  return status;
}

// stdout as the console's destination. A reader that went away (EPIPE: `| head`) ends the run
// as a normal end; any other refusal (a full disk) is an output that could not be written.
struct Console {
  bool mid_line = false;  // the last byte was not a line end
  bool closed = false;
  // A stop signal came while stdout was blocked (a full pipe, a terminal held by Ctrl-S): the
  // write gives up with EINTR, the run is ending anyway and the byte is lost with it.
  bool cut_by_signal = false;
  std::string error;

  // False once stdout refused a byte.
  bool check(bool ok) {
    if (!ok && !closed && !cut_by_signal && error.empty()) {
      if (errno == EPIPE) closed = true;
      else if (errno == EINTR) cut_by_signal = true;
      else error = std::string("cannot write the console to stdout: ") + std::strerror(errno);
    }
    return ok && !closed && !cut_by_signal && error.empty();
  }

  // What starts a line on stderr: a run usually stops in the middle of a console line, and
  // on a terminal a message then starts on a line of its own. The console bytes on stdout
  // stay exactly what the board sent.
  const char* line_break() const { return mid_line && isatty(fileno(stderr)) ? "\n" : ""; }
};

void add_waveforms(vsim::VcdWriter& vcd, vsim::Board& board) {
  vcd.add(board.net("PB8"), "SCL");
  vcd.add(board.net("PB9"), "SDA");
  vcd.add(board.net("PA2"), "USART2_TX");
  vcd.add(board.net("PA3"), "USART2_RX");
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
  std::unique_ptr<vsim::TraceWriter> trace;
  try {
    harness = std::make_unique<vsim::Harness>(options.image, options.scenario);
    if (!options.vcd_path.empty()) {
      vcd = std::make_unique<vsim::VcdWriter>(options.vcd_path);
      add_waveforms(*vcd, harness->board());
    }
    if (!options.trace_path.empty()) trace = std::make_unique<vsim::TraceWriter>(options.trace_path, harness->image());
  } catch (const std::exception& e) {
    return fail(e.what());
  }

  vsim::Board& board = harness->board();
  const vsim::ElfImage& image = harness->image();
  vsim::session::Session session(*harness, {.speed = options.speed,
                                            .end = options.duration.value_or(vsim::kNever),
                                            .stop = &vsim::cli::stop_requested});
  Console console;
  std::unique_ptr<vsim::control::ControlFace> control;
  std::unique_ptr<vsim::gdb::GdbServer> gdb;
  try {
    // Live commands on stdin belong to an open-ended run; a timed run is a batch job.
    if (!options.duration || options.control_port) {
      control = std::make_unique<vsim::control::ControlFace>(session.commands(), !options.duration, options.control_port);
      session.add(*control);
    }
    if (options.gdb) {
      gdb = std::make_unique<vsim::gdb::GdbServer>(session, *options.gdb);
      session.add(*gdb);
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  std::unique_ptr<vsim::serial::SerialPort> serial;
  if (options.serial) {
    try {
      serial = std::make_unique<vsim::serial::SerialPort>(*options.serial, board.terminal(), session,
                                                          options.serial_wait);
    } catch (const vsim::serial::SerialError& e) {
      return fail(e.what());
    }
    session.add(*serial);
    std::fprintf(stderr, "vornak-sim: serial port %s%s%s\n", serial->address().c_str(),
                 serial->link().empty() ? "" : (" (linked at " + serial->link() + ")").c_str(),
                 options.serial_wait ? ", the board waits for a client" : "");
  } else {
    board.terminal().on_byte([&](std::uint8_t byte, vsim::Time) {
      console.mid_line = byte != '\n';
      if (!console.check(std::fputc(byte, stdout) != EOF && (byte != '\n' || std::fflush(stdout) == 0)))
        session.request_stop();
    });
  }
  // A frame with a low stop bit means the firmware's line does not run at the terminal's baud
  // rate (or the line was driven low): the first one is reported at once, since the console
  // bytes around it are garbage.
  std::uint64_t framing_errors = 0;
  board.terminal().on_framing_error([&](std::uint8_t, vsim::Time t) {
    if (framing_errors++ > 0) return;
    std::fflush(stdout);
    std::fprintf(stderr, "%svornak-sim: warning: framing error on USART2 TX at %s: the line does not run at the "
                 "terminal's %u baud (--baud, --hsi-error)\n",
                 console.line_break(), vsim::format_time(t).c_str(),
                 static_cast<unsigned>(board.terminal().baud()));
  });
  vsim::cli::install_stop_signals();

  if (options.max_violations) board.stop_after_violations(options.max_violations);

  const auto host_start = std::chrono::steady_clock::now();
  // A violation is printed at its first occurrence; its repeats are one count line per
  // virtual second at most, so a firmware stuck in a wrong loop cannot flood stderr. One
  // entry per violation printed so far: the count its last line showed.
  std::vector<std::uint64_t> counts_shown;
  vsim::Time next_count_lines = vsim::seconds(1);
  const auto print_count_lines = [&] {
    const auto& all = board.violations().all();
    for (std::size_t i = 0; i < counts_shown.size(); ++i) {
      if (all[i].count == counts_shown[i]) continue;
      std::fprintf(stderr, "vornak-sim: violation repeated %llu more times, %llu in all, the latest at %s: %s\n",
                   static_cast<unsigned long long>(all[i].count - counts_shown[i]),
                   static_cast<unsigned long long>(all[i].count), vsim::format_time(all[i].last_time).c_str(),
                   vsim::format(all[i]).c_str());
      counts_shown[i] = all[i].count;
    }
  };
  std::optional<vsim::ExceptionEvent> last_fault;
  std::unique_ptr<vsim::TraceWriter> live_trace;
  session.on_stretch([&](const vsim::RunResult&) {
    if (!console.check(std::fflush(stdout) == 0)) session.request_stop();

    const auto& violations = board.violations().all();
    while (counts_shown.size() < violations.size()) {
      std::fprintf(stderr, "vornak-sim: violation %s\n", vsim::format(violations[counts_shown.size()]).c_str());
      counts_shown.push_back(1);
    }
    if (board.now() >= next_count_lines) {
      print_count_lines();
      next_count_lines = board.now() + vsim::seconds(1);
    }
    // The session forgets the board's history after this: each stretch sees only its own entries.
    for (const vsim::ExceptionEvent& e : board.exception_entries())
      if (e.number != vsim::exc::kSysTick) last_fault = e;
    // `trace on` without --trace: the same trace lines, on stderr, while it is on.
    if (session.commands().tracing() && !trace && !live_trace) {
      live_trace = std::make_unique<vsim::TraceWriter>("/dev/stderr", image);
      live_trace->skip_kept_history(board);
    }
    if (!session.commands().tracing() && live_trace) {
      live_trace->close(board);
      live_trace.reset();
    }
    if (trace) trace->drain(board);
    else if (live_trace) live_trace->drain(board);
    if (vcd) vcd->flush();
    if ((trace && !trace->error().empty()) || (vcd && !vcd->error().empty())) session.request_stop();
  });

  vsim::RunResult last{vsim::StopReason::TimeReached, 0, 0, {}};
  try {
    last = session.run();
  } catch (const std::exception& e) {
    // A model that cannot go on is the simulator's failure, not the firmware's.
    std::fflush(stdout);
    return fail("internal error at " + vsim::format_time(board.now()) + ": " + e.what(), kInternalError);
  }
  const double host_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();

  std::vector<std::string> output_errors;
  if (live_trace) live_trace->close(board);
  if (trace) {
    trace->close(board);
    if (!trace->error().empty()) output_errors.push_back(trace->error());
  }
  if (vcd) {
    try {
      vcd->close(board.now());
    } catch (const std::exception& e) {
      output_errors.push_back(e.what());
    }
  }
  console.check(std::fflush(stdout) == 0);
  if (!console.error.empty()) output_errors.push_back(console.error);

  print_count_lines();
  const vsim::ViolationLog& violations = board.violations();
  std::string kinds;
  for (const auto& [source, count] : violations.totals())
    kinds += (kinds.empty() ? "" : ", ") + std::to_string(count) + " " + source;
  const vsim::CpuStats stats = board.cpu().stats();
  std::string line = vsim::cli::summary_line({board.now(), stats.instructions, host_seconds, violations.total(),
                                              kinds, framing_errors, options.speed, session.behind()});
  if (auto halted = vsim::cli::halted_state(board, image, last, last_fault)) line += ", " + *halted;
  const int signal = vsim::cli::stop_signal();
  if (signal != 0) line += std::string(", stopped by ") + vsim::cli::signal_name(signal);
  if (console.closed) line += ", stdout closed";
  const bool limit_reached = options.max_violations && violations.total() >= options.max_violations;
  if (limit_reached)
    line += ", stopped at violation " + std::to_string(options.max_violations) + " (--max-violations)";
  const char* separator = console.line_break();
  for (const std::string& e : output_errors) {
    std::fprintf(stderr, "%svornak-sim: %s\n", separator, e.c_str());
    separator = "";
  }
  std::fprintf(stderr, "%svornak-sim: %s\n", separator, line.c_str());
  if (!output_errors.empty()) return kOutputFailed;
  if (limit_reached) return kViolationLimit;
  return signal != 0 ? vsim::cli::exit_status_for(signal) : 0;
}
