/*
 * Turns bytes from standard input and TCP clients into command lines for Commands and sends each
 * answer back. The polling loop calls prepare to collect the descriptors to watch, then serve with
 * the poll results. serve accepts new clients and hands readable channels to read_from. Both sides
 * share channels_, matched by descriptor and not by position.
 */
#include "control/control_face.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "session/loopback.hpp"

namespace vsim::control {
namespace {

// A line longer than this is not a command: it is answered as such and dropped.
constexpr std::size_t kLongestLine = 4096;

}  // namespace

ControlFace::ControlFace(Commands& commands, bool read_stdin, std::optional<std::uint16_t> tcp_port)
    : commands_(commands) {
  if (read_stdin) channels_.push_back({STDIN_FILENO, STDERR_FILENO, {}});
  if (tcp_port) {
    listen_fd_ = session::listen_tcp("", *tcp_port);
    // Read back from the socket, because a request for port 0 leaves the choice to the system.
    port_ = session::listening_port(listen_fd_);
    std::fprintf(stderr, "vornak-sim: control channel on 127.0.0.1:%u\n", static_cast<unsigned>(*port_));
  }
}

ControlFace::~ControlFace() {
  for (const Channel& c : channels_)
    if (c.in != STDIN_FILENO) close(c.in);
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::optional<std::chrono::milliseconds> ControlFace::prepare(std::vector<pollfd>& fds) {
  if (listen_fd_ >= 0) fds.push_back({listen_fd_, POLLIN, 0});
  for (const Channel& c : channels_) fds.push_back({c.in, POLLIN, 0});
  return std::nullopt;
}

void ControlFace::serve(std::span<const pollfd> fds) {
  std::vector<int> closed;
  for (const pollfd& p : fds) {
    if (!p.revents) continue;
    if (p.fd == listen_fd_) {
      // Takes the clients waiting now; a new one is first polled in the next round, since it is
      // not in fds.
      for (int fd; (fd = session::accept_client(listen_fd_)) >= 0;) channels_.push_back({fd, fd, {}});
      continue;
    }
    for (Channel& c : channels_)
      if (c.in == p.fd && !read_from(c)) closed.push_back(c.in);
  }
  // Removal waits until here because erasing inside the loop above would invalidate its iteration.
  // Standard input leaves the list but stays open.
  for (int fd : closed) {
    std::erase_if(channels_, [fd](const Channel& c) { return c.in == fd; });
    if (fd != STDIN_FILENO) close(fd);
  }
}

bool ControlFace::read_from(Channel& c) {
  char buf[4096];
  // One read per readiness report: a second could block on standard input.
  const ssize_t n = read(c.in, buf, sizeof buf);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (n == 0) return false;  // end of input: the board runs on without this channel
  c.pending.append(buf, static_cast<std::size_t>(n));
  for (std::size_t nl; (nl = c.pending.find('\n')) != std::string::npos;) {
    const std::string line = c.pending.substr(0, nl);
    c.pending.erase(0, nl + 1);
    const std::string answer = commands_.execute(line);
    if (!answer.empty() && !session::write_all(c.out, answer.data(), answer.size()) && c.out != STDERR_FILENO)
      return false;
  }
  // Only an unfinished line is left in pending here, so this bounds what a peer that sends no
  // newline can pile up.
  if (c.pending.size() > kLongestLine) {
    c.pending.clear();
    const std::string answer = "line too long: a command fits in " + std::to_string(kLongestLine) + " bytes\n";
    session::write_all(c.out, answer.data(), answer.size());
  }
  return true;
}

}  // namespace vsim::control
