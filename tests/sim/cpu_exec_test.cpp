// The core on its own: reset, instruction-to-time accounting, HCLK changes, breakpoints,
// WFI, calls into the image and the stop condition.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include "core/engine_shims.hpp"
#include "cpu_test_fixture.hpp"

namespace vsim::testing {
namespace {

// 1 + 3 * 100 instructions up to `done`: 301 cycles, plus 2 of refill for each of the 99
// taken branches back to `loop`.
const char* kCountedLoop = R"(
reset:
  movs r0, #100
loop:
  subs r0, #1
  nop
  bne loop
done:
  b done
)";

TEST(CpuReset, LoadsStackPointerAndEntryFromTheVectorTable) {
  Machine m(kCountedLoop);
  EXPECT_EQ(m.cpu.reg(Reg::MSP), 0x20018000u);
  EXPECT_EQ(m.cpu.reg(Reg::SP), 0x20018000u);
  EXPECT_EQ(m.cpu.reg(Reg::PC), m.at("reset"));
  EXPECT_EQ(m.cpu.reg(Reg::XPSR), 1u << 24);  // Thumb, thread mode
  EXPECT_EQ(m.cpu.reg(Reg::LR), 0xFFFFFFFFu);
  EXPECT_EQ(m.cpu.active_exception(), 0u);
  EXPECT_EQ(m.cpu.hclk_hz(), 16'000'000u);
}

TEST(CpuTime, CyclesAreCountedApartFromInstructions) {
  Machine m(kCountedLoop);
  const RunResult r = m.run_to("done");
  ASSERT_EQ(r.reason, StopReason::Breakpoint);
  EXPECT_EQ(r.pc, m.at("done"));
  EXPECT_EQ(m.cpu.stats().instructions, 301u);
  EXPECT_EQ(m.cpu.stats().cycles, 301u + 99 * 2);
  EXPECT_EQ(m.cpu.now(), cycles_to_time(301 + 99 * 2, 16'000'000));
  EXPECT_EQ(m.cpu.reg(Reg::R0), 0u);
}

TEST(CpuTime, HclkChangeStartsANewSegmentWithoutDrift) {
  // 3 cycles at 16 MHz are 187.5 ns: a per-cycle sum would lose the half nanosecond each time.
  Machine m(R"(
reset:
  nop
  nop
  nop
mid:
  nop
  nop
  nop
  nop
  nop
  nop
  nop
end:
  b end
)");
  m.run_to("mid");
  EXPECT_EQ(m.cpu.now(), cycles_to_time(3, 16'000'000));
  m.cpu.set_hclk(84'000'000);
  m.run_to("end");
  EXPECT_EQ(m.cpu.stats().cycles, 10u);
  EXPECT_EQ(m.cpu.now(), cycles_to_time(3, 16'000'000) + cycles_to_time(7, 84'000'000));
}

TEST(CoreClock, MatchesTheExactFormulaOnBothSidesOfItsFastPath) {
  // The reduced-fraction fast path must agree with the 128-bit formula, also past the range
  // where 64-bit products fit (an hour at 84 MHz, a prime-ish frequency).
  for (std::uint32_t hz : {16'000'000u, 84'000'000u, 42'000'000u, 83'999'999u}) {
    CoreClock clock;
    clock.set_hz(hz);
    for (std::uint64_t c : {std::uint64_t{1}, std::uint64_t{21}, std::uint64_t{84'000'001},
                            std::uint64_t{302'400'000'017}, std::uint64_t{1} << 45}) {
      EXPECT_EQ(clock.time_of(c), cycles_to_time(c, hz)) << hz << " Hz, cycle " << c;
      const Time t = cycles_to_time(c, hz) + 1;
      EXPECT_EQ(clock.first_cycle_at(t), time_to_cycles_ceil(t, hz)) << hz << " Hz, t " << t;
    }
  }
}

TEST(CpuBreakpoint, AppliesToCodeAlreadyTranslated) {
  Machine m(kCountedLoop);
  m.cpu.run(cycles_to_time(100, 16'000'000));
  m.cpu.add_breakpoint(m.at("loop") + 2);  // the nop inside the running loop
  const RunResult r = m.cpu.run(ms(1));
  ASSERT_EQ(r.reason, StopReason::Breakpoint);
  EXPECT_EQ(r.pc, m.at("loop") + 2);
  EXPECT_LT(m.cpu.stats().instructions, 110u);
}

TEST(CpuBreakpoint, StopsBeforeTheInstructionAndStepsOverItOnResume) {
  Machine m(kCountedLoop);
  m.cpu.add_breakpoint(m.at("loop"));
  RunResult r = m.cpu.run(ms(1));
  ASSERT_EQ(r.reason, StopReason::Breakpoint);
  EXPECT_EQ(r.pc, m.at("loop"));
  EXPECT_EQ(m.cpu.stats().instructions, 1u);  // only `movs` ran
  r = m.cpu.run(ms(1));
  ASSERT_EQ(r.reason, StopReason::Breakpoint);
  EXPECT_EQ(m.cpu.stats().instructions, 4u);  // one pass of the loop
  EXPECT_EQ(m.cpu.reg(Reg::R0), 99u);
  m.cpu.remove_breakpoint(m.at("loop"));
  EXPECT_EQ(m.run_to("done").reason, StopReason::Breakpoint);
  EXPECT_EQ(m.cpu.stats().instructions, 301u);
}

TEST(CpuRun, StopsAtTheTimeLimitAndContinuesSeamlessly) {
  Machine m(kCountedLoop);
  RunResult r = m.cpu.run(cycles_to_time(50, 16'000'000));
  ASSERT_EQ(r.reason, StopReason::TimeReached);
  EXPECT_GE(r.time, cycles_to_time(50, 16'000'000));
  EXPECT_EQ(m.run_to("done").reason, StopReason::Breakpoint);
  EXPECT_EQ(m.cpu.stats().instructions, 301u);
}

TEST(CpuRun, StopConditionIsCheckedAfterEveryEvent) {
  Machine m(kCountedLoop);
  bool fired = false;
  Event fire{[&](Time) { fired = true; }};
  m.scheduler.at(fire, us(3));
  const RunResult r = m.cpu.run(ms(1), [&] { return fired; });
  EXPECT_EQ(r.reason, StopReason::Predicate);
  // The event is at cycle 48; the slice ends at the first block boundary after it. The first
  // block (movs to bne) ends at cycle 4; each later one starts after the taken bne's refill
  // and runs 3 cycles: blocks start at 6 + 5k.
  EXPECT_EQ(r.time, cycles_to_time(51, 16'000'000));
}

TEST(CpuBkpt, IsReportedAtItsAddressAndSkippedOnResume) {
  Machine m(R"(
reset:
  movs r0, #1
here:
  bkpt #3
  movs r0, #2
end:
  b end
)");
  RunResult r = m.cpu.run(ms(1));
  ASSERT_EQ(r.reason, StopReason::Bkpt);
  EXPECT_EQ(r.pc, m.at("here"));
  EXPECT_EQ(m.run_to("end").reason, StopReason::Breakpoint);
  EXPECT_EQ(m.cpu.reg(Reg::R0), 2u);
}

TEST(CpuWfi, SleepsUntilTheEventThatWakesIt) {
  Machine m(R"(
reset:
  ldr r0, =0xE000E100
  movs r1, #1
  str r1, [r0]          @ enable IRQ0
  wfi
after:
  b after
irq0_handler:
  movs r5, #5
  bx lr
)");
  Event pend{[&](Time) { m.cpu.raise_irq(0); }};
  m.scheduler.at(pend, us(500));
  std::vector<ExceptionEvent> entries;
  m.cpu.on_exception_entry([&](const ExceptionEvent& e) { entries.push_back(e); });
  ASSERT_EQ(m.run_to("after").reason, StopReason::Breakpoint);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].number, 16u);
  EXPECT_EQ(entries[0].time, us(500));
  EXPECT_EQ(entries[0].from_pc, m.at("after"));
  EXPECT_EQ(m.cpu.reg(Reg::R5), 5u);
  // The sleep counts as cycles, not as instructions.
  EXPECT_LT(m.cpu.stats().instructions, 20u);
  EXPECT_GE(m.cpu.stats().cycles, 8000u);
}

TEST(CpuHints, YieldSevAndWfeExecuteWithoutFaulting) {
  // The engine refuses YIELD and WFE; the core runs them (WFE as an immediate wake-up).
  Machine m(R"(
reset:
  movs r0, #1
  yield
  sev
  wfe
  yield.w
  wfe.w
  nop
  movs r0, #2
end:
  b end
usagefault_handler:
  b usagefault_handler
hardfault_handler:
  b hardfault_handler
)");
  ASSERT_EQ(m.run_to("end").reason, StopReason::Breakpoint);
  EXPECT_EQ(m.cpu.reg(Reg::R0), 2u);
  EXPECT_EQ(m.cpu.stats().instructions, 8u);
  EXPECT_EQ(m.cpu.scs().cfsr(), 0u);
}

const char* kFunctions = R"(
reset:
  movs r7, #7
idle:
  b idle
add3:
  adds r0, r0, r1
  adds r0, r0, r2
  bx lr
store_and_spin:
  ldr r1, =0x20000000
  str r0, [r1]
spin:
  b spin
)";

TEST(CpuCall, RunsAFunctionOfTheImageAndRestoresTheCaller) {
  Machine m(kFunctions);
  m.run_to("idle");
  const std::uint32_t sp = m.cpu.reg(Reg::SP);
  const CallResult c = m.cpu.call(m.at("add3"), {40, 1, 1}, ms(1));
  ASSERT_TRUE(c.ok) << c.stop.detail;
  EXPECT_EQ(c.r0, 42u);
  EXPECT_EQ(m.cpu.reg(Reg::PC), m.at("idle"));
  EXPECT_EQ(m.cpu.reg(Reg::SP), sp);
  EXPECT_EQ(m.cpu.reg(Reg::R7), 7u);
}

TEST(CpuCall, FailsWhenTheBudgetRunsOutButKeepsItsEffects) {
  Machine m(kFunctions);
  m.run_to("idle");
  const Time before = m.cpu.now();
  const CallResult c = m.cpu.call(m.at("store_and_spin"), {0xCAFE}, us(10));
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.stop.reason, StopReason::TimeReached);
  EXPECT_EQ(m.word(0x20000000), 0xCAFEu);
  EXPECT_GE(m.cpu.now(), before + us(10));
  EXPECT_EQ(m.cpu.reg(Reg::PC), m.at("idle"));
}

TEST(CpuEngine, RunsAsACortexM4) {
  // ARMv8-M's test-target instruction must not exist on this core.
  Machine m(R"(
reset:
  .short 0xE840, 0xF000   @ tt r0, r0
after:
  b after
usagefault_handler:
  b usagefault_handler
hardfault_handler:
  b hardfault_handler
)");
  m.cpu.run(us(10));
  EXPECT_EQ(m.cpu.active_exception(), exc::kHardFault);
  EXPECT_TRUE(m.cpu.scs().cfsr() & scb::CFSR_UNDEFINSTR);
}

// The engine keeps RAM stores off its fast path to catch stores over translated code; the
// code a store rewrites must run as rewritten the next time it is reached, whatever the
// store's width.
TEST(CpuEngine, CodeInRamRunsAsTheLastStoreLeftIt) {
  struct Case {
    const char* store;     // rewrites `movs r0, #1` at 0x20001000 into `movs r0, #2`
    std::uint32_t value;
  };
  for (const Case& c : {Case{"strb r0, [r4]", 0x02}, Case{"strh r0, [r4]", 0x2002},
                        Case{"str r0, [r4]", 0x47702002}}) {
    SCOPED_TRACE(c.store);
    Machine m(std::string(R"(
reset:
  ldr r4, =0x20001000
  ldr r0, =0x47702001   @ movs r0, #1; bx lr
  str r0, [r4]
  dsb
  isb
  adds r5, r4, #1
  blx r5
  mov r6, r0
  ldr r0, =)") + std::to_string(c.value) + "\n  " + c.store + R"(
  dsb
  isb
  blx r5
  mov r7, r0
done:
  b done
)");
    m.run_to("done");
    EXPECT_EQ(m.cpu.reg(Reg::R6), 1u);
    EXPECT_EQ(m.cpu.reg(Reg::R7), 2u);
  }
}

// RAM stores stay in generated code while their page is mapped writable. A page protected or
// unmapped after stores went that way must refuse the next store and keep the last value.
TEST(CpuEngine, RamProtectedOrUnmappedAfterStoresRefusesTheNext) {
  ASSERT_TRUE(engine_shims().stores_in_code) << "this engine keeps every RAM store on its slow path";
  constexpr std::uint64_t kCode = 0x08000000, kRam = 0x20000000;
  struct Case {
    const char* change;
    uc_err (*apply)(uc_engine*);
    uc_err refused;
  };
  for (const Case& c : {Case{"protect", [](uc_engine* uc) { return uc_mem_protect(uc, kRam, 0x1000, UC_PROT_READ); },
                             UC_ERR_WRITE_PROT},
                        Case{"unmap", [](uc_engine* uc) { return uc_mem_unmap(uc, kRam, 0x1000); },
                             UC_ERR_WRITE_UNMAPPED}}) {
    SCOPED_TRACE(c.change);
    uc_engine* uc = nullptr;
    ASSERT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), UC_ERR_OK);
    ASSERT_EQ(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4), UC_ERR_OK);
    ASSERT_EQ(uc_mem_map(uc, kCode, 0x1000, UC_PROT_READ | UC_PROT_EXEC), UC_ERR_OK);
    ASSERT_EQ(uc_mem_map(uc, kRam, 0x1000, UC_PROT_ALL), UC_ERR_OK);
    const std::uint16_t code[] = {0x6001, 0x3101, 0x6001, 0xbf00};  // str r1,[r0]; adds r1,#1; str r1,[r0]
    ASSERT_EQ(uc_mem_write(uc, kCode, code, sizeof code), UC_ERR_OK);
    std::uint32_t r0 = kRam + 0x10, r1 = 7;
    uc_reg_write(uc, UC_ARM_REG_R0, &r0);
    uc_reg_write(uc, UC_ARM_REG_R1, &r1);
    EXPECT_EQ(uc_emu_start(uc, kCode | 1, kCode + 2, 0, 0), UC_ERR_OK);
    ASSERT_EQ(c.apply(uc), UC_ERR_OK);
    EXPECT_EQ(uc_emu_start(uc, (kCode + 2) | 1, kCode + 6, 0, 0), c.refused);
    std::uint32_t word = 0;
    if (c.refused == UC_ERR_WRITE_PROT) {
      uc_mem_read(uc, kRam + 0x10, &word, sizeof word);
      EXPECT_EQ(word, 7u);
    }
    uc_close(uc);
  }
}

// The idle detector and the computed tick read the core registers where the engine keeps
// them; through flags, Q, GE, an IT block, SP and LR, the masks, CONTROL and both stack
// pointers, they must read as the engine reads them, instruction by instruction.
TEST(CpuEngine, CoreRegistersReadWhereTheEngineKeepsThemReadAsTheEngineReadsThem) {
  const Program p = assemble(R"(
reset:
  movs r0, #0
  subs r0, #1
  adds r0, #1
  ldr r1, =0x7fffffff
  adds r1, #1
  ldr r4, =0xF80F0000
  msr APSR_nzcvqg, r4
  ldr r5, =0x01028384
  uadd8 r6, r5, r5
  cmp r0, #0
  itte eq
  moveq r2, #1
  moveq r3, #2
  movne r3, #3
  mov sp, r5
  mov lr, r6
  ldr r7, =0x20001000
  msr psp, r7
  cpsid i
  movs r7, #0x60
  msr basepri, r7
  cpsid f
  movs r7, #2
  msr control, r7
  isb
  ldr r7, =0x20002000
  msr msp, r7
  cpsie i
  movs r7, #0
  msr basepri, r7
  cpsie f
  msr control, r7
  isb
done:
  b done
)");
  uc_engine* uc = nullptr;
  ASSERT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), UC_ERR_OK);
  ASSERT_EQ(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4), UC_ERR_OK);
  ASSERT_EQ(uc_mem_map(uc, 0x08000000, 0x10000, UC_PROT_READ | UC_PROT_EXEC), UC_ERR_OK);
  ASSERT_EQ(uc_mem_write(uc, 0x08000000, p.image.data(), p.image.size()), UC_ERR_OK);
  const EngineCore core = engine_core(uc);
  ASSERT_TRUE(core) << "this engine's registers are read through its calls";
  std::array<int, 16> ids = EngineCore::kIds;
  std::uint32_t pc = p.at("reset");
  int steps = 0;
  for (; pc != p.at("done") && steps < 60; ++steps) {
    ASSERT_EQ(uc_emu_start(uc, pc | 1, 0, 0, 1), UC_ERR_OK);
    std::array<std::uint32_t, 16> engine{};
    std::array<void*, 16> ptrs{};
    for (std::size_t i = 0; i < 16; ++i) ptrs[i] = &engine[i];
    uc_reg_read_batch(uc, ids.data(), ptrs.data(), 16);
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    SCOPED_TRACE(steps);
    for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(core.regs()[i], engine[i]) << "r" << i;
    EXPECT_EQ(core.xpsr(), engine[15]);
    std::array<int, 6> special_ids = {UC_ARM_REG_CONTROL, UC_ARM_REG_MSP,     UC_ARM_REG_PSP,
                                      UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK};
    std::array<std::uint32_t, 6> v{};
    for (std::size_t i = 0; i < v.size(); ++i) ptrs[i] = &v[i];
    uc_reg_read_batch(uc, special_ids.data(), ptrs.data(), static_cast<int>(v.size()));
    EngineCore::Special s{};
    ASSERT_TRUE(core.special(s));
    EXPECT_EQ(s, (EngineCore::Special{v[0], (v[0] & 2u) ? v[1] : v[2], v[3], v[4], v[5]}));
  }
  EXPECT_EQ(pc, p.at("done"));
  EXPECT_GT(steps, 20) << "the masks, CONTROL and the stack pointers were set and cleared";
  EXPECT_EQ(core.xpsr() & 0xF80F0000u, 0x68030000u) << "Z, C and Q set, GE from the two low bytes";
  uc_close(uc);
}

}  // namespace
}  // namespace vsim::testing
