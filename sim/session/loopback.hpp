// TCP listening sockets for the outside faces, on the loopback interface unless a host is
// named: the faces let anyone who can connect drive the board, so they are not offered to the
// network by default.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vsim::session {

class SocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A non-blocking listening socket on HOST:PORT (an IPv4 address; "" is 127.0.0.1). Port 0
// takes a free port; listening_port() tells which. Throws SocketError with the reason.
int listen_tcp(const std::string& host, std::uint16_t port);
std::uint16_t listening_port(int fd);

// Accepts one waiting connection as a non-blocking socket; -1 when none is waiting.
int accept_client(int listen_fd);

// Writes all of `data` to a socket or stream (waiting while it is full); false when the peer
// is gone. The caller ignores SIGPIPE.
bool write_all(int fd, const void* data, std::size_t size);

}  // namespace vsim::session
