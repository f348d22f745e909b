// The system control space as the firmware sees it: reset values, the access rules of each
// register, SysTick's counter, and the registers that feed back into the core (VTOR, ICSR,
// AIRCR).
#include <gtest/gtest.h>

#include "cpu_test_fixture.hpp"

namespace vsim::testing {
namespace {

const char* kSpin = R"(
reset:
  b reset
)";

constexpr std::uint32_t kIcsr = 0xE000ED04, kAircr = 0xE000ED0C, kSyst = 0xE000E010;

std::uint8_t byte_at(Cpu& cpu, std::uint32_t a) {
  std::uint8_t b = 0;
  EXPECT_TRUE(cpu.read_memory(a, {&b, 1}));
  return b;
}

void write_byte(Cpu& cpu, std::uint32_t a, std::uint8_t v) {
  EXPECT_TRUE(cpu.write_memory(a, {&v, 1}));
}

TEST(ScsRegisters, ReadTheirResetValues) {
  Machine m(kSpin);
  const std::pair<std::uint32_t, std::uint32_t> expected[] = {
      {0xE000ED00, 0x410FC241},  // CPUID
      {0xE000ED04, 0},           // ICSR
      {0xE000ED08, 0},           // VTOR
      {0xE000ED0C, 0xFA050000},  // AIRCR: VECTKEYSTAT, PRIGROUP 0
      {0xE000ED14, 0x00000200},  // CCR: STKALIGN
      {0xE000ED24, 0},           // SHCSR
      {0xE000ED88, 0},           // CPACR: FPU closed
      {0xE000EF34, 0xC0000000},  // FPCCR: ASPEN, LSPEN
      {0xE000E004, 2},           // ICTR: 85 lines in three words
      {0xE000E010, 0},           // SYST_CSR
  };
  for (auto [address, value] : expected) EXPECT_EQ(m.cpu.read32(address), value) << std::hex << address;
  EXPECT_TRUE(m.violations.empty());
}

TEST(ScsRegisters, AircrNeedsItsKeyAndReportsResetRequests) {
  Machine m(R"(
reset:
  ldr r0, =0xE000ED0C
  ldr r1, =0x05FA0004         @ key + SYSRESETREQ
  str r1, [r0]
spin:
  b spin
)");
  m.cpu.write32(kAircr, 0x00000500);  // no key: ignored
  EXPECT_EQ(m.cpu.read32(kAircr), 0xFA050000u);
  m.cpu.write32(kAircr, 0x05FA0300);
  EXPECT_EQ(m.cpu.read32(kAircr), 0xFA050300u);
  EXPECT_EQ(m.cpu.exceptions().prigroup(), 3u);
  EXPECT_EQ(m.cpu.run(ms(1)).reason, StopReason::ResetRequest);
}

TEST(ScsRegisters, PriorityBytesKeepTheirTopFourBits) {
  Machine m(kSpin);
  write_byte(m.cpu, 0xE000E400 + 38, 0x5A);  // USART2's IPR byte
  write_byte(m.cpu, 0xE000ED23, 0xF7);       // SHPR3 top byte: SysTick
  EXPECT_EQ(byte_at(m.cpu, 0xE000E400 + 38), 0x50);
  EXPECT_EQ(m.cpu.exceptions().priority_byte(exc::irq_exception(38)), 0x50);
  EXPECT_EQ(m.cpu.exceptions().priority_byte(exc::kSysTick), 0xF0);
  EXPECT_EQ(m.cpu.read32(0xE000E424), 0x00500000u);  // IPR9 holds lines 36..39
  m.cpu.write32(0xE000ED18, 0x00302010);             // SHPR1: MemManage, BusFault, UsageFault
  EXPECT_EQ(m.cpu.exceptions().priority_byte(exc::kBusFault), 0x20);
  EXPECT_EQ(m.cpu.read32(0xE000ED18), 0x00302010u);
  EXPECT_TRUE(m.violations.empty());
}

TEST(ScsRegisters, NvicBitRegistersSetClearAndReflectEachLine) {
  Machine m(kSpin);
  m.cpu.write32(0xE000E104, 1u << (38 - 32));  // ISER1: USART2
  m.cpu.write32(0xE000E108, 1u << (84 - 64));  // ISER2: SPI4, the last line
  m.cpu.write32(0xE000E108, 1u << (85 - 64));  // no line 85
  EXPECT_EQ(m.cpu.read32(0xE000E104), 1u << 6);
  EXPECT_EQ(m.cpu.read32(0xE000E188), 1u << 20);  // ICER reads the enables too
  m.cpu.write32(0xE000E184, 1u << 6);
  EXPECT_EQ(m.cpu.read32(0xE000E104), 0u);
  m.cpu.write32(0xE000E204, 1u << 6);  // ISPR1
  EXPECT_EQ(m.cpu.read32(0xE000E284), 1u << 6);
  EXPECT_EQ(m.cpu.read32(kIcsr) & (1u << 22), 1u << 22) << "ISRPENDING";
  m.cpu.write32(0xE000E284, 1u << 6);  // ICPR1
  EXPECT_TRUE(m.cpu.pending_exceptions().empty());
  m.cpu.write32(0xE000EF00, 40);  // STIR
  EXPECT_EQ(m.cpu.pending_exceptions(), std::vector<unsigned>{exc::irq_exception(40)});
}

TEST(ScsRegisters, IcsrPendsAndClearsSystemExceptions) {
  Machine m(kSpin);
  m.cpu.write32(kIcsr, (1u << 28) | (1u << 26));  // PENDSVSET, PENDSTSET
  EXPECT_EQ(m.cpu.pending_exceptions(), (std::vector<unsigned>{exc::kPendSv, exc::kSysTick}));
  EXPECT_EQ(m.cpu.read32(kIcsr) & 0x1C00'0000u, (1u << 28) | (1u << 26));
  EXPECT_EQ((m.cpu.read32(kIcsr) >> 12) & 0x1FF, exc::kPendSv) << "VECTPENDING";
  m.cpu.write32(kIcsr, (1u << 27) | (1u << 25));  // PENDSVCLR, PENDSTCLR
  EXPECT_TRUE(m.cpu.pending_exceptions().empty());
  m.cpu.write32(kIcsr, 1u << 31);
  EXPECT_EQ(m.cpu.pending_exceptions(), std::vector<unsigned>{exc::kNmi});
}

TEST(ScsRegisters, UnmodelledRegistersAreViolations) {
  Machine m(kSpin);
  EXPECT_EQ(m.cpu.read32(0xE000ED90), 0u);  // MPU_TYPE
  m.cpu.write32(0xE000EDF0, 1);             // DHCSR
  ASSERT_EQ(m.violations.all().size(), 2u);
  EXPECT_EQ(m.violations.all()[0].source, "SCS");
  EXPECT_NE(m.violations.all()[0].what.find("0xe000ed90"), std::string::npos);
}

TEST(SysTickRegisters, CountDownFromTheReloadAndFlagTheWrap) {
  Machine m(kSpin);
  m.cpu.set_idle_skip(false);
  m.cpu.write32(kSyst + 4, 999);  // LOAD
  m.cpu.write32(kSyst + 8, 123);  // any write clears VAL
  EXPECT_EQ(m.cpu.read32(kSyst + 8), 0u);
  m.cpu.write32(kSyst, 5);        // enable, core clock, no interrupt
  // The counter reloads one clock after the enable and then decrements every cycle; runs
  // stop at block boundaries, so the value follows the core's cycle count.
  const auto expected = [&] { return 999u - static_cast<std::uint32_t>((m.cpu.stats().cycles - 1) % 1000); };
  m.cpu.run(cycles_to_time(300, 16'000'000));
  ASSERT_LT(m.cpu.stats().cycles, 1000u);
  EXPECT_EQ(m.cpu.read32(kSyst + 8), expected());
  EXPECT_EQ(m.cpu.read32(kSyst) & (1u << 16), 0u);
  m.cpu.run(cycles_to_time(1300, 16'000'000));
  EXPECT_EQ(m.cpu.read32(kSyst + 8), expected());  // past a wrap
  EXPECT_EQ(m.cpu.read32(kSyst), 5u | (1u << 16));  // COUNTFLAG, cleared by this read
  EXPECT_EQ(m.cpu.read32(kSyst), 5u);
  EXPECT_TRUE(m.cpu.pending_exceptions().empty()) << "no TICKINT, no exception";
  // CALIB: NOREF 0, SKEW 1, TENMS 10500 (1 ms of HCLK/8 at 84 MHz).
  EXPECT_EQ(m.cpu.read32(kSyst + 0x0C), 0x40002904u);
}

TEST(ScsInHandler, IcsrAndShcsrShowTheActiveException) {
  Machine m(R"(
.equ LOG, 0x20000000
reset:
  ldr r0, =0xE000ED04
  ldr r1, =0x10000000
  str r1, [r0]
spin:
  b spin
pendsv_handler:
  ldr r2, =LOG
  ldr r1, [r0]                @ ICSR
  str r1, [r2]
  ldr r3, =0xE000ED24
  ldr r1, [r3]                @ SHCSR
  str r1, [r2, #4]
  bx lr
)");
  m.run_until(us(20));
  const std::uint32_t icsr = m.word(0x20000000);
  EXPECT_EQ(icsr & 0x1FF, exc::kPendSv) << "VECTACTIVE";
  EXPECT_EQ(icsr & (1u << 11), 1u << 11) << "RETTOBASE";
  EXPECT_EQ(m.word(0x20000004), 1u << 10) << "PENDSVACT";
}

TEST(ScsVtor, RelocatesTheVectorTable) {
  // The table is copied to SRAM with a different PendSV entry, then VTOR points there.
  Machine m(R"(
.equ TABLE, 0x20001000
reset:
  ldr r0, =0x08000000
  ldr r1, =TABLE
  movs r2, #0
copy:
  ldr r3, [r0, r2]
  str r3, [r1, r2]
  adds r2, #4
  cmp r2, #0x40
  bne copy
  ldr r3, =relocated_pendsv + 1
  str r3, [r1, #0x38]
  ldr r0, =0xE000ED08
  str r1, [r0]                @ VTOR
  ldr r0, =0xE000ED04
  ldr r1, =0x10000000
  str r1, [r0]
spin:
  b spin
pendsv_handler:
  movs r6, #1
  bx lr
relocated_pendsv:
  movs r6, #2
  bx lr
)");
  m.run_until(us(50));
  EXPECT_EQ(m.cpu.read32(0xE000ED08), 0x20001000u);
  EXPECT_EQ(m.cpu.reg(Reg::R6), 2u);
}

}  // namespace
}  // namespace vsim::testing
