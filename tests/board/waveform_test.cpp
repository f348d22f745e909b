// The VCD file is meant for the tools people already have. A third-party protocol decoder
// (sigrok's I2C and UART decoders) must read back from it the same traffic the board's own
// timelines report: the identity read, the configuration write and the greeting.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "firmware_board.hpp"
#include "scratch_dir.hpp"

namespace {

#ifdef VORNAK_SIM_EXE

std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// The decoder's address and data lines only (it also prints bare "Write"/"Read" markers).
std::string i2c_transfers(const std::string& decoded) {
  std::string kept;
  for (std::size_t at = 0; at < decoded.size();) {
    std::size_t end = decoded.find('\n', at);
    if (end == std::string::npos) end = decoded.size();
    const std::string line = decoded.substr(at, end - at);
    if (line.find("Address") != std::string::npos || line.find("Data") != std::string::npos) kept += line + "\n";
    at = end + 1;
  }
  return kept;
}

// "uart-1: 48\nuart-1: 65\n..." -> the bytes as text.
std::string uart_text(const std::string& decoded) {
  std::string text;
  for (std::size_t at = 0; (at = decoded.find("uart-1: ", at)) != std::string::npos; at += 8)
    text += static_cast<char>(std::stoi(decoded.substr(at + 8, 2), nullptr, 16));
  return text;
}

TEST(Waveform, ThirdPartyDecodersReadTheBusAndTheConsoleFromTheVcd) {
  if (std::system("command -v sigrok-cli >/dev/null 2>&1") != 0) GTEST_SKIP() << "sigrok-cli is not installed";
  const std::string vcd = scratch::path("waveform.vcd");
  const std::string sim = std::string(VORNAK_SIM_EXE) + " --duration 3ms --vcd " + vcd + " " +
                          board_test::firmware_elf_path() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(sim.c_str()), 0);

  const std::string i2c = i2c_transfers(run_capture("sigrok-cli -i " + vcd +
                                      " -P i2c:scl=SCL:sda=SDA -A i2c=address-read:address-write:data-read:data-write"));
  // Identity read of 0x0F answered 0x22, then the single configuration write of 0x50 to 0x10.
  EXPECT_NE(i2c.find("i2c-1: Address write: 6A\ni2c-1: Data write: 0F\ni2c-1: Address read: 6A\n"
                     "i2c-1: Data read: 22\ni2c-1: Address write: 6A\ni2c-1: Data write: 10\n"
                     "i2c-1: Data write: 50\n"),
            std::string::npos)
      << i2c.substr(0, 400);

  const std::string uart = run_capture("sigrok-cli -i " + vcd + " -P uart:rx=USART2_TX:baudrate=115200 -A uart=rx-data");
  EXPECT_EQ(uart_text(uart).rfind("Hello World !!!\r\n", 0), 0u) << uart.substr(0, 400);
  std::filesystem::remove(vcd);
}

#endif

}  // namespace
