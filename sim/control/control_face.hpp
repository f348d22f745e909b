// The live command channel: command lines (control/commands.hpp) read from standard input
// and from TCP clients (`--control tcp:PORT`, loopback), served between the run loop's
// stretches while the board keeps running. Answers to standard input go to stderr (stdout
// carries the console bytes); answers to a TCP client go back to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/commands.hpp"
#include "session/session.hpp"

namespace vsim::control {

class ControlFace : public session::Face {
 public:
  // `read_stdin`: serve standard input; `tcp_port`: listen on loopback (0: a free port).
  // Throws session::SocketError.
  ControlFace(Commands& commands, bool read_stdin, std::optional<std::uint16_t> tcp_port);
  ~ControlFace() override;
  ControlFace(const ControlFace&) = delete;
  ControlFace& operator=(const ControlFace&) = delete;

  std::optional<std::uint16_t> port() const noexcept { return port_; }

  std::optional<std::chrono::milliseconds> prepare(std::vector<pollfd>& fds) override;
  void serve(std::span<const pollfd> fds) override;

 private:
  struct Channel {
    int in, out;
    std::string pending;  // a line not yet complete
  };
  bool read_from(Channel& c);  // false: the channel is closed

  Commands& commands_;
  int listen_fd_ = -1;
  std::optional<std::uint16_t> port_;
  std::vector<Channel> channels_;
};

}  // namespace vsim::control
