// The gdb remote-protocol server of vornak-sim (`--gdb [HOST:]PORT`): one debugger at a time
// on a TCP socket, served between the stretches of the interactive run loop.
//
// What the debugger sees:
// - a Cortex-M4F: r0-r12, sp, lr, pc, xpsr, msp, psp, primask, basepri, faultmask, control,
//   s0-s31 and fpscr (target description), and the memory map: flash as flash with the
//   sector layout (4 x 16 KiB, 64 KiB, 3 x 128 KiB, so `load` erases and writes it), RAM, the
//   peripheral space and the system space as RAM, the boot alias as ROM;
// - reads without side effects (a read of I2C SR1 or a data register clears nothing);
// - breakpoints (Z0, Z1), watchpoints on any address (Z2 write, Z3 read, Z4 access; the stop
//   names the address and comes at the end of the translated block of the access), stepi,
//   continue, Ctrl-C, detach, kill; `monitor` runs the live command language;
// - a stop for every reason the core stops: SIGTRAP for breakpoints, steps, watchpoints and
//   (with --break-on-violation) violations; SIGSEGV when a fault handler is entered (before
//   its first instruction), SIGABRT on lockup, SIGINT for Ctrl-C, SIGXCPU when the run's
//   --duration is reached (continuing then ends the run). Each non-trivial stop is also
//   explained in a console line, and `monitor why` repeats it.
//
// While the debugger holds the board halted, virtual time stands still; stops and steps are
// invisible on the board's timeline (see Cpu). A second debugger is refused with an error
// packet; a malformed packet gets an error reply; a debugger that goes away (even in the
// middle of a packet) is detached: breakpoints and watchpoints are dropped and the board
// runs on.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "board/harness.hpp"
#include "control/commands.hpp"
#include "gdb/rsp.hpp"
#include "session/session.hpp"

namespace vsim::gdb {

struct GdbOptions {
  std::string host;  // "" = loopback
  std::uint16_t port = 0;  // 0: any free port (listening_port() tells)
  bool wait = false;  // halt at the reset vector until a debugger attaches
  bool break_on_violation = false;
};

class GdbServer : public session::Face {
 public:
  // Listens at once; throws session::SocketError.
  GdbServer(session::Session& session, GdbOptions options);
  ~GdbServer() override;
  GdbServer(const GdbServer&) = delete;
  GdbServer& operator=(const GdbServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  bool attached() const noexcept { return client_ >= 0; }

  std::optional<std::chrono::milliseconds> prepare(std::vector<pollfd>& fds) override;
  void serve(std::span<const pollfd> fds) override;
  bool board_stopped(const RunResult& why) override;
  bool end_reached() override;

 private:
  void accept_pending();
  void read_client();
  void detach(const std::string& why, bool runs_on = true);
  void handle(const std::string& packet);
  void send_packet(std::string_view payload);
  void send_console(std::string_view text);
  void report_stop(const RunResult& r);
  std::string stop_reply() const;
  std::string read_registers();
  bool write_registers(std::string_view hex);
  std::optional<std::uint32_t> read_register(unsigned n);
  bool write_register(unsigned n, std::uint32_t v);
  std::string read_memory(std::string_view args);
  std::string write_memory(std::string_view args, bool binary);
  std::string breakpoint(std::string_view args, bool insert);
  std::string xfer(std::string_view args);
  std::string flash(std::string_view packet);
  void resume(bool step);
  void update_stop_conditions();

  session::Session& session_;
  Harness& harness_;
  control::Commands& commands_;
  GdbOptions options_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  int client_ = -1;
  RspReader reader_;
  bool no_ack_ = false;
  bool running_ = false;  // the debugger let the board run (c); a stop is reported
  bool end_reported_ = false;
  int stop_signal_ = 5;
  std::optional<WatchHit> stop_watch_;
  std::map<std::uint32_t, unsigned> breakpoints_;  // address -> insertions (Z0 and Z1)
  std::vector<std::tuple<std::uint32_t, std::uint32_t, WatchKind>> watchpoints_;
  std::uint64_t violations_seen_ = 0;
};

}  // namespace vsim::gdb
