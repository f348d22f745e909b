// The console as a serial device: a terminal program on the pty or a TCP client gets the whole
// console from the greeting on when the board waits for it, and what a client sends reaches
// USART2's receiver as frames on PA3.
// The board's headers come first: <termios.h> defines CR1..CR3 as macros, which would clash
// with the register names.
#include "board/firmware_board.hpp"
#include "board/harness.hpp"
#include "board/instances.hpp"
#include "periph/usart.hpp"
#include "serial/serial_port.hpp"
#include "scratch_dir.hpp"
#include "session/session.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reads from `fd` until `done(text)` holds or `limit` passes; returns what was read.
std::string read_until(int fd, const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds limit) {
  std::string text;
  const auto give_up = Clock::now() + limit;
  while (!done(text) && Clock::now() < give_up) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::size_t count_lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

int connect_tcp(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A terminal program's side of the pty: raw, 115200 8N1, as picocom sets it up.
int open_pty_client(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return -1;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  cfsetspeed(&t, B115200);
  t.c_cflag |= CLOCAL | CREAD;
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

#ifdef VORNAK_SIM_EXE

// vornak-sim as a child process with its stderr on a pipe.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args) {
    args.insert(args.begin(), VORNAK_SIM_EXE);
    int err[2];
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    err_ = err[0];
  }
  ~SimProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(err_);
  }

  // The next line of stderr (without the "\n"), within `limit`.
  std::string err_line(std::chrono::milliseconds limit = 10s) {
    std::string line = read_until(err_, [](const std::string& s) { return s.find('\n') != std::string::npos; }, limit);
    err_rest_ += line;
    const std::size_t nl = err_rest_.find('\n');
    if (nl == std::string::npos) return err_rest_;
    std::string first = err_rest_.substr(0, nl);
    err_rest_.erase(0, nl + 1);
    return first;
  }

  // Ctrl-C, then the exit status and the rest of stderr.
  std::pair<int, std::string> interrupt() {
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    std::string rest = err_rest_ + read_until(err_, [](const std::string&) { return false; }, 2s);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, rest};
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::string err_rest_;
};

const std::string kImage = board_test::firmware_elf_path();
const std::regex kSampleLine(R"( -?[0-9]+ ,  -?[0-9]+ ,  -?[0-9]+ , \r\n)");

void expect_greeting_then_samples(const std::string& console) {
  const std::string greeting = "Hello World !!!\r\n";
  ASSERT_EQ(console.rfind(greeting, 0), 0u) << "the client missed the start: " << console;
  std::size_t at = greeting.size();
  for (int i = 0; i < 3; ++i) {
    const std::size_t end = console.find('\n', at);
    ASSERT_NE(end, std::string::npos) << console;
    EXPECT_TRUE(std::regex_match(console.substr(at, end + 1 - at), kSampleLine)) << console.substr(at, end + 1 - at);
    at = end + 1;
  }
}

TEST(SerialPort, AClientAttachingLateStillGetsTheGreetingAndTheSamples) {
  if (!std::filesystem::exists(kImage)) GTEST_SKIP() << kImage << " not built";
  const std::string link = scratch::path("serial-link");
  const struct {
    std::string endpoint;
    std::regex announced;
  } cases[] = {
      {"pty:" + link, std::regex("vornak-sim: serial port (/dev/pts/[0-9]+) \\(linked at " + link +
                                 "\\), the board waits for a client")},
      {"tcp:0", std::regex("vornak-sim: serial port 127\\.0\\.0\\.1:([0-9]+), the board waits for a client")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    SimProcess sim({"--serial", c.endpoint, "--serial-wait", "--speed", "max", kImage});
    const std::string first = sim.err_line();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first, m, c.announced)) << first;
    const bool pty = c.endpoint.rfind("pty", 0) == 0;
    if (pty) {
      EXPECT_EQ(std::filesystem::read_symlink(link), m[1].str());
    }
    std::this_thread::sleep_for(300ms);  // late: a free-running board would be far past its greeting

    const int client = pty ? open_pty_client(link) : connect_tcp(static_cast<std::uint16_t>(std::stoi(m[1])));
    ASSERT_GE(client, 0) << std::strerror(errno);
    const std::string console = read_until(client, [](const std::string& s) { return count_lines(s) >= 4; }, 10s);
    expect_greeting_then_samples(console);

    if (!pty) {
      // One client at a time: a second one is told so and closed.
      const int second = connect_tcp(static_cast<std::uint16_t>(std::stoi(m[1])));
      ASSERT_GE(second, 0);
      const std::string refusal = read_until(second, [](const std::string& s) { return s.find('\n') != std::string::npos; }, 5s);
      EXPECT_EQ(refusal, "vornak-sim: the serial port is in use by another client\r\n");
      char more;
      EXPECT_EQ(read(second, &more, 1), 0) << "closed after the refusal";
      close(second);
    }
    close(client);
    const auto [status, rest] = sim.interrupt();
    EXPECT_EQ(status, 128 + SIGINT);
    EXPECT_NE(rest.find(" virtual, "), std::string::npos) << rest;
    if (pty) {
      EXPECT_FALSE(std::filesystem::is_symlink(link)) << "the link outlived the run";
    }
  }
}

#endif  // VORNAK_SIM_EXE

// In process, so the board's models can be looked at: the firmware on a board run at full
// speed until `end`, its console on a TCP serial port with a client connected, and a face that
// acts between stretches.
struct TcpClientRun {
  struct Probe : vsim::session::Face {
    std::function<void()> act;
    std::optional<std::chrono::milliseconds> prepare(std::vector<pollfd>&) override { return std::nullopt; }
    void serve(std::span<const pollfd>) override { act(); }
  };

  vsim::Harness h{board_test::firmware_image()};
  vsim::session::Session session;
  vsim::serial::SerialPort port;
  int client;
  Probe probe;

  explicit TcpClientRun(vsim::Time end)
      : session(h, {.speed = 0, .end = end, .keep_history = true}),
        port(vsim::serial::Endpoint{vsim::serial::Endpoint::Kind::Tcp, {}, 0}, h.board().terminal(), session, false),
        client(connect_tcp(static_cast<std::uint16_t>(std::stoi(port.address().substr(port.address().find(':') + 1))))) {
    session.add(port);
    session.add(probe);
  }
  ~TcpClientRun() {
    if (client >= 0) close(client);
  }
};

// Bytes a TCP client sends arrive in DR as the firmware (which never reads DR) leaves them,
// the second one an overrun.
TEST(SerialPort, BytesFromTheClientReachUsart2Rx) {
  TcpClientRun run(board_test::ms(400));
  vsim::Harness& h = run.h;
  ASSERT_GE(run.client, 0);

  const std::uint32_t kSr = vsim::chip_instances().usart2.base + vsim::usart::SR;
  constexpr std::uint32_t kRxFlags = vsim::usart::SR_RXNE | vsim::usart::SR_ORE | vsim::usart::SR_FE | vsim::usart::SR_NF;
  // The probe sends once the firmware is up (the greeting has left), and reads SR well after
  // each byte's frame (87 us at 115200) has had time to land.
  int step = 0;
  std::uint32_t sr_after_first = 0, sr_after_second = 0;
  run.probe.act = [&] {
    if (step == 0 && h.board().terminal().lines().size() >= 1) {
      ASSERT_EQ(write(run.client, "a", 1), 1);
      ++step;
    } else if (step == 1 && h.now() >= board_test::ms(250)) {
      sr_after_first = h.read_u32(kSr);  // an SR read alone clears nothing
      ASSERT_EQ(write(run.client, "b", 1), 1);
      ++step;
    } else if (step == 2 && h.now() >= board_test::ms(300)) {
      sr_after_second = h.read_u32(kSr);
      ++step;
    }
  };
  run.session.run();

  ASSERT_EQ(step, 3) << "the greeting never came";
  EXPECT_EQ(sr_after_first & kRxFlags, vsim::usart::SR_RXNE);
  EXPECT_EQ(sr_after_second & kRxFlags, vsim::usart::SR_RXNE | vsim::usart::SR_ORE);
  EXPECT_EQ(h.read_u32(vsim::chip_instances().usart2.base + vsim::usart::DR), static_cast<std::uint32_t>('a'));
}

// A client that writes faster than the line's baud rate: the port reads from it only while
// the terminal has little queued, so the rest waits in the socket and memory stays flat.
TEST(SerialPort, AFastClientWaitsInTheKernelNotInMemory) {
  TcpClientRun run(board_test::ms(100));
  ASSERT_GE(run.client, 0);
  ASSERT_EQ(fcntl(run.client, F_SETFL, fcntl(run.client, F_GETFL) | O_NONBLOCK), 0);
  const std::string chunk(64 * 1024, 'x');
  std::size_t written = 0;
  for (ssize_t n; (n = write(run.client, chunk.data(), chunk.size())) > 0;) written += static_cast<std::size_t>(n);
  ASSERT_GT(written, 4 * vsim::serial::SerialPort::kInLimit) << "the socket took too little to show anything";

  std::size_t most_queued = 0;
  run.probe.act = [&] { most_queued = std::max(most_queued, run.h.board().terminal().sending()); };
  run.session.run();

  EXPECT_GT(most_queued, 0u) << "nothing was read from the client";
  EXPECT_LE(most_queued, vsim::serial::SerialPort::kInLimit);
}

}  // namespace
