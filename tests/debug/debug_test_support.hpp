// vornak-sim as a separate process for the outside faces: started with arguments, stdout and
// stderr in files of a scratch directory, stdin a pipe the test writes to; and small socket
// and text helpers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "scratch_dir.hpp"

namespace debug_test {

inline std::string slurp(const std::string& path) {
  // A file that can't be opened yields an empty string, so polling a log before the child has
  // created it just sees no text yet.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string firmware() { return std::string(VORNAK_FIRMWARE_DIR) + "/vornak.elf"; }

// Waits up to `seconds` for `ready` to hold, polling.
template <class F>
bool eventually(F ready, double seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so a condition that came true during the final 20 ms sleep
  // still counts, and zero seconds still tests once.
  return ready();
}

class SimProcess {
 public:
  SimProcess(const std::string& name, std::vector<std::string> args)
      : out_(scratch::path(name + ".out")), err_(scratch::path(name + ".err")) {
    int in[2];
    if (pipe(in) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      const int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      // Without this the child would itself hold a writer of its own stdin and would never see end
      // of file there.
      close(in[1]);
      std::vector<char*> argv{const_cast<char*>(VORNAK_SIM_EXE)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(VORNAK_SIM_EXE, argv.data());
      // Reached only if execv fails. _exit skips the test program's exit handlers and its
      // inherited stdio buffers, which the parent will flush itself; wait() then reports 127.
      _exit(127);
    }
    close(in[0]);
    stdin_ = in[1];
  }
  ~SimProcess() {
    if (stdin_ >= 0) close(stdin_);
    // An exit status can be collected once, so a child already reaped by running() or wait() is
    // neither signalled nor waited for again.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  void send_line(const std::string& line) {
    const std::string l = line + "\n";
    if (write(stdin_, l.data(), l.size()) < 0) throw std::runtime_error("write to the simulator failed");
  }

  // The port of a "... on 127.0.0.1:PORT" line on stderr containing `what`.
  int port_of(const std::string& what) {
    // Rereads the whole of stderr on each poll until the line shows up; -1 if it hasn't within
    // eventually's default 20 seconds. `what` becomes part of the regular expression, so special
    // characters in it need escaping.
    int port = -1;
    eventually([&] {
      std::smatch m;
      const std::string e = err();
      const std::regex re(what + " on 127\\.0\\.0\\.1:([0-9]+)");
      if (std::regex_search(e, m, re)) port = std::stoi(m[1]);
      return port > 0;
    });
    return port;
  }

  bool running() {
    if (exited_) return false;
    int status = 0;
    // WNOHANG returns 0 while the child lives. The call that first sees it ended also reaps it, so
    // the result is kept in status_: an exit code as it is, -1 for death by a signal.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return !exited_;
  }
  // Waits for the process to end; its exit status, or -1 if it had to be killed.
  int wait(double seconds = 30) {
    if (!eventually([&] { return !running(); }, seconds)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      exited_ = true;
      return -1;
    }
    return status_;
  }
  void interrupt() { kill(pid_, SIGINT); }
  const std::string& out_path() const { return out_; }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

// A plain TCP client on the loopback interface.
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  }
  ~Client() { close_now(); }
  void send(const std::string& s) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return, where SIGPIPE would end the
    // whole test program.
    if (::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) < 0) throw std::runtime_error("send failed");
  }
  // Reads until `until` appears in what was received (or the peer closes, or time runs out).
  std::string receive_until(const std::string& until, double seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // received_ accumulates over the connection and is never consumed: text that arrived during an
    // earlier call satisfies this one at once. On a timeout the caller gets what there is and must
    // look for `until` itself.
    while (received_.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // Waiting in slices of 50 ms lets the loop recheck the deadline while the peer is silent.
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      received_.append(buf, static_cast<std::size_t>(n));
    }
    return received_;
  }
  bool closed_by_peer() const { return closed_; }
  void close_now() {
    if (fd_ >= 0) close(fd_);
    // Makes a second close, such as the destructor's after an explicit one, do nothing.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

// "$payload#cs"
inline std::string packet(const std::string& payload) {
  // The checksum is the byte sum modulo 256 in two lowercase hex digits: "OK" is 0x4F + 0x4B =
  // 0x9A, giving "$OK#9a". The payload is not escaped.
  unsigned sum = 0;
  for (char c : payload) sum += static_cast<unsigned char>(c);
  char cs[3];
  std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
  return "$" + payload + "#" + cs;
}

inline std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Advancing by one character counts overlapping matches too: "aa" occurs twice in "aaa".
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace debug_test
