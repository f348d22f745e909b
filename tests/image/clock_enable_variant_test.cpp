// The firmware relinked with a hook before its start-up that switches the PWR clock on and
// writes PWR_CR in the very next instruction, once with the read-back of the enable register
// in between and once without it, as code written without the errata in mind does. The
// write is the regulator scale PWR_CR holds out of reset, so the firmware behaves the same
// whether it arrives or not. The start-up is wrapped at link time.
#include <gtest/gtest.h>

#include <string>

#include "board/harness.hpp"
#include "image/firmware_build.hpp"

namespace {

// RCC_APB1ENR 0x40023840 bit 28 PWREN, PWR_CR 0x40007000 with VOS in bits 15:14 (0b10 =
// scale 2). The hook runs before the platform's own start-up, while PWR is still unclocked,
// so its enable is the one that switches the clock on; the start-up's enable later finds
// the bit set. Assembly keeps the PWR_CR store the instruction after the enable store,
// where a compiler may or may not put it. main ignores the start-up's status.
std::string wrapped_start_up(bool read_back) {
  return std::string(R"(extern "C" void __real_HAL_Init(void);
extern "C" void __wrap_HAL_Init(void) {
  asm volatile(
      "ldr r0, [%0]\n"
      "orr r0, r0, %2\n"
      "str r0, [%0]\n")") +
         (read_back ? R"("ldr r0, [%0]\n")" : "") + R"(
      "str %3, [%1]\n"
      :
      : "r"(0x40023840u), "r"(0x40007000u), "r"(1u << 28), "r"(0x8000u)
      : "r0", "memory");
  __real_HAL_Init();
}
)";
}

TEST(ClockEnableVariant, APeripheralAccessRightAfterItsClockEnableIsCaught) {
  image::Relinker relinker;
  for (const bool read_back : {true, false}) {
    SCOPED_TRACE(read_back ? "with the read-back" : "without the read-back");
    const image::LinkAttempt attempt = relinker.link_wrapping("HAL_Init", wrapped_start_up(read_back));
    ASSERT_TRUE(attempt.linked) << attempt.diagnostics;
    vsim::Harness h(attempt.elf.string());
    const vsim::RunOutcome o = h.run_until(h.console_lines(3), vsim::ms(400));
    ASSERT_TRUE(o.met) << o.describe(h.image());
    const auto& all = h.board().violations().all();
    if (read_back) {
      for (const vsim::Violation& v : all) ADD_FAILURE() << vsim::format(v);
      continue;
    }
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].source, "bus");
    EXPECT_NE(all[0].what.find("clock-enable delay: write of PWR at 0x40007000"), std::string::npos)
        << vsim::format(all[0]);
  }
}

}  // namespace
