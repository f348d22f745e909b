/*
 * Serves one gdb client at a time over the remote serial protocol and ties its run and halt
 * requests to the session. prepare() lists the sockets to poll and serve() acts on the ready ones;
 * bytes from the client become events in reader_, and handle() turns a packet into a reply or a
 * resume. A continue is answered later: running_ stays set until board_stopped(), end_reached() or
 * an interrupt clears it and sends the stop reply, built from stop_signal_ and stop_watch_, which
 * must be set first. A failed send detaches, so client_ may be gone after any send.
 */
#include "gdb/gdb_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "board/trace.hpp"
#include "board/value_text.hpp"
#include "core/bus.hpp"
#include "core/text.hpp"
#include "session/loopback.hpp"

namespace vsim::gdb {
namespace {

// gdb's own signal numbers, which the remote protocol carries.
// The end of --duration is "CPU time limit exceeded": gdb stops on it by default (it passes
// SIGALRM on silently).
constexpr int kSigInt = 2, kSigIll = 4, kSigTrap = 5, kSigAbrt = 6, kSigSegv = 11, kSigXcpu = 24;

// Register numbers: r0-r15, xpsr, msp, psp, primask, basepri, faultmask, control (the order
// of Reg), then s0-s31 and fpscr.
constexpr unsigned kFirstS = 23, kFpscr = kFirstS + 32, kRegisterCount = kFpscr + 1;

// The regnum values are the indexes read_register() and write_register() take and the order of the
// 'g' reply: 0-22 core and system registers, 23-54 s0-s31, 55 fpscr. Renumbering here must go with
// the constants above and both of those methods.
std::string target_xml() {
  std::string x =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
      "<architecture>arm</architecture>\n<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
  for (int i = 0; i <= 12; ++i)
    x += "<reg name=\"r" + std::to_string(i) + "\" bitsize=\"32\" regnum=\"" + std::to_string(i) + "\" type=\"uint32\"/>\n";
  x += "<reg name=\"sp\" bitsize=\"32\" regnum=\"13\" type=\"data_ptr\"/>\n"
       "<reg name=\"lr\" bitsize=\"32\" regnum=\"14\" type=\"uint32\"/>\n"
       "<reg name=\"pc\" bitsize=\"32\" regnum=\"15\" type=\"code_ptr\"/>\n"
       "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\" type=\"uint32\"/>\n"
       "</feature>\n<feature name=\"org.gnu.gdb.arm.m-system\">\n"
       "<reg name=\"msp\" bitsize=\"32\" regnum=\"17\" type=\"data_ptr\" group=\"system\"/>\n"
       "<reg name=\"psp\" bitsize=\"32\" regnum=\"18\" type=\"data_ptr\" group=\"system\"/>\n"
       "<reg name=\"primask\" bitsize=\"32\" regnum=\"19\" type=\"uint32\" group=\"system\"/>\n"
       "<reg name=\"basepri\" bitsize=\"32\" regnum=\"20\" type=\"uint32\" group=\"system\"/>\n"
       "<reg name=\"faultmask\" bitsize=\"32\" regnum=\"21\" type=\"uint32\" group=\"system\"/>\n"
       "<reg name=\"control\" bitsize=\"32\" regnum=\"22\" type=\"uint32\" group=\"system\"/>\n"
       "</feature>\n<feature name=\"org.vornak.sim.fpv4-sp\">\n";
  for (unsigned i = 0; i < 32; ++i)
    x += "<reg name=\"s" + std::to_string(i) + "\" bitsize=\"32\" regnum=\"" + std::to_string(kFirstS + i) +
         "\" type=\"ieee_single\" group=\"float\"/>\n";
  x += "<reg name=\"fpscr\" bitsize=\"32\" regnum=\"" + std::to_string(kFpscr) +
       "\" type=\"uint32\" group=\"float\"/>\n</feature>\n</target>\n";
  return x;
}

// The STM32F401RE's main flash: sectors 0-3 of 16 KiB, sector 4 of 64 KiB, sectors 5-7 of
// 128 KiB. Everything a debugger may touch is listed; the rest is inaccessible.
std::string memory_map_xml() {
  // gdb picks its way of loading a program from this map: flash entries are erased in whole
  // blocksize units through vFlashErase and filled through vFlashWrite, ram is written directly.
  // The three flash entries join without a gap: 0x10000 + 0x10000 + 0x60000 = 0x80000 bytes.
  return "<?xml version=\"1.0\"?>\n<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
         "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n<memory-map>\n"
         "<memory type=\"rom\" start=\"0x0\" length=\"0x80000\"/>\n"
         "<memory type=\"flash\" start=\"0x8000000\" length=\"0x10000\"><property name=\"blocksize\">0x4000</property></memory>\n"
         "<memory type=\"flash\" start=\"0x8010000\" length=\"0x10000\"><property name=\"blocksize\">0x10000</property></memory>\n"
         "<memory type=\"flash\" start=\"0x8020000\" length=\"0x60000\"><property name=\"blocksize\">0x20000</property></memory>\n"
         "<memory type=\"ram\" start=\"0x20000000\" length=\"0x18000\"/>\n"
         "<memory type=\"ram\" start=\"0x40000000\" length=\"0x20000000\"/>\n"
         "<memory type=\"ram\" start=\"0xe0000000\" length=\"0x100000\"/>\n"
         "</memory-map>\n";
}

// Register values travel in target byte order, lowest byte first: 0x08000123 becomes "23010008".
std::string le_hex(std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  return to_hex(b);
}

std::optional<std::uint32_t> from_le_hex(std::string_view hex) {
  const auto b = from_hex(hex);
  if (!b || b->size() != 4) return std::nullopt;
  return std::uint32_t{(*b)[0]} | (std::uint32_t{(*b)[1]} << 8) | (std::uint32_t{(*b)[2]} << 16) |
         (std::uint32_t{(*b)[3]} << 24);
}

// "ADDR,LEN" (hex) at the start of `args`, then what follows.
struct AddrLen {
  std::uint32_t address, length;
  std::string_view rest;
};
// `end` is the character that closes LEN; 0 means LEN runs to the end of `args` and `rest` is
// empty. With ':' the input "20000000,4:deadbeef" gives address 0x20000000, length 4 and rest
// "deadbeef"; a missing comma or ':' gives nullopt.
std::optional<AddrLen> parse_addr_len(std::string_view args, char end) {
  const std::size_t comma = args.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::size_t stop = args.find(end, comma);
  if (end == 0) stop = args.size();
  if (stop == std::string_view::npos) return std::nullopt;
  const auto a = parse_hex32(args.substr(0, comma));
  const auto l = parse_hex32(args.substr(comma + 1, stop - comma - 1));
  if (!a || !l) return std::nullopt;
  return AddrLen{*a, *l, stop < args.size() ? args.substr(stop + 1) : std::string_view{}};
}

void say(const std::string& text) { std::fprintf(stderr, "vornak-sim: %s\n", text.c_str()); }

}  // namespace

GdbServer::GdbServer(session::Session& session, GdbOptions options)
    : session_(session), harness_(session.harness()), commands_(session.commands()), options_(std::move(options)) {
  listen_fd_ = session::listen_tcp(options_.host, options_.port);
  port_ = session::listening_port(listen_fd_);
  const std::string where = (options_.host.empty() ? std::string("127.0.0.1") : options_.host) + ":" + std::to_string(port_);
  if (options_.wait) {
    session_.halt();
    say("gdb server on " + where + ", halted at the reset vector until a debugger attaches");
  } else {
    say("gdb server on " + where);
  }
}

GdbServer::~GdbServer() {
  if (client_ >= 0) close(client_);
  if (listen_fd_ >= 0) close(listen_fd_);
}

// The listening socket stays in the set while a client is attached, so that a second debugger is
// refused with a message instead of waiting unanswered.
std::optional<std::chrono::milliseconds> GdbServer::prepare(std::vector<pollfd>& fds) {
  fds.push_back({listen_fd_, POLLIN, 0});
  if (client_ >= 0) fds.push_back({client_, POLLIN, 0});
  return std::nullopt;
}

void GdbServer::serve(std::span<const pollfd> fds) {
  for (const pollfd& p : fds) {
    // Any event counts, hang-ups and errors included: read_client() learns from recv() what
    // happened. After a detach client_ is -1, which matches no polled descriptor.
    if (!p.revents) continue;
    if (p.fd == listen_fd_) accept_pending();
    else if (p.fd == client_) read_client();
  }
}

void GdbServer::accept_pending() {
  for (int fd; (fd = session::accept_client(listen_fd_)) >= 0;) {
    if (client_ >= 0) {
      const std::string refusal = rsp_frame("E.vornak-sim: another debugger is attached; one at a time");
      session::write_all(fd, refusal.data(), refusal.size());
      close(fd);
      say("a second debugger was refused (one is attached)");
      continue;
    }
    client_ = fd;
    reader_ = RspReader{};
    no_ack_ = running_ = end_reported_ = false;
    stop_signal_ = kSigTrap;
    stop_watch_.reset();
    // Violations logged before the attach count as seen. With a total of 3 here, report_stop()
    // names a violation only once the total reaches 4, so an old one is not blamed for a new stop.
    violations_seen_ = harness_.board().violations().total();
    session_.halt();
    update_stop_conditions();
    say("debugger attached; the board is halted at " + format_time(harness_.now()));
  }
}

// Must run after each change of client_: without a debugger to report to, the board must not stop
// at fault entries or violations on its behalf.
void GdbServer::update_stop_conditions() {
  harness_.board().stop_on_fault_entry(attached());
  harness_.board().stop_on_violation(attached() && options_.break_on_violation);
}

// Takes every trace of the debugger off the CPU, then lets the session run. `runs_on` changes only
// the message; callers that end the run call request_stop() afterwards. A second call, as when the
// OK to 'D' cannot be sent, finds the lists empty and client_ at -1, so no descriptor is closed
// twice.
void GdbServer::detach(const std::string& why, bool runs_on) {
  Cpu& cpu = harness_.board().cpu();
  for (const auto& [address, count] : breakpoints_) cpu.remove_breakpoint(address);
  breakpoints_.clear();
  cpu.clear_watchpoints();
  watchpoints_.clear();
  if (client_ >= 0) close(client_);
  client_ = -1;
  running_ = false;
  update_stop_conditions();
  session_.resume();
  say(runs_on ? why + "; the board runs on" : why);
}

void GdbServer::read_client() {
  char buf[65536];
  const ssize_t n = recv(client_, buf, sizeof buf, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    detach(reader_.inside_packet() ? "the debugger went away in the middle of a packet"
                                   : "the debugger closed the connection");
    return;
  }
  std::vector<RspEvent> events;
  reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)), events);
  for (const RspEvent& e : events) {
    // One read can carry several packets, and an earlier one may have detached; what follows it
    // then has nobody to answer.
    if (client_ < 0) return;
    switch (e.kind) {
      case RspEvent::Kind::Interrupt:
        // The stop reply answers an outstanding continue. With the board already halted there is
        // none, and an extra reply would put gdb out of step with its requests.
        if (running_) {
          session_.halt();
          running_ = false;
          stop_signal_ = kSigInt;
          stop_watch_.reset();
          commands_.set_last_stop("interrupted by the debugger at " + format_time(harness_.now()));
          send_packet(stop_reply());
        }
        break;
      case RspEvent::Kind::BadPacket:
        // The protocol's answer to a damaged packet: ask for it again. With acknowledgements
        // off there is no asking, so it is refused outright.
        if (no_ack_) send_packet("E.packet checksum does not match");
        else session::write_all(client_, "-", 1);
        break;
      case RspEvent::Kind::Packet:
        // The acknowledgement has to leave before handle() sends the reply to the packet.
        if (!no_ack_) session::write_all(client_, "+", 1);
        handle(e.payload);
        break;
    }
  }
}

void GdbServer::send_packet(std::string_view payload) {
  if (client_ < 0) return;
  const std::string frame = rsp_frame(payload);
  if (!session::write_all(client_, frame.data(), frame.size())) detach("the debugger stopped reading");
}

void GdbServer::send_console(std::string_view text) { send_packet("O" + to_hex(text)); }

// The signal is two hex digits, so kSigXcpu (24) gives "T18". A write watchpoint hit at 0x20000010
// gives "T05watch:20000010;", from which gdb knows which watchpoint fired; a stop without one is
// just "T05".
std::string GdbServer::stop_reply() const {
  char head[8];
  std::snprintf(head, sizeof head, "T%02x", stop_signal_);
  std::string r = head;
  if (stop_watch_) {
    const char* kind = stop_watch_->kind == WatchKind::Write ? "watch" : stop_watch_->kind == WatchKind::Read ? "rwatch" : "awatch";
    char w[32];
    std::snprintf(w, sizeof w, "%s:%x;", kind, stop_watch_->address);
    r += w;
  }
  return r;
}

void GdbServer::report_stop(const RunResult& r) {
  stop_watch_.reset();
  std::string why;
  Board& board = harness_.board();
  switch (r.reason) {
    case StopReason::Watchpoint:
      stop_signal_ = kSigTrap;
      stop_watch_ = board.cpu().last_watch();
      why = "watchpoint at " + hex(stop_watch_ ? stop_watch_->address : 0, 8);
      break;
    case StopReason::Requested: {
      const ViolationLog& log = board.violations();
      const auto word = [this](std::uint32_t address) {
        std::uint8_t b[4] = {};
        harness_.inspect(address, b);
        return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
      };
      // A requested stop has several causes, told apart here. An active fault alone does not prove
      // a fault entry, since the stop may lie deeper in the handler, so the PC is compared with
      // the handler's vector: HardFault is exception 3, so its vector is the word at VTOR + 12.
      // Bit 0 of a vector is the Thumb bit and is masked off on both sides.
      const unsigned active = board.cpu().active_exception();
      // Stopped on a fault handler's first instruction: the board stopped at its entry.
      if (active >= exc::kHardFault && active <= exc::kUsageFault &&
          (r.pc & ~1u) == (word(board.cpu().scs().vtor() + 4 * active) & ~1u)) {
        stop_signal_ = kSigSegv;
        char regs[96];
        std::snprintf(regs, sizeof regs, " (CFSR 0x%08x, HFSR 0x%08x)", word(0xE000ED28), word(0xE000ED2C));
        why = exception_name(active) + " entered at " + format_time(r.time) + regs;
      } else if (log.total() > violations_seen_ && log.last()) {
        stop_signal_ = kSigTrap;
        why = "violation " + format(*log.last());
      } else {
        stop_signal_ = kSigTrap;
        why = "stopped at " + format_time(r.time);
      }
      // Marked as seen whichever cause was reported, so that a violation logged just before a
      // fault entry is not given as the reason for the next requested stop.
      violations_seen_ = log.total();
      break;
    }
    case StopReason::Lockup:
      stop_signal_ = kSigAbrt;
      why = "the core locked up: " + r.detail;
      break;
    case StopReason::EngineError:
      stop_signal_ = kSigIll;
      why = "the instruction engine stopped: " + r.detail;
      break;
    default:
      stop_signal_ = kSigTrap;
      why = std::string(to_string(r.reason)) + " at " + format_time(r.time);
      break;
  }
  commands_.set_last_stop(why + ", pc " + hex(r.pc & ~1u, 8) + " (" + harness_.image().describe(r.pc) + ")");
  // Console text goes out before the stop reply, because that reply ends gdb's wait for output.
  // Watchpoints and the stops of the default branch carry kSigTrap and get no extra line; their
  // reason is still kept through set_last_stop().
  if (stop_signal_ != kSigTrap || r.reason == StopReason::Requested || r.reason == StopReason::Lockup)
    send_console("vornak-sim: " + why + "\n");
  send_packet(stop_reply());
}

// Returns whether the debugger has taken charge of the stop; false leaves it to the caller. The
// report goes out only while a continue is outstanding, so one continue gets one stop reply even
// if this is called again while halted.
bool GdbServer::board_stopped(const RunResult& why) {
  if (!attached()) return false;
  session_.halt();
  if (running_) {
    running_ = false;
    report_stop(why);
  }
  return true;
}

bool GdbServer::end_reached() {
  if (!attached()) return false;
  session_.halt();
  // The end is reported once per attach; later calls just keep the session halted. The flag also
  // changes what the next continue or step does in resume().
  if (!end_reported_) {
    end_reported_ = true;
    running_ = false;
    stop_signal_ = kSigXcpu;
    stop_watch_.reset();
    const std::string why = "end of --duration at " + format_time(harness_.now()) + "; continuing ends the run";
    commands_.set_last_stop(why);
    send_console("vornak-sim: " + why + "\n");
    send_packet(stop_reply());
  }
  return true;
}

void GdbServer::resume(bool step) {
  // After the end was reported there is nothing left to run: gdb is told the program exited with
  // status 0 ("W00") and the session is asked to stop.
  if (end_reported_) {
    send_packet("W00");
    session_.request_stop();
    return;
  }
  // A step finishes within this call, so its stop reply goes out at once and running_ stays false.
  // A continue sends nothing here.
  if (step) {
    report_stop(harness_.step());
    return;
  }
  running_ = true;
  session_.resume();
}

std::optional<std::uint32_t> GdbServer::read_register(unsigned n) {
  // The cast needs Reg to number its first 23 entries as gdb's registers 0-22. Above them the
  // offset picks the FP register: n = 40 is s17. Numbers from 56 up give nullopt, so
  // read_registers() can dereference the result unchecked.
  if (n < kFirstS) return harness_.reg(static_cast<Reg>(n));
  if (n < kFpscr) return harness_.board().cpu().sreg(n - kFirstS);
  if (n == kFpscr) return harness_.reg(Reg::FPSCR);
  return std::nullopt;
}

bool GdbServer::write_register(unsigned n, std::uint32_t v) {
  if (n < kFirstS) harness_.set_reg(static_cast<Reg>(n), v);
  else if (n < kFpscr) harness_.board().cpu().set_sreg(n - kFirstS, v);
  else if (n == kFpscr) harness_.set_reg(Reg::FPSCR, v);
  else return false;
  return true;
}

std::string GdbServer::read_registers() {
  std::string out;
  for (unsigned n = 0; n < kRegisterCount; ++n) out += le_hex(*read_register(n));
  return out;
}

bool GdbServer::write_registers(std::string_view hex) {
  if (hex.size() != kRegisterCount * 8) return false;
  for (unsigned n = 0; n < kRegisterCount; ++n) {
    const auto v = from_le_hex(hex.substr(n * 8, 8));
    if (!v) return false;
    // gdb sends the whole set even to change one register, so only values that differ are written.
    if (*read_register(n) != *v) write_register(n, *v);
  }
  return true;
}

std::string GdbServer::read_memory(std::string_view args) {
  const auto al = parse_addr_len(args, 0);
  // The bound keeps a request from making the buffer arbitrarily large; the reply takes two hex
  // digits for each byte.
  if (!al || al->length > 0x10000) return "E.malformed m packet: m ADDR,LEN (hex, at most 0x10000 bytes)";
  std::vector<std::uint8_t> bytes(al->length);
  if (!harness_.inspect(al->address, bytes)) return "E14";
  return to_hex(bytes);
}

std::string GdbServer::write_memory(std::string_view args, bool binary) {
  const auto al = parse_addr_len(args, ':');
  if (!al) return "E.malformed write packet: ADDR,LEN:DATA";
  std::vector<std::uint8_t> bytes;
  if (binary) {
    bytes = rsp_unescape(al->rest);
  } else {
    auto b = from_hex(al->rest);
    if (!b) return "E.malformed M packet: the data is not hex";
    bytes = std::move(*b);
  }
  // LEN counts data bytes, so the check comes after decoding. In an X packet '}' escapes the next
  // byte, which is sent XOR 0x20: the three bytes '}', 0x03, 'A' decode to 0x23, 0x41 and match
  // LEN 2.
  if (bytes.size() != al->length) return "E.write packet: LEN does not match the data";
  // gdb tests for X support with a write of zero bytes and expects OK.
  if (bytes.empty()) return "OK";
  return harness_.board().cpu().write_memory(al->address, bytes) ? "OK" : "E14";
}

std::string GdbServer::breakpoint(std::string_view args, bool insert) {
  if (args.size() < 2 || args[1] != ',') return "E.malformed Z/z packet: TYPE,ADDR,KIND";
  const char type = args[0];
  const auto al = parse_addr_len(args.substr(2), 0);
  if (!al) return "E.malformed Z/z packet: TYPE,ADDR,KIND";
  Cpu& cpu = harness_.board().cpu();
  if (type == '0' || type == '1') {
    // Software and hardware breakpoints share one count per address, and the CPU holds one
    // breakpoint for it. Z0 and Z1 at the same address count 2; the first z leaves 1 and the
    // breakpoint in place, the second removes it. Removing an unknown address still answers OK.
    if (insert) {
      if (breakpoints_[al->address]++ == 0) cpu.add_breakpoint(al->address);
    } else if (auto it = breakpoints_.find(al->address); it != breakpoints_.end() && --it->second == 0) {
      cpu.remove_breakpoint(al->address);
      breakpoints_.erase(it);
    }
    return "OK";
  }
  if (type < '2' || type > '4') return "";
  const WatchKind kind = type == '2' ? WatchKind::Write : type == '3' ? WatchKind::Read : WatchKind::Access;
  // Insert and remove build the same key, with length 0 taken as 1, so that a z packet finds the
  // entry its Z packet made.
  const auto key = std::make_tuple(al->address, std::max<std::uint32_t>(al->length, 1), kind);
  try {
    if (insert) {
      // The CPU comes first: if it refuses the range by throwing, nothing is added to the list,
      // and the exception's text becomes the error reply.
      cpu.add_watchpoint(std::get<0>(key), std::get<1>(key), kind);
      watchpoints_.push_back(key);
    } else if (auto it = std::find(watchpoints_.begin(), watchpoints_.end(), key); it != watchpoints_.end()) {
      cpu.remove_watchpoint(std::get<0>(key), std::get<1>(key), kind);
      watchpoints_.erase(it);
    }
  } catch (const std::exception& e) {
    return std::string("E.") + e.what();
  }
  return "OK";
}

std::string GdbServer::xfer(std::string_view args) {
  std::string document;
  std::string_view rest;
  if (args.starts_with("features:read:target.xml:")) {
    document = target_xml();
    rest = args.substr(25);
  } else if (args.starts_with("memory-map:read::")) {
    document = memory_map_xml();
    rest = args.substr(17);
  } else {
    return "";
  }
  const auto al = parse_addr_len(rest, 0);
  if (!al) return "E.malformed qXfer packet: OFFSET,LENGTH";
  // Offset and length are hex, and 'm' means more follows, 'l' that this is the last piece. For a
  // document of 5000 bytes, "0,1000" returns 'm' and 4096 bytes, then "1000,1000" returns 'l' and
  // the other 904. An offset at or past the end gets a bare 'l'.
  if (al->address >= document.size()) return "l";
  const std::string chunk = document.substr(al->address, al->length);
  return (al->address + chunk.size() >= document.size() ? "l" : "m") + chunk;
}

std::string GdbServer::flash(std::string_view packet) {
  Cpu& cpu = harness_.board().cpu();
  if (packet.starts_with("vFlashErase:")) {
    const auto al = parse_addr_len(packet.substr(12), 0);
    // The 64-bit sum keeps a huge length from wrapping round: offset 0x10 with length 0xFFFFFFF0
    // makes 0x100000000 and is refused, where 32 bits would give 0. The base test comes first
    // because the subtraction is unsigned.
    if (!al || al->address < memmap::kFlashBase || al->address - memmap::kFlashBase + std::uint64_t{al->length} > memmap::kFlashSize)
      return "E.vFlashErase: not a range of flash";
    const std::vector<std::uint8_t> erased(al->length, 0xFF);
    return cpu.write_memory(al->address, erased) ? "OK" : "E14";
  }
  if (packet.starts_with("vFlashWrite:")) {
    const std::string_view rest = packet.substr(12);
    // The first colon ends the address; the binary data after it may contain more of them.
    const std::size_t colon = rest.find(':');
    const auto a = colon == std::string_view::npos ? std::nullopt : parse_hex32(rest.substr(0, colon));
    if (!a) return "E.malformed vFlashWrite packet: ADDR:DATA";
    const std::vector<std::uint8_t> bytes = rsp_unescape(rest.substr(colon + 1));
    if (*a < memmap::kFlashBase || *a - memmap::kFlashBase + std::uint64_t{bytes.size()} > memmap::kFlashSize)
      return "E.vFlashWrite: not a range of flash";
    return cpu.write_memory(*a, bytes) ? "OK" : "E14";
  }
  return "OK";  // vFlashDone: the bytes are in place already
}

void GdbServer::handle(const std::string& packet) {
  // Must come first: an empty packet has no p[0], and substr(1) on it would throw.
  if (packet.empty()) return send_packet("");
  const std::string_view p = packet;
  const std::string_view args = p.substr(1);
  switch (p[0]) {
    case '?': return send_packet(stop_reply());
    case 'g': return send_packet(read_registers());
    case 'G': return send_packet(write_registers(args) ? "OK" : "E.malformed G packet");
    case 'p': {
      const auto n = parse_hex32(args);
      const auto v = n ? read_register(*n) : std::nullopt;
      return send_packet(v ? le_hex(*v) : "E.unknown register");
    }
    case 'P': {
      const std::size_t eq = args.find('=');
      const auto n = eq == std::string_view::npos ? std::nullopt : parse_hex32(args.substr(0, eq));
      const auto v = n ? from_le_hex(args.substr(eq + 1)) : std::nullopt;
      return send_packet(v && write_register(*n, *v) ? "OK" : "E.malformed P packet");
    }
    case 'm': return send_packet(read_memory(args));
    case 'M': return send_packet(write_memory(args, false));
    case 'X': return send_packet(write_memory(args, true));
    case 'Z': return send_packet(breakpoint(args, true));
    case 'z': return send_packet(breakpoint(args, false));
    case 'c': case 'C': return resume(false);
    case 's': case 'S': return resume(true);
    case 'H': case 'T': return send_packet("OK");
    case 'D':
      // The OK has to go before detach(), which closes the connection.
      send_packet("OK");
      return detach("the debugger detached");
    case 'k':
      // 'k' has no reply in the protocol, unlike vKill below. detach() resumes the session, so the
      // stop request comes after it.
      detach("the debugger killed the run", false);
      return session_.request_stop();
    default: break;
  }
  if (p.starts_with("qSupported"))
    return send_packet("PacketSize=4000;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;vContSupported+");
  if (p == "QStartNoAckMode") {
    // The request itself was already acknowledged in read_client(). From the next packet on no '+'
    // is sent, and a damaged packet gets an error reply instead of '-'.
    send_packet("OK");
    no_ack_ = true;
    return;
  }
  if (p.starts_with("qXfer:")) return send_packet(xfer(p.substr(6)));
  if (p.starts_with("qRcmd,")) {
    const auto bytes = from_hex(p.substr(6));
    if (!bytes) return send_packet("E.malformed qRcmd packet: the command is not hex");
    const std::string answer = commands_.execute(std::string(bytes->begin(), bytes->end()));
    // The command's output goes first, since the OK tells gdb that the command has finished.
    if (!answer.empty()) send_console(answer);
    return send_packet("OK");
  }
  // "1" says the server was attached to an existing process, so gdb detaches on quitting instead
  // of killing the run.
  if (p == "qAttached") return send_packet("1");
  if (p.starts_with("qSymbol")) return send_packet("OK");
  if (p == "vCont?") return send_packet("vCont;c;C;s;S");
  if (p.starts_with("vCont;")) {
    // The letter of the first action decides for the whole board: "vCont;s:1;c" has 's' at index 6
    // and makes one step.
    const char action = p.size() > 6 ? p[6] : 'c';
    return resume(action == 's' || action == 'S');
  }
  if (p.starts_with("vFlash")) return send_packet(flash(p));
  if (p.starts_with("vKill")) {
    send_packet("OK");
    detach("the debugger killed the run", false);
    return session_.request_stop();
  }
  send_packet("");  // not supported: the protocol's empty reply
}

}  // namespace vsim::gdb
