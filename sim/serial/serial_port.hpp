// The board's console as a serial device on the host: a pseudo-terminal (for picocom, screen,
// pyserial on /dev/pts/N) or a loopback TCP port (socat, telnet, pyserial's socket://).
//
// Bytes the terminal part decodes from USART2 TX go to the attached client as they are
// decoded, so they leave at the line's own pace; with nobody attached they are lost, as on a
// cable with nothing plugged in. Bytes the client sends are handed to the terminal part's
// transmitter, which puts them on the RX pin (PA3) as frames at the terminal's baud.
//
// One client at a time. A pty is "attached" while some program holds its slave side open
// (the master reports a hang-up otherwise); the TCP port accepts one connection and tells any
// further one that the port is busy before closing it.
//
// With `wait`, the session is halted until the first client attaches, so the board sits at
// reset and the greeting is never missed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "parts/terminal.hpp"
#include "session/session.hpp"

namespace vsim::serial {

struct Endpoint {
  enum class Kind : std::uint8_t { Pty, Tcp };
  Kind kind = Kind::Pty;
  std::string link;         // Pty: a symbolic link to make at this path (empty: none)
  std::uint16_t port = 0;   // Tcp: the loopback port (0: one the system picks)
};

// "pty", "pty:LINK", "tcp:PORT"; throws ValueTextError quoting the text.
Endpoint parse_endpoint(const std::string& text);

class SerialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SerialPort : public session::Face {
 public:
  // Opens the device (throws SerialError with the system's reason) and listens to the
  // terminal's bytes; the board must not run after the port is gone.
  SerialPort(const Endpoint& endpoint, Terminal& terminal, session::Session& session, bool wait);
  ~SerialPort() override;  // closes the device and removes the link
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // What a client opens: "/dev/pts/7" or "127.0.0.1:5555" (the port actually bound).
  const std::string& address() const noexcept { return address_; }
  // The symbolic link made for a pty, if any.
  const std::string& link() const noexcept { return link_; }
  bool attached() const noexcept { return attached_; }
  // Bytes from the client queued for the terminal's line at most: beyond them the client's
  // bytes wait in the kernel (a pty or socket buffer, then the writer blocks), since the line
  // takes them only at its baud rate and a fast writer would otherwise fill memory.
  static constexpr std::size_t kInLimit = 4 * 1024;

  std::optional<std::chrono::milliseconds> prepare(std::vector<pollfd>& fds) override;
  void serve(std::span<const pollfd> fds) override;

 private:
  void open_pty(const Endpoint& e);
  void open_tcp(const Endpoint& e);
  void on_byte(std::uint8_t byte);
  void attach();
  void detach();
  void flush_out();
  void read_in();
  void accept_clients();

  Terminal& terminal_;
  session::Session& session_;
  bool wait_;
  Endpoint::Kind kind_;
  int listen_fd_ = -1;  // Tcp
  int data_fd_ = -1;    // the pty master, or the TCP client
  bool attached_ = false;
  std::string address_;
  std::string link_;
  std::string out_;  // decoded console bytes the client has not taken yet
};

}  // namespace vsim::serial
