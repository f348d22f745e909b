// The command line of vornak-sim: what to run, for how long, and with which scenario.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "board/scenario.hpp"
#include "core/time.hpp"
#include "gdb/gdb_server.hpp"
#include "serial/serial_port.hpp"

namespace vsim::cli {

struct Options {
  std::string image;
  std::optional<Time> duration;  // empty: until interrupted
  Scenario scenario;
  std::string trace_path;  // empty: no trace
  std::string vcd_path;    // empty: no waveform
  // The outside faces.
  std::optional<gdb::GdbOptions> gdb;         // --gdb and the flags that go with it
  std::optional<std::uint16_t> control_port;  // --control tcp:PORT
  // Virtual seconds per wall second, 0 for as fast as the host goes. Without --speed: 1 for
  // a run without --duration (someone is watching), free for a run with one.
  double speed = 0;
  std::optional<serial::Endpoint> serial;  // empty: the console goes to stdout
  bool serial_wait = false;                // hold the board at reset until a client attaches
  // --max-violations: the run stops at this many violations in all; 0 for no limit.
  std::uint64_t max_violations = 0;
};

// --help or --version was asked for; `text` is what to print on stdout.
struct HelpRequested {
  std::string text;
};

// Bad input: one line for stderr, without the program name.
struct UsageError {
  std::string message;
};

std::variant<Options, HelpRequested, UsageError> parse_command_line(int argc, const char* const* argv);

}  // namespace vsim::cli
