// The HSI running off its nominal 16 MHz, as a real part does within its tolerance: all the
// firmware times (the core, SysTick, the UART's bit time) runs off with it, while the terminal
// keeps its exact 115200 baud. The configuration is still judged as planned: every test here
// ends with no violation, at errors that put SYSCLK past 84 MHz or PCLK1 past 42 MHz.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "firmware_board.hpp"
#include "periph/rcc.hpp"

namespace board_test {
namespace {

constexpr char kGreeting[] = "Hello World !!!\r\n";
constexpr std::array<std::uint8_t, 6> kRaw = {0x10, 0x00, 0xFD, 0xFF, 0xFF, 0x03};
constexpr char kSampleLine[] = " 16 ,  -3 ,  1023 , \r\n";
// BRR 0x016C: 364 PCLK1 cycles a bit, ten bits a character.
constexpr std::uint64_t kCharCycles = 10 * 364;

vsim::Scenario erred(vsim::Scenario s, std::int32_t ppm) {
  s.hsi_error_ppm = ppm;
  return s;
}

// `t` as it lasts on a part whose clocks run (1 + ppm / 1e6) times the nominal rate.
double scaled(Time t, std::int32_t ppm) { return static_cast<double>(t) * 1e6 / (1e6 + ppm); }

class HsiError : public FirmwareBoard {};

TEST_F(HsiError, WithinWhat8N1ToleratesTheConsoleArrivesIntactAtTheShiftedBitTime) {
  for (std::int32_t ppm : {-10'000, 10'000, vsim::Rcc::kMaxHsiErrorPpm}) {
    SCOPED_TRACE(std::to_string(ppm) + " ppm");
    boot(erred(constant_samples_scenario(kRaw), ppm));
    ASSERT_TRUE(run_to_lines(3, ms(200)));
    EXPECT_EQ(lines(), (std::vector<std::string>{kGreeting, kSampleLine, kSampleLine}));
    EXPECT_TRUE(board().terminal().framing_errors().empty());

    // The greeting leaves back to back, one character every ten bit times of the erred PCLK1.
    const Time char_time = vsim::cycles_to_time(kCharCycles, board().rcc().pclk1_hz());
    EXPECT_NEAR(static_cast<double>(char_time), scaled(vsim::cycles_to_time(kCharCycles, 42'000'000), ppm), 1.0);
    const auto& frames = board().usart2().transmitted();
    ASSERT_GE(frames.size(), sizeof kGreeting - 1);
    for (std::size_t i = 1; i < sizeof kGreeting - 1; ++i)
      EXPECT_NEAR(static_cast<double>(frames[i].start - frames[i - 1].start), static_cast<double>(char_time), 1000.0)
          << "character " << i;
  }
}

TEST_F(HsiError, BeyondWhat8N1ToleratesTheTerminalReportsFramingErrors) {
  // Slow by 6 % and more, the terminal's stop-bit sample falls in the sender's last data bit,
  // which is 0 in ASCII.
  for (std::int32_t ppm : {-60'000, vsim::Rcc::kMinHsiErrorPpm}) {
    SCOPED_TRACE(std::to_string(ppm) + " ppm");
    boot(erred({}, ppm));
    ASSERT_TRUE(run_for(ms(30)));
    EXPECT_GT(board().terminal().framing_errors().size(), 5u);
    EXPECT_EQ(board().terminal().text().find("Hello"), std::string::npos) << board().terminal().text();
  }
}

TEST_F(HsiError, TheCoreAndSysTickRunOffByTheSameRatio) {
  // From reset to main is instructions only, on the HSI; the wrong-identity loop prints a line
  // and waits a second on SysTick at 84 MHz, locked to the tick from its second line on.
  struct Times {
    Time to_main, loop;
  };
  auto measure = [&](std::int32_t ppm) {
    boot(erred(identity_scenario(0x21), ppm));
    Times t{};
    EXPECT_TRUE(run_to_main());
    t.to_main = now();
    EXPECT_TRUE(run_to_lines(3, ms(3400)));
    const auto& l = board().terminal().lines();
    if (l.size() >= 3) t.loop = l[2].time - l[1].time;
    return t;
  };
  const Times exact = measure(0);
  for (std::int32_t ppm : {-10'000, 10'000}) {
    SCOPED_TRACE(std::to_string(ppm) + " ppm");
    const Times t = measure(ppm);
    EXPECT_NEAR(static_cast<double>(t.to_main), scaled(exact.to_main, ppm), 1000.0);
    EXPECT_NEAR(static_cast<double>(t.loop), scaled(exact.loop, ppm), 1000.0);
  }
}

}  // namespace
}  // namespace board_test
