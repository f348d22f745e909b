// A device that does not answer the expected identity: the error state, its lines and their
// pace, and the absence of everything that streaming would do.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "firmware_board.hpp"

namespace board_test {
namespace {

// 37 characters at 42 MHz / BRR 0x016C, 3640 PCLK1 cycles each.
constexpr Time kErrorLineTime = vsim::cycles_to_time(37 * 10 * 364, 42'000'000);
// Formatting, the first print's buffer set-up and the polling around the transmit.
constexpr Time kPrintSlack = us(200);

struct IdentityCase {
  const char* what;
  vsim::Scenario scenario;
  const char* identity_read;  // shape of the one bus transaction of the run
  const char* digits;
};

class WrongIdentity : public FirmwareBoard {};

TEST_F(WrongIdentity, PrintsTheByteAboutOnceASecondAndDoesNothingElse) {
  const IdentityCase cases[] = {
      {"identity 0x21", identity_scenario(0x21), "S d4+ 0f+ Sr d5+ r21- P", "21"},
      {"identity 0x0a (leading zero)", identity_scenario(0x0A), "S d4+ 0f+ Sr d5+ r0a- P", "0a"},
      {"identity 0xab (no sign)", identity_scenario(0xAB), "S d4+ 0f+ Sr d5+ rab- P", "ab"},
      // The identity byte starts at 0, so a read that stores nothing prints "00".
      {"no device", with_faults({}, {"absent"}), "S d4- P", "00"},
  };
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.what);
    boot(c.scenario);
    ASSERT_TRUE(run_to_lines(2, ms(2200)));

    const std::string expected = std::string("Error: who_am_i not recognized (") + c.digits + ")\r\n";
    ASSERT_EQ(expected.size(), 37u);
    EXPECT_EQ(lines(), (std::vector<std::string>{expected, expected}));
    EXPECT_EQ(board().terminal().bytes().size(), 2 * expected.size()) << "no other byte, no greeting";

    const std::vector<BusTransaction> bus = transactions();
    ASSERT_EQ(bus.size(), 1u) << "no configuration write, no sample reads";
    EXPECT_EQ(bus[0].shape, c.identity_read);
    EXPECT_TRUE(board().accelerometer().writes().empty());
    EXPECT_TRUE(board().led().edges().empty()) << "LED stays off";

    // The delay comes before each line: HAL_Delay(1000) lasts 1000 to 1001 ms.
    const auto& terminal = board().terminal().lines();
    const Time first = terminal[0].time - bus[0].end;
    EXPECT_GE(first, ms(1000) + kErrorLineTime - us(100)) << vsim::format_time(first);
    EXPECT_LE(first, ms(1001) + kErrorLineTime + kPrintSlack) << vsim::format_time(first);
    const Time gap = terminal[1].time - terminal[0].time;
    EXPECT_GE(gap, ms(1000) + kErrorLineTime - us(100)) << vsim::format_time(gap);
    EXPECT_LE(gap, ms(1001) + kErrorLineTime + kPrintSlack) << vsim::format_time(gap);
    EXPECT_TRUE(no_violations());
  }
}

// With BUSY locked by the filter erratum the identity read never starts: the platform gives up
// after its 25 ms busy wait, and the firmware reports the untouched byte as it does for a
// device that is absent, 25 ms later than where its start condition would have gone out.
TEST_F(WrongIdentity, LockedBusyFlagFailsTheIdentityReadAfter25msAndPrints00EachSecond) {
  boot(with_faults({}, {"absent"}));
  ASSERT_TRUE(run_to_lines(1, ms(1200)));
  const Time absent_first = board().terminal().lines()[0].time;
  ASSERT_EQ(transactions().size(), 1u);
  // The absent device's refusal ends its read this long after the read's start condition.
  const Time refusal = transactions()[0].end - transactions()[0].start;

  boot(with_faults({}, {"busy-lockup"}));
  ASSERT_TRUE(run_to_lines(3, ms(3300)));
  const std::string expected = "Error: who_am_i not recognized (00)\r\n";
  EXPECT_EQ(lines(), (std::vector<std::string>{expected, expected, expected}));
  EXPECT_TRUE(board().i2c_bus().events().empty()) << "nothing reaches the wire";
  const auto& terminal = board().terminal().lines();
  // From where the read would have put its start condition to the give-up.
  const Time wait = terminal[0].time - absent_first + refusal;
  EXPECT_GT(wait, ms(25)) << vsim::format_time(wait);
  EXPECT_LE(wait, ms(26) + us(500)) << vsim::format_time(wait);
  for (std::size_t i = 1; i < terminal.size(); ++i) {
    const Time gap = terminal[i].time - terminal[i - 1].time;
    EXPECT_GE(gap, ms(1000) + kErrorLineTime - us(100)) << vsim::format_time(gap);
    EXPECT_LE(gap, ms(1001) + kErrorLineTime + kPrintSlack) << vsim::format_time(gap);
  }
  EXPECT_TRUE(no_violations());
}

}  // namespace
}  // namespace board_test
