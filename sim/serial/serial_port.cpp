#include "serial/serial_port.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "board/value_text.hpp"
#include "core/text.hpp"
#include "session/loopback.hpp"

namespace vsim::serial {
namespace {

// A pty cannot be waited on for a program opening its slave side (the master only reports the
// hang-up while it is closed), so an unattached pty is looked at this often.
constexpr std::chrono::milliseconds kAttachCheck{20};
// Console bytes kept for a client that does not read; beyond this they are lost, as a UART
// with nobody reading loses them.
constexpr std::size_t kOutLimit = 64 * 1024;
constexpr char kBusy[] = "vornak-sim: the serial port is in use by another client\r\n";

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

void set_nonblocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

speed_t line_speed(std::uint32_t baud) {
  const std::pair<std::uint32_t, speed_t> speeds[] = {
      {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
      {230400, B230400}, {460800, B460800}, {921600, B921600}};
  for (const auto& [b, s] : speeds)
    if (b == baud) return s;
  return B115200;
}

}  // namespace

Endpoint parse_endpoint(const std::string& text) {
  if (text == "pty") return Endpoint{Endpoint::Kind::Pty, {}, 0};
  if (text.rfind("pty:", 0) == 0 && text.size() > 4) return Endpoint{Endpoint::Kind::Pty, text.substr(4), 0};
  if (text.rfind("tcp:", 0) == 0) {
    try {
      const auto port = parse_count(text.substr(4), "port", 0, 65535);
      return Endpoint{Endpoint::Kind::Tcp, {}, static_cast<std::uint16_t>(port)};
    } catch (const ValueTextError&) {
    }
  }
  throw ValueTextError("bad --serial " + quote(text) + ": pty, pty:LINK or tcp:PORT (0 to 65535) is needed");
}

SerialPort::SerialPort(const Endpoint& endpoint, Terminal& terminal, session::Session& session, bool wait)
    : terminal_(terminal), session_(session), wait_(wait), kind_(endpoint.kind) {
  if (kind_ == Endpoint::Kind::Pty)
    open_pty(endpoint);
  else
    open_tcp(endpoint);
  terminal_.on_byte([this](std::uint8_t byte, Time) { on_byte(byte); });
  if (wait_) session_.halt();
}

SerialPort::~SerialPort() {
  if (data_fd_ >= 0) close(data_fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
  if (!link_.empty()) unlink(link_.c_str());
}

void SerialPort::open_pty(const Endpoint& e) {
  int slave = -1;
  char name[128];
  if (openpty(&data_fd_, &slave, name, nullptr, nullptr) != 0) throw SerialError(system_error("cannot open a pty"));
  // Raw, as a USB serial adapter presents the line: no echo (an echo would come back to the
  // board as received bytes), no line editing, no CR/LF translation.
  termios t{};
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  cfsetspeed(&t, line_speed(terminal_.baud()));
  tcsetattr(slave, TCSANOW, &t);
  close(slave);  // from now on the slave is open only while a client holds it
  set_nonblocking(data_fd_);
  address_ = name;

  if (e.link.empty()) return;
  struct stat st{};
  if (lstat(e.link.c_str(), &st) == 0) {
    // A link left by a run that was killed is replaced; anything else is someone's file.
    if (!S_ISLNK(st.st_mode)) throw SerialError(e.link + ": exists and is not a symbolic link");
    unlink(e.link.c_str());
  }
  if (symlink(name, e.link.c_str()) != 0) throw SerialError(system_error(e.link));
  link_ = e.link;
}

void SerialPort::open_tcp(const Endpoint& e) {
  try {
    listen_fd_ = session::listen_tcp("", e.port);
  } catch (const session::SocketError& err) {
    throw SerialError(err.what());
  }
  address_ = "127.0.0.1:" + std::to_string(session::listening_port(listen_fd_));
}

std::optional<std::chrono::milliseconds> SerialPort::prepare(std::vector<pollfd>& fds) {
  if (listen_fd_ >= 0) fds.push_back(pollfd{listen_fd_, POLLIN, 0});
  if (attached_) {
    const short in = terminal_.sending() < kInLimit ? POLLIN : 0;
    fds.push_back(pollfd{data_fd_, static_cast<short>(in | (out_.empty() ? 0 : POLLOUT)), 0});
    return std::nullopt;
  }
  if (kind_ == Endpoint::Kind::Pty) return kAttachCheck;
  return std::nullopt;
}

void SerialPort::serve(std::span<const pollfd> fds) {
  std::size_t i = 0;
  if (listen_fd_ >= 0 && fds[i++].revents & POLLIN) accept_clients();
  if (i < fds.size()) {  // the client's descriptor, present while attached
    const short r = fds[i].revents;
    if (r & POLLIN) read_in();
    if (attached_ && (r & POLLOUT)) flush_out();
    if (attached_ && (r & (POLLHUP | POLLERR)) && !(r & POLLIN)) detach();
  } else if (kind_ == Endpoint::Kind::Pty) {
    pollfd p{data_fd_, POLLIN, 0};
    if (poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP)) attach();
  }
}

void SerialPort::attach() {
  attached_ = true;
  out_.clear();
  if (wait_) {
    wait_ = false;
    session_.resume();
  }
}

void SerialPort::detach() {
  attached_ = false;
  out_.clear();
  if (kind_ == Endpoint::Kind::Tcp) {
    close(data_fd_);
    data_fd_ = -1;
  }
}

void SerialPort::accept_clients() {
  for (int fd; (fd = session::accept_client(listen_fd_)) >= 0;) {
    if (attached_) {
      // Best effort: a client that cannot take a few bytes at once does not get the reason.
      [[maybe_unused]] const auto n = send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL);
      close(fd);
      continue;
    }
    data_fd_ = fd;
    attach();
  }
}

void SerialPort::on_byte(std::uint8_t byte) {
  if (!attached_ || out_.size() >= kOutLimit) return;
  out_.push_back(static_cast<char>(byte));
  flush_out();
}

void SerialPort::flush_out() {
  while (!out_.empty()) {
    // A socket whose client went away must fail the write, not raise SIGPIPE.
    const ssize_t n = kind_ == Endpoint::Kind::Tcp ? send(data_fd_, out_.data(), out_.size(), MSG_NOSIGNAL)
                                                   : write(data_fd_, out_.data(), out_.size());
    if (n > 0) {
      out_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // poll says when
    detach();  // the client went away (EIO on a pty, EPIPE or a reset on a socket)
    return;
  }
}

void SerialPort::read_in() {
  char buf[256];
  while (terminal_.sending() < kInLimit) {
    const ssize_t n = read(data_fd_, buf, std::min(sizeof buf, kInLimit - terminal_.sending()));
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i) terminal_.send(static_cast<std::uint8_t>(buf[i]));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    detach();  // end of file (the TCP client closed) or EIO (the pty's last client closed)
    return;
  }
}

}  // namespace vsim::serial
