// The firmware relinked with its I2C pins configured push-pull instead of open drain, run on
// the simulated board. The platform's pin set-up is wrapped at link time so that the request
// for PB8/PB9 changes only in the output type; the as-built case is linked through the same
// wrapper, so the two differ in nothing else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/harness.hpp"
#include "image/firmware_build.hpp"

namespace {

// The pin set-up request as the platform's header lays it out: pin mask, mode, pull, speed,
// alternate function. Mode 0x12 is alternate function open drain, 0x02 alternate push-pull.
std::string wrapped_pin_setup(bool push_pull) {
  return std::string(R"(#include <cstdint>
struct PinRequest { std::uint32_t pins, mode, pull, speed, alternate; };
extern "C" void __real_HAL_GPIO_Init(void* port, PinRequest* request);
extern "C" void __wrap_HAL_GPIO_Init(void* port, PinRequest* request) {
  const bool i2c_pins = reinterpret_cast<std::uintptr_t>(port) == 0x40020400u && request->pins == 0x300u;
  if ()") + (push_pull ? "i2c_pins && request->mode == 0x12u" : "false") + R"() request->mode = 0x02u;
  __real_HAL_GPIO_Init(port, request);
}
)";
}

TEST(PinVariant, PushPullI2cPinsWorkButAreContentionOnTheBus) {
  struct Case {
    const char* name;
    bool push_pull;
  };
  const Case cases[] = {{"open drain, as built", false}, {"push-pull", true}};
  std::vector<std::string> console[2];
  image::Relinker relinker;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const image::LinkAttempt attempt = relinker.link_wrapping("HAL_GPIO_Init", wrapped_pin_setup(c.push_pull));
    ASSERT_TRUE(attempt.linked) << attempt.diagnostics;
    vsim::Harness h(attempt.elf.string());
    const vsim::RunOutcome o = h.run_until(h.console_lines(3), vsim::ms(400));
    ASSERT_TRUE(o.met) << o.describe(h.image());
    for (const vsim::TerminalLine& l : h.board().terminal().lines()) console[c.push_pull].push_back(l.text);

    EXPECT_EQ(h.board().gpio('B').open_drain(9), !c.push_pull);
    std::uint64_t contention = 0;
    for (const vsim::Violation& v : h.board().violations().all()) {
      const bool on_bus = (v.source == "PB8" || v.source == "PB9") && v.what.find("contention") != std::string::npos;
      EXPECT_TRUE(on_bus) << vsim::format(v);
      if (on_bus) contention += v.count;
    }
    // The acknowledges of every transfer meet the master's driven ones on SDA.
    if (c.push_pull) {
      EXPECT_GT(contention, 10u);
    } else {
      EXPECT_EQ(contention, 0u);
    }
  }
  // Wired-AND still resolves the low: the firmware reads and prints the same as ever, which is
  // why only the contention tells the mistake.
  EXPECT_EQ(console[1], console[0]);
}

}  // namespace
