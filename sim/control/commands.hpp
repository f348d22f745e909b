// The command language of the live board: one parser for gdb's `monitor`, the lines read from
// standard input and the `--control tcp:PORT` channel.
//
//   help                 the commands, one line each
//   reset                warm reset (as the reset button: RAM kept, time goes on)
//   time                 virtual time and instruction count
//   violations           every violation so far, one per line
//   press [HOLD]         press the button B1 now, held for HOLD (a time) or until release
//   release              let go of a press without HOLD
//   sample X Y Z         the raw 16-bit values the accelerometer reports from now on
//   identity 0xNN        what the accelerometer's identity register answers from now on
//   fault FAULT          inject a fault from now on (the --fault grammar)
//   trace on|off         the timelines' events as text on the simulator's stderr, live
//   why                  why the board last stopped (for a debugger: the fault named)
//
// Every command reaches the board through the harness and the parts' test faces. A command
// answers with one or more lines, each ending in '\n'; an unknown or malformed command
// answers one line saying why and changes nothing.
#pragma once

#include <string>
#include <string_view>

#include "board/harness.hpp"

namespace vsim::control {

class Commands {
 public:
  explicit Commands(Harness& harness) : harness_(harness) {}

  std::string execute(std::string_view line);

  bool tracing() const noexcept { return tracing_; }
  // What `why` answers; the faces that stop the board set it.
  void set_last_stop(std::string text) { last_stop_ = std::move(text); }

 private:
  Harness& harness_;
  bool tracing_ = false;
  std::string last_stop_ = "the board has not stopped";
};

}  // namespace vsim::control
