// Cycle costs of the core: instruction timing, flash wait states with the prefetch buffer and
// the caches, and the exception entry and return latency.
#include <gtest/gtest.h>

#include "cpu_test_fixture.hpp"

namespace vsim::testing {
namespace {

struct Sequence {
  const char* what;
  const char* code;
  std::uint64_t cycles;
};

// Each sequence runs from reset (after `sub sp, #16`, 1 cycle) to `done`, at zero wait states.
TEST(CpuCycles, KnownSequencesCostWhatTheCoreTimingGives) {
  const Sequence cases[] = {
      {"data processing", "movs r0, #1\n adds r0, #2", 2},
      {"single load", "ldr r1, [sp]", 2},
      {"pipelined loads", "ldr r1, [sp]\n ldr r2, [sp, #4]", 3},
      {"store, immediate offset", "str r1, [sp]", 1},
      {"store, register offset", "mov r3, sp\n movs r2, #0\n str r1, [r3, r2]", 4},
      {"literal load", "ldr r0, =0x12345678", 2},
      {"load dual", "ldrd r0, r1, [sp]", 3},
      {"push five", "push {r4-r7, lr}", 6},
      {"multiply", "muls r0, r1, r0", 1},
      {"multiply-accumulate", "mla r0, r1, r2, r3", 2},
      {"long multiply", "umull r0, r1, r2, r3", 1},
      {"divide, worst case", "movs r2, #3\n udiv r0, r1, r2", 13},
      {"taken branch", "b over\n nop\nover:", 3},
      {"branch not taken", "movs r0, #0\n cmp r0, #1\n beq over\n nop\nover:", 4},
  };
  for (const Sequence& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m(std::string("reset:\n sub sp, #16\n ") + c.code + "\ndone:\n b done\n .ltorg\n");
    ASSERT_EQ(m.run_to("done").reason, StopReason::Breakpoint);
    EXPECT_EQ(m.cpu.stats().cycles, 1 + c.cycles);
  }
}

// A 20-byte loop body on a 16-byte line boundary (two lines), with a literal load; ten passes.
// Per pass 11 cycles at zero wait states (the literal load 2), plus the wait states W for the
// second line's fetch without prefetch and for the literal without the data cache; each of the
// nine branches back costs the refill 2, plus W unless the instruction cache holds the line.
TEST(CpuCycles, FlashWaitStatesPrefetchAndCaches) {
  struct Case {
    Cpu::FlashAccess flash;
    std::uint64_t cycles;
  };
  const Case cases[] = {
      {{0, false, false, false}, 10 * 11 + 9 * 2},
      {{2, false, false, false}, 10 * (11 + 2 + 2) + 9 * (2 + 2)},
      {{2, true, false, false}, 10 * (11 + 2) + 9 * (2 + 2)},
      {{2, true, true, false}, 10 * (11 + 2) + 9 * 2},
      {{2, true, true, true}, 10 * 11 + 9 * 2},
      {{5, false, true, true}, 10 * (11 + 5) + 9 * 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "LATENCY " << c.flash.wait_states << " PRFTEN " << c.flash.prefetch
                                      << " ICEN " << c.flash.icache << " DCEN " << c.flash.dcache);
    Machine m(R"(
reset:
  movs r0, #10
  b loop
  .balign 16
loop:
  subs r0, #1
  ldr r1, =0x12345678
  nop
  nop
  nop
  nop
  nop
  nop
  nop
  bne loop
done:
  b done
  .ltorg
)");
    m.cpu.set_flash_access(c.flash);
    ASSERT_EQ(m.run_to("loop").reason, StopReason::Breakpoint);
    const std::uint64_t start = m.cpu.stats().cycles;
    ASSERT_EQ(m.run_to("done").reason, StopReason::Breakpoint);
    EXPECT_EQ(m.cpu.stats().cycles - start, c.cycles);
  }
}

// Entry: from the moment the exception is taken to the handler's first instruction. Return:
// from the handler's `bx lr` to the instruction it returns to.
TEST(CpuCycles, ExceptionEntryAndReturnLatency) {
  struct Case {
    const char* what;
    const char* before;  // runs before the interrupt is pended
    bool fp_frame;
    std::uint64_t latency;
  };
  for (const Case c : {Case{"basic frame", "nop", false, Cpu::kExceptionCycles},
                       Case{"extended frame", "vmov s0, r1", true, Cpu::kExceptionFpCycles}}) {
    SCOPED_TRACE(c.what);
    Machine m(std::string(R"(
reset:
  ldr r0, =0xE000ED88   @ CPACR: CP10 and CP11 full access
  ldr r1, =0x00F00000
  str r1, [r0]
  )") + c.before + R"(
  ldr r0, =0xE000E100   @ NVIC_ISER0: IRQ0
  movs r1, #1
  str r1, [r0]
  ldr r0, =0xE000E200   @ NVIC_ISPR0: pend IRQ0
  str r1, [r0]
spin:
  b spin
irq0_handler:
  movs r5, #5
  bx lr
  .ltorg
)");
    std::vector<std::uint64_t> entered;
    m.cpu.on_exception_entry([&](const ExceptionEvent&) { entered.push_back(m.cpu.stats().cycles); });
    ASSERT_EQ(m.run_to("irq0_handler").reason, StopReason::Breakpoint);
    ASSERT_EQ(entered.size(), 1u);
    ASSERT_EQ((m.cpu.reg(Reg::LR) & 0x10) == 0, c.fp_frame) << "EXC_RETURN frame type";
    const std::uint64_t in_handler = m.cpu.stats().cycles;
    EXPECT_EQ(in_handler - entered[0], c.latency);
    ASSERT_EQ(m.run_to("spin").reason, StopReason::Breakpoint);
    EXPECT_EQ(m.cpu.reg(Reg::R5), 5u);
    EXPECT_EQ(m.cpu.stats().cycles - in_handler, 2 + c.latency) << "movs, bx lr, then the return";
  }
}

}  // namespace
}  // namespace vsim::testing
