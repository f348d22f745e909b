// A second instance of a model is one more row: a USART1 built from its own row, mapped and
// gated the way the board maps every block, answers at its own base, raises its own NVIC line,
// is timed by the clock of its own bus and records violations under its own name.
#include <gtest/gtest.h>

#include "cpu_test_fixture.hpp"
#include "periph/rcc.hpp"
#include "periph/usart.hpp"

namespace vsim::testing {
namespace {

TEST(InstanceRow, ASecondUsartTakesEverythingFromItsRow) {
  const Instance usart1{"USART1", 0x4001'1000, 0x400, {37}, RccGate{RccEnableRegister::APB2ENR, 4},
                        {{"TX", 'A', 9, 7}, {"RX", 'A', 10, 7}}};
  // PCLK1 at half of PCLK2, so a bit time tells which bus clock the transmitter runs on.
  Machine m(R"(
reset:
  ldr r0, =0x40023800
  ldr r1, =0x1000
  str r1, [r0, #0x08]
  movs r1, #0x10
  str r1, [r0, #0x44]
  ldr r1, [r0, #0x44]
  ldr r3, =0x40011000
  ldr r4, [r3]
  movs r2, #0x55
  str r2, [r3, #4]
  movs r2, #139
  str r2, [r3, #8]
  ldr r2, =0x2088
  str r2, [r3, #0x0C]
spin:
  b spin
)");
  const ChipInstances& chip = chip_instances();
  Rcc rcc(chip.rcc, m.scheduler, m.violations, m.cpu);
  Usart usart(usart1, m.scheduler, m.violations, rcc, m.cpu);
  m.cpu.map_device(chip.rcc.base, chip.rcc.size, rcc);
  m.cpu.map_device(usart1.base, usart1.size, usart, [&rcc, &usart1] {
    return ClockGate{rcc.clock_enabled(*usart1.gate), rcc.clock_ready_at(*usart1.gate)};
  });
  m.run_until(ms(1));

  EXPECT_EQ(m.cpu.reg(Reg::R4), usart::SR_RESET) << "SR at the row's base, clocked by APB2ENR bit 4";
  ASSERT_EQ(m.violations.all().size(), 1u);
  EXPECT_EQ(m.violations.all()[0].source, "USART1");
  EXPECT_NE(m.violations.all()[0].what.find("UE=0"), std::string::npos) << m.violations.all()[0].what;

  EXPECT_EQ(m.cpu.read32(0xE000'E204), 1u << (37 - 32)) << "TXE raised NVIC line 37 alone";
  ASSERT_EQ(usart.transmitted().size(), 1u);
  const UsartFrame& f = usart.transmitted()[0];
  EXPECT_EQ(f.data, 0x55);
  EXPECT_EQ(f.end - f.start, cycles_to_time(10 * 139, rcc.pclk2_hz())) << "8N1 at BRR 139 of PCLK2";
  EXPECT_EQ(rcc.pclk2_hz(), 2 * rcc.pclk1_hz());
}

}  // namespace
}  // namespace vsim::testing
