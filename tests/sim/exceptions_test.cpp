// The exception model: priorities and grouping, entry and return with their frames, nesting,
// masking, SysTick timing, faults and their escalation, lockup, SVC and PendSV.
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "cpu_test_fixture.hpp"

namespace vsim::testing {
namespace {

// Checks exception handling at two levels. The first tests drive ExceptionModel directly, setting
// priorities, pending bits and masks and asking which exception would be taken next. The rest
// assemble short Thumb programs into a Machine, run them to a label or a simulated time, and then
// read registers, memory and fault status, often with an entry hook that records which exceptions
// were taken and when. Several programs are templates whose placeholder words are filled in by
// with() before assembly. Each test builds its own model or machine, so none depends on another.
constexpr std::uint32_t kThumb = 1u << 24;

// Two hex digits, for test names built from priority bytes.
std::string hex_byte(unsigned value) {
  // Gives the high digit first and drops anything above the low byte, so 0x40 becomes "40" and
  // 0x140 would too.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[(value >> 4) & 0xF], kDigits[value & 0xF]};
}

// --- priority rules on their own ------------------------------------------------------

struct PreemptCase {
  // Splits the priority byte: bits above this number form the group priority, the rest the
  // sub-priority. With 5 the group is bits 7 and 6, so 0x50 and 0x40 share group 0x40; with 3 it
  // is bits 7 to 4 and they differ.
  unsigned prigroup;
  std::uint8_t active, pending;
  bool preempts;
};

class Preemption : public ::testing::TestWithParam<PreemptCase> {};

// IRQ0 plays the running handler and IRQ1 the newcomer. A lower byte is more urgent, and
// next_to_take gives a value just when IRQ1 may interrupt IRQ0.
TEST_P(Preemption, FollowsTheGroupPriorityOnly) {
  const PreemptCase c = GetParam();
  ExceptionModel m;
  m.set_prigroup(c.prigroup);
  m.set_enabled(exc::irq_exception(0), true);
  m.set_enabled(exc::irq_exception(1), true);
  m.set_priority_byte(exc::irq_exception(0), c.active);
  m.set_priority_byte(exc::irq_exception(1), c.pending);
  m.set_pending(exc::irq_exception(0), true);
  // IRQ0 must be active before IRQ1 is pended, so that the question is about pre-emption and not
  // about which of two pending exceptions goes first.
  m.enter(exc::irq_exception(0));
  m.set_pending(exc::irq_exception(1), true);
  EXPECT_EQ(m.next_to_take({}).has_value(), c.preempts);
}

INSTANTIATE_TEST_SUITE_P(
    Groups, Preemption,
    ::testing::Values(PreemptCase{0, 0x40, 0x30, true},   // all four bits are group priority
                      PreemptCase{0, 0x40, 0x40, false},  // equal priority never pre-empts
                      PreemptCase{0, 0x40, 0x50, false},
                      PreemptCase{5, 0x50, 0x40, false},  // group 0x40 both, sub 0x10 vs 0
                      PreemptCase{3, 0x50, 0x40, true},   // same bytes, split lower
                      PreemptCase{7, 0xF0, 0x00, false}),  // no group bits: nothing nests
    [](const auto& info) {
      // Test names may not contain punctuation, so the values are run together, as in
      // Group5Active50Pending40.
      return "Group" + std::to_string(info.param.prigroup) + "Active" + hex_byte(info.param.active) + "Pending" +
             hex_byte(info.param.pending);
    });

// With this split 0x60 and 0x50 both fall in group 0x40, so the sub-priorities 0x20 and 0x10
// decide between them. PendSV and IRQ7 tie completely, and the exception numbers 14 and 23 settle
// it.
TEST(ExceptionOrder, LowestPriorityValueFirstThenLowestNumber) {
  ExceptionModel m;
  m.set_prigroup(5);  // group [7:6], sub [5:0]
  for (unsigned n : {exc::irq_exception(3), exc::irq_exception(7), exc::kPendSv}) {
    m.set_enabled(n, true);
    m.set_pending(n, true);
  }
  m.set_priority_byte(exc::irq_exception(3), 0x60);
  m.set_priority_byte(exc::irq_exception(7), 0x50);  // same group, lower sub-priority wins
  m.set_priority_byte(exc::kPendSv, 0x50);           // tie with IRQ7: lower number first
  EXPECT_EQ(m.next_to_take({}), exc::kPendSv);
  // Taking the winner out of the pending set uncovers the next in order.
  m.set_pending(exc::kPendSv, false);
  EXPECT_EQ(m.next_to_take({}), exc::irq_exception(7));
  // Priority bytes keep their top four bits only.
  m.set_priority_byte(exc::irq_exception(3), 0x6F);
  EXPECT_EQ(m.priority_byte(exc::irq_exception(3)), 0x60);
}

struct MaskCase {
  const char* name;
  // The initialisers give PRIMASK, FAULTMASK and BASEPRI in that order; a BASEPRI of 0 masks
  // nothing.
  PriorityMasks masks;
  unsigned pending;
  // Has no say for NMI and HardFault, whose priorities are fixed at -2 and -1.
  std::uint8_t priority;
  bool taken;
};

class Masks : public ::testing::TestWithParam<MaskCase> {};

// Nothing is active here, so the masks alone set the execution priority. PRIMASK brings it to 0,
// which HardFault at -1 still beats; FAULTMASK brings it to -1, which leaves NMI. BASEPRI 0x40
// stops 0x40 itself but not 0x30.
TEST_P(Masks, LowerTheExecutionPriority) {
  const MaskCase c = GetParam();
  ExceptionModel m;
  m.set_enabled(c.pending, true);
  m.set_priority_byte(c.pending, c.priority);
  m.set_pending(c.pending, true);
  EXPECT_EQ(m.next_to_take(c.masks).has_value(), c.taken) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    All, Masks,
    ::testing::Values(MaskCase{"primask holds SysTick", {true, false, 0}, exc::kSysTick, 0x00, false},
                      MaskCase{"primask lets NMI in", {true, false, 0}, exc::kNmi, 0, true},
                      MaskCase{"primask lets HardFault in", {true, false, 0}, exc::kHardFault, 0, true},
                      MaskCase{"faultmask holds HardFault", {false, true, 0}, exc::kHardFault, 0, false},
                      MaskCase{"faultmask lets NMI in", {false, true, 0}, exc::kNmi, 0, true},
                      MaskCase{"basepri holds its level", {false, false, 0x40}, exc::kPendSv, 0x40, false},
                      MaskCase{"basepri lets higher in", {false, false, 0x40}, exc::kPendSv, 0x30, true}),
    [](const auto& info) {
      std::string n = info.param.name;
      // The case names contain spaces, which test names may not, so "basepri lets higher in"
      // becomes basepri_lets_higher_in.
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// --- entry and return -------------------------------------------------------------------

// Thread code sets r0-r3, r12, LR and (for the FP cases) s0-s15 and FPSCR, then pends PendSV.
// The handler records EXC_RETURN and its SP (the frame address) and clobbers everything the
// frame must restore.
const char* kFrameProgram = R"(
.equ LOG, 0x20000000
reset:
  SETUP
  ldr r0, =0x11111111
  ldr r1, =0x22222222
  ldr r2, =0x33333333
  ldr r3, =0x44444444
  ldr r12, =0xCCCCCCCC
  ldr r4, =0xEEEEEEEE
  mov lr, r4
  ldr r4, =0xE000ED04
  ldr r5, =0x10000000     @ ICSR.PENDSVSET
  str r5, [r4]
  b after
after:
  b after
pendsv_handler:
  ldr r4, =LOG
  str lr, [r4]
  mov r5, sp
  str r5, [r4, #4]
  movs r0, #0
  movs r1, #0
  movs r2, #0
  movs r3, #0
  mov r12, r0
  CLOBBER_FP
  bx lr
)";

struct FrameCase {
  const char* name;
  // Assembly put in place of SETUP; it must leave the thread on the stack that sp_before and
  // on_psp describe.
  const char* setup;
  bool fp;
  std::uint32_t sp_before;  // the stack the frame goes on, as thread code left it
  bool on_psp;
  // What LR holds in the handler. Bit 2 set means that the frame is on the process stack, and bit
  // 4 clear means that it also holds FP registers: 0xFFFFFFF9 becomes 0xFFFFFFFD for the first and
  // 0xFFFFFFE9 for the second.
  std::uint32_t exc_return;
  // Includes the padding word, so a padded basic frame is 0x20 + 4 = 0x24 and a padded FP frame
  // 0x68 + 4 = 0x6C.
  std::uint32_t frame_size;  // bytes between the frame and the thread's SP
};

// Replaces each occurrence of key in its own copy of the text, leaving the template as it was. The
// search starts again from the front after each replacement, so value must not contain key or the
// loop would not end. Matches inside longer words are replaced as well.
std::string with(std::string s, const std::string& key, const std::string& value) {
  for (std::size_t p; (p = s.find(key)) != std::string::npos;) s.replace(p, key.size(), value);
  return s;
}

// Grants full access to coprocessors 10 and 11, the FPU, through CPACR. Without it the first vmov
// would raise a NOCP UsageFault.
const char* kOpenFpu = "ldr r0, =0xE000ED88\n  ldr r1, =0x00F00000\n  str r1, [r0]\n";

class ExceptionFrames : public ::testing::TestWithParam<FrameCase> {};

// Works in two halves: stop on the handler's first instruction to inspect the fresh frame, then
// let the handler run and check the thread's registers at `after`.
TEST_P(ExceptionFrames, AreStackedAndRestoredExactly) {
  const FrameCase c = GetParam();
  std::string setup = c.setup;
  if (c.fp) {
    // The FPU has to be opened before the FP registers are loaded. Using them sets CONTROL.FPCA,
    // which is what makes the entry choose the extended frame.
    setup = std::string(kOpenFpu) + setup +
            "\n  ldr r0, =0x40490FDB\n  vmov s0, r0\n  ldr r0, =0x3F800000\n  vmov s15, r0\n"
            "  ldr r0, =0x03000000\n  vmsr fpscr, r0\n";
  }
  Machine m(with(with(kFrameProgram, "SETUP", setup), "CLOBBER_FP",
                 c.fp ? "vmov s0, r0\n  vmov s15, r0\n  vmsr fpscr, r0" : ""));
  m.cpu.add_breakpoint(m.at("pendsv_handler"));
  ASSERT_EQ(m.cpu.run(ms(1)).reason, StopReason::Breakpoint);
  EXPECT_EQ(m.cpu.active_exception(), exc::kPendSv);
  EXPECT_EQ(m.cpu.reg(Reg::LR), c.exc_return);
  // The handler itself runs on the main stack, so a frame on the process stack has to be found
  // through PSP and not SP.
  const std::uint32_t frame = m.cpu.reg(c.on_psp ? Reg::PSP : Reg::MSP);
  EXPECT_EQ(c.sp_before - frame, c.frame_size);
  EXPECT_EQ(frame % 8, 0u);
  EXPECT_EQ(m.word(frame + 0x00), 0x11111111u);
  EXPECT_EQ(m.word(frame + 0x0C), 0x44444444u);
  EXPECT_EQ(m.word(frame + 0x10), 0xCCCCCCCCu);
  EXPECT_EQ(m.word(frame + 0x14), 0xEEEEEEEEu);
  // The branch after the store that pends PendSV gives the core a block boundary, so the exception
  // is taken with `after` as the next instruction.
  EXPECT_EQ(m.word(frame + 0x18), m.at("after"));
  // A stack pointer with bit 2 set is only word aligned. Entry then skips one word to reach 8-byte
  // alignment and notes that in bit 9 of the stacked xPSR, so that the return can undo it.
  const bool padded = (c.sp_before & 4u) != 0;
  // The whole word is compared, so the setup code must leave the condition flags clear; movs r0,
  // #2 does.
  EXPECT_EQ(m.word(frame + 0x1C), kThumb | (padded ? 1u << 9 : 0u));
  if (c.fp) {
    EXPECT_EQ(m.word(frame + 0x20), 0x40490FDBu);  // s0
    EXPECT_EQ(m.word(frame + 0x5C), 0x3F800000u);  // s15
    EXPECT_EQ(m.word(frame + 0x60), 0x03000000u);  // FPSCR
    EXPECT_EQ(m.cpu.reg(Reg::CONTROL) & 4u, 0u) << "FPCA is cleared in the handler";
  }
  m.cpu.remove_breakpoint(m.at("pendsv_handler"));

  // By now the handler has zeroed r0 to r3 and r12, and LR held EXC_RETURN, so the values expected
  // at `after` can come from nowhere but the frame.
  ASSERT_EQ(m.run_to("after").reason, StopReason::Breakpoint);
  EXPECT_EQ(m.cpu.active_exception(), 0u);
  EXPECT_EQ(m.cpu.reg(Reg::R0), 0x11111111u);
  EXPECT_EQ(m.cpu.reg(Reg::R1), 0x22222222u);
  EXPECT_EQ(m.cpu.reg(Reg::R2), 0x33333333u);
  EXPECT_EQ(m.cpu.reg(Reg::R3), 0x44444444u);
  EXPECT_EQ(m.cpu.reg(Reg::R12), 0xCCCCCCCCu);
  EXPECT_EQ(m.cpu.reg(Reg::LR), 0xEEEEEEEEu);
  EXPECT_EQ(m.cpu.reg(c.on_psp ? Reg::PSP : Reg::MSP), c.sp_before);
  EXPECT_EQ(m.cpu.reg(Reg::SP), c.sp_before);
  // SPSEL (2) and FPCA (4) were both clear in the handler; the return rebuilds them from
  // EXC_RETURN.
  EXPECT_EQ(m.cpu.reg(Reg::CONTROL), (c.on_psp ? 2u : 0u) | (c.fp ? 4u : 0u));
  if (c.fp) {
    EXPECT_EQ(m.cpu.sreg(0), 0x40490FDBu);
    EXPECT_EQ(m.cpu.sreg(15), 0x3F800000u);
    EXPECT_EQ(m.cpu.reg(Reg::FPSCR), 0x03000000u);
  }
  EXPECT_EQ(m.word(0x20000000), c.exc_return);
}

// The padded and unpadded main-stack cases end with the frame at the same address: 0x20010000 -
// 0x20 and 0x20010004 - 0x24 are both 0x2000FFE0.
INSTANTIATE_TEST_SUITE_P(
    All, ExceptionFrames,
    ::testing::Values(
        FrameCase{"basic", "ldr r0, =0x20010000\n  mov sp, r0", false, 0x20010000, false,
                  0xFFFFFFF9, 0x20},
        FrameCase{"basic_padded", "ldr r0, =0x20010004\n  mov sp, r0", false, 0x20010004, false,
                  0xFFFFFFF9, 0x24},
        FrameCase{"process_stack",
                  "ldr r0, =0x20008000\n  msr psp, r0\n  movs r0, #2\n  msr control, r0\n  isb",
                  false, 0x20008000, true, 0xFFFFFFFD, 0x20},
        FrameCase{"fp", "ldr r0, =0x20010000\n  mov sp, r0", true, 0x20010000, false, 0xFFFFFFE9,
                  0x68},
        FrameCase{"fp_padded", "ldr r0, =0x20010004\n  mov sp, r0", true, 0x20010004, false,
                  0xFFFFFFE9, 0x6C}),
    [](const auto& info) { return std::string(info.param.name); });

// --- nesting ----------------------------------------------------------------------------

// IRQ0 runs first and pends IRQ1 from inside; the log shows whether IRQ1 nested.
const char* kNestingProgram = R"(
.equ LOG, 0x20000000
reset:
  ldr r0, =0xE000ED0C
  ldr r1, =(0x05FA0000 | (PRIGROUP << 8))
  str r1, [r0]
  ldr r0, =0xE000E400
  ldr r1, =(P0 | (P1 << 8))
  str r1, [r0]                @ IPR0: IRQ0 and IRQ1
  ldr r0, =0xE000E100
  movs r1, #3
  str r1, [r0]                @ enable IRQ0 and IRQ1
  ldr r4, =LOG + 4
  ldr r0, =LOG
  str r4, [r0]
  ldr r0, =0xE000E200
  movs r1, #1
  str r1, [r0]                @ pend IRQ0
  b idle
idle:
  b idle
log:                          @ appends r0 to the log
  ldr r2, =LOG
  ldr r3, [r2]
  str r0, [r3]
  adds r3, #4
  str r3, [r2]
  bx lr
irq0_handler:
  push {lr}
  movs r0, #0xA
  bl log
  ldr r0, =0xE000E200
  movs r1, #2
  str r1, [r0]                @ pend IRQ1
  b irq0_rest
irq0_rest:
  movs r0, #0xB
  bl log
  pop {pc}
irq1_handler:
  push {lr}
  movs r0, #1
  bl log
  pop {pc}
)";

struct NestCase {
  unsigned prigroup;
  unsigned p0, p1;
  std::vector<std::uint32_t> log;
};

class Nesting : public ::testing::TestWithParam<NestCase> {};

// Both handlers run in every case and are entered in the same order, so the entry list cannot show
// nesting. The order of the log words does.
TEST_P(Nesting, PreemptsOnlyOnAHigherGroupPriority) {
  const NestCase c = GetParam();
  // The priorities go in as decimal text and are joined in one register write: 0x40 and 0x20 give
  // 64 | (32 << 8) = 0x2040, with IRQ0 in the low byte.
  Machine m(with(with(with(kNestingProgram, "PRIGROUP", std::to_string(c.prigroup)), "P0",
                      std::to_string(c.p0)),
                 "P1", std::to_string(c.p1)));
  std::vector<unsigned> entries;
  m.cpu.on_exception_entry([&](const ExceptionEvent& e) { entries.push_back(e.number); });
  ASSERT_EQ(m.run_until(us(200)).reason, StopReason::TimeReached);
  std::vector<std::uint32_t> log;
  // The first word of the log area holds the address of the next free slot and the entries start
  // right after it. Three entries leave it at 0x20000010, where the loop ends.
  for (std::uint32_t a = 0x20000004; a < m.word(0x20000000); a += 4) log.push_back(m.word(a));
  EXPECT_EQ(log, c.log);
  EXPECT_EQ(entries, (std::vector<unsigned>{16, 17}));
  EXPECT_EQ(m.cpu.active_exception(), 0u);
  EXPECT_EQ(m.cpu.reg(Reg::PC), m.at("idle"));
}

// IRQ1's 1 lands between IRQ0's two entries when it nests, since it is taken at the branch to
// irq0_rest, and after them when it has to wait.
const std::vector<std::uint32_t> kNested{0xA, 1, 0xB};
const std::vector<std::uint32_t> kAfter{0xA, 0xB, 1};

INSTANTIATE_TEST_SUITE_P(All, Nesting,
                         ::testing::Values(NestCase{0, 0x40, 0x20, kNested},
                                           NestCase{0, 0x20, 0x40, kAfter},
                                           NestCase{0, 0x40, 0x40, kAfter},
                                           NestCase{5, 0x50, 0x40, kAfter},
                                           NestCase{3, 0x50, 0x40, kNested},
                                           NestCase{7, 0xF0, 0x00, kAfter}),
                         [](const auto& info) {
                           return "Group" + std::to_string(info.param.prigroup) + "First" + hex_byte(info.param.p0) +
                                  "Second" + hex_byte(info.param.p1);
                         });

// --- PRIMASK, NMI, HardFault ------------------------------------------------------------

// SysTick every 10 us with interrupts masked; the test drives the program through a command
// word: 1 executes an undefined instruction, 2 unmasks interrupts.
const char* kMaskedProgram = R"(
.equ TICKS, 0x20000000
.equ CMD, 0x20000004
.equ NMIS, 0x20000008
.equ FAULTS, 0x2000000C
reset:
  cpsid i
  ldr r0, =0xE000E010
  ldr r1, =159
  str r1, [r0, #4]            @ LOAD: 160 cycles = 10 us at 16 MHz
  movs r1, #0
  str r1, [r0, #8]            @ VAL
  movs r1, #7
  str r1, [r0]                @ CTRL: enable, interrupt, core clock
poll:
  ldr r0, =CMD
  ldr r1, [r0]
  cmp r1, #1
  beq do_udf
  cmp r1, #2
  beq do_cpsie
  b poll
do_udf:
  movs r1, #0
  str r1, [r0]
  udf #0
  b poll
do_cpsie:
  movs r1, #0
  str r1, [r0]
  cpsie i
  b poll
systick_handler:
  ldr r0, =TICKS
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  bx lr
nmi_handler:
  ldr r0, =NMIS
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  bx lr
hardfault_handler:
  ldr r0, =FAULTS
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  ldr r0, [sp, #24]           @ step the stacked PC over the udf
  adds r0, #2
  str r0, [sp, #24]
  bx lr
)";

// Each phase runs to an absolute time and leaves the program polling, so the next command finds it
// ready.
TEST(Primask, HoldsOffSysTickButNotNmiOrHardFault) {
  Machine m(kMaskedProgram);
  m.run_until(us(100));
  EXPECT_EQ(m.word(0x20000000), 0u);
  // About ten periods have passed, but pending is a single state per exception, so the missed
  // ticks collapse into one.
  EXPECT_EQ(m.cpu.pending_exceptions(), std::vector<unsigned>{exc::kSysTick});

  m.cpu.raise_nmi();
  m.run_until(us(150));
  EXPECT_EQ(m.word(0x20000008), 1u);

  // Command 1 makes the program execute udf. The handler moves the stacked PC on by the two bytes
  // of that instruction; otherwise the return would hit it again and the count would not stay at
  // 1.
  m.cpu.write32(0x20000004, 1);
  m.run_until(us(200));
  EXPECT_EQ(m.word(0x2000000C), 1u);
  EXPECT_EQ(m.cpu.scs().cfsr() & scb::CFSR_UNDEFINSTR, scb::CFSR_UNDEFINSTR);
  EXPECT_EQ(m.word(0x20000000), 0u);

  std::vector<Time> ticks;
  // The hook can be added this late because no tick has been taken yet, so its count and the
  // program's own counter both start from 0.
  m.cpu.on_exception_entry([&](const ExceptionEvent& e) {
    if (e.number == exc::kSysTick) ticks.push_back(e.time);
  });
  const Time unmask = m.cpu.now();
  m.cpu.write32(0x20000004, 2);
  m.run_until(us(300));
  // The latched tick is taken as soon as the mask drops, then one every 10 us.
  ASSERT_GE(ticks.size(), 10u);
  EXPECT_LT(ticks[0] - unmask, us(1));
  EXPECT_EQ(m.word(0x20000000), ticks.size());
}

// --- SysTick timing -----------------------------------------------------------------------

struct TickCase {
  std::uint32_t hz;
  std::uint32_t load;
  bool core_clock;
  // In core clock cycles, whatever the source: a reload of 1999 on the divided clock gives (1999 +
  // 1) * 8 = 16000.
  std::uint64_t period_cycles;
};

class SysTickPeriod : public ::testing::TestWithParam<TickCase> {};

TEST_P(SysTickPeriod, IsReloadPlusOneClocksOfItsSource) {
  const TickCase c = GetParam();
  // CTRL becomes 7 for the core clock or 3 for the clock divided by eight; the two differ in bit
  // 2, the clock source.
  Machine m(with(with(R"(
reset:
  ldr r0, =0xE000E010
  ldr r1, =LOAD
  str r1, [r0, #4]
  movs r1, #0
  str r1, [r0, #8]
  movs r1, #CTRL
  str r1, [r0]
spin:
  b spin
systick_handler:
  bx lr
)",
                     "LOAD", std::to_string(c.load)),
                "CTRL", c.core_clock ? "7" : "3"));
  m.cpu.set_hclk(c.hz);
  // The tolerance below is worked out from passes of `spin` that take 3 cycles, so the loop has to
  // be executed and not skipped.
  m.cpu.set_idle_skip(false);
  std::vector<Time> ticks;
  m.cpu.on_exception_entry([&](const ExceptionEvent& e) { ticks.push_back(e.time); });
  m.run_until(ms(5) + us(1));
  ASSERT_GE(ticks.size(), 4u);
  // The counter wraps exactly period_cycles apart; each entry is taken at the first block
  // boundary after the wrap, and one pass of `spin` (b, plus the refill) is 3 cycles.
  const std::uint64_t first = time_to_cycles_ceil(ticks[0], c.hz);
  // Allows 20 cycles for the setup code that runs before the counter starts.
  EXPECT_LT(first, 20u + c.period_cycles);
  for (std::size_t k = 1; k < ticks.size(); ++k) {
    // Predicted from the first tick and not from the previous one, so an error in the period grows
    // with k instead of hiding in the jitter of a single tick.
    const Time wrap = cycles_to_time(first + k * c.period_cycles, c.hz);
    // The band is open on both sides because the first tick, the reference, may itself have been
    // up to 2 cycles late.
    EXPECT_GE(ticks[k] + cycles_to_time(2, c.hz), wrap) << "tick " << k;
    EXPECT_LE(ticks[k], wrap + cycles_to_time(2, c.hz)) << "tick " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(All, SysTickPeriod,
                         ::testing::Values(TickCase{16'000'000, 15999, true, 16000},
                                           TickCase{84'000'000, 83999, true, 84000},
                                           TickCase{16'000'000, 1999, false, 16000},
                                           TickCase{84'000'000, 999, true, 1000}),
                         [](const auto& info) {
                           return std::to_string(info.param.hz / 1'000'000) + "MHzReload" +
                                  std::to_string(info.param.load) + (info.param.core_clock ? "CoreClock" : "CoreClockBy8");
                         });

TEST(SysTickPeriod, FollowsAnHclkChangeMidPeriod) {
  Machine m(R"(
reset:
  ldr r0, =0xE000E010
  ldr r1, =15999
  str r1, [r0, #4]
  movs r1, #0
  str r1, [r0, #8]
  movs r1, #7
  str r1, [r0]
spin:
  b spin
systick_handler:
  bx lr
)");
  std::vector<Time> ticks;
  m.cpu.on_exception_entry([&](const ExceptionEvent& e) { ticks.push_back(e.time); });
  m.run_until(us(1500));
  ASSERT_EQ(ticks.size(), 1u);
  // Half-way through the second period the clock goes to 32 MHz: the remaining 8000 counts
  // take 250 us instead of 500 us.
  m.cpu.set_hclk(32'000'000);
  const Time switch_time = m.cpu.now();
  m.run_until(ms(3));
  ASSERT_GE(ticks.size(), 2u);
  // Turns the time since the first tick into counts already used up at the old rate. If that tick
  // came at 1005 us and the switch at 1500 us, 495 us are 7920 counts, and the other 8080 take
  // 252.5 us at 32 MHz.
  const std::uint64_t counted_before = time_to_cycles_ceil(switch_time - ticks[0], 16'000'000);
  EXPECT_EQ(ticks[1], switch_time + cycles_to_time(16000 - counted_before, 32'000'000));
}

// --- faults -------------------------------------------------------------------------------

struct FaultCase {
  const char* name;
  const char* trigger;
  unsigned handler;     // when enabled in SHCSR
  std::uint32_t cfsr;   // bit recorded
  std::uint32_t bfar;   // 0: not checked
  // Whether the access is also listed as a violation: the refused data accesses are, the bad fetch
  // and the UsageFaults are not.
  bool violation;
};

const char* kFaultProgram = R"(
reset:
  ENABLE
  TRIGGER
stuck:
  b stuck
hardfault_handler:
  b hardfault_handler
memmanage_handler:
  b memmanage_handler
busfault_handler:
  b busfault_handler
usagefault_handler:
  b usagefault_handler
)";

// The bool says whether the program enables the configurable fault handlers first, so every
// trigger is run both ways.
class Faults : public ::testing::TestWithParam<std::tuple<FaultCase, bool>> {};

// The handlers loop on themselves, so the exception that was entered is still active when the run
// ends and can be read off directly.
TEST_P(Faults, EnterTheirHandlerWhenEnabledElseHardFault) {
  const auto [c, enabled] = GetParam();
  // Sets bits 16 to 18 of SHCSR, which enable MemManage, BusFault and UsageFault together.
  const char* enable = "ldr r0, =0xE000ED24\n  ldr r1, =0x00070000\n  str r1, [r0]";
  Machine m(with(with(kFaultProgram, "ENABLE", enabled ? enable : ""), "TRIGGER", c.trigger));
  m.run_until(us(50));
  const unsigned expected = enabled ? c.handler : exc::kHardFault;
  EXPECT_EQ(m.cpu.active_exception(), expected);
  // The cause is expected to be the same with and without the handler: escalation changes which
  // exception is entered, and HFSR.FORCED records that it happened.
  EXPECT_EQ(m.cpu.scs().cfsr(), c.cfsr);
  EXPECT_EQ(m.cpu.scs().hfsr(), enabled ? 0u : scb::HFSR_FORCED);
  if (c.bfar) {
    EXPECT_EQ(m.cpu.scs().bfar(), c.bfar);
  }
  EXPECT_EQ(m.violations.all().size(), c.violation ? 1u : 0u);
  EXPECT_FALSE(m.cpu.locked_up());
}

INSTANTIATE_TEST_SUITE_P(
    All, Faults,
    ::testing::Combine(
        ::testing::Values(
            FaultCase{"unmapped_read", "ldr r0, =0x40007C00\n  ldr r1, [r0]", exc::kBusFault,
                      scb::CFSR_PRECISERR | scb::CFSR_BFARVALID, 0x40007C00, true},
            FaultCase{"flash_write", "ldr r0, =0x08000100\n  str r0, [r0]", exc::kBusFault,
                      scb::CFSR_PRECISERR | scb::CFSR_BFARVALID, 0x08000100, true},
            FaultCase{"unmapped_fetch", "ldr r0, =0x60000001\n  bx r0", exc::kBusFault,
                      scb::CFSR_IBUSERR, 0, false},
            FaultCase{"undefined_instruction", "udf #1", exc::kUsageFault, scb::CFSR_UNDEFINSTR, 0,
                      false},
            FaultCase{"fp_with_cpacr_closed", "vmov s0, r0", exc::kUsageFault, scb::CFSR_NOCP, 0,
                      false}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_enabled" : "_disabled");
    });

// Offset 0x18 in the frame is the stacked PC. It must name the udf itself and not the instruction
// after it, because the udf did not complete.
TEST(Faults, StackThePreciseReturnAddressOfAnUndefinedInstruction) {
  Machine m(R"(
reset:
  movs r0, #1
  nop
bad:
  udf #2
hardfault_handler:
  b hardfault_handler
)");
  m.run_until(us(20));
  ASSERT_EQ(m.cpu.active_exception(), exc::kHardFault);
  EXPECT_EQ(m.word(m.cpu.reg(Reg::MSP) + 0x18), m.at("bad"));
}

TEST(Faults, EscalateWhenTheirPriorityCannotPreempt) {
  // A BusFault enabled at priority 0x40 while a handler of priority 0x20 runs: HardFault.
  Machine m(R"(
reset:
  ldr r0, =0xE000ED24
  ldr r1, =0x00070000
  str r1, [r0]                @ SHCSR: all three faults enabled
  ldr r0, =0xE000ED18
  ldr r1, =0x00004000
  str r1, [r0]                @ SHPR1: BusFault priority 0x40
  ldr r0, =0xE000ED20
  ldr r1, =0x20000000
  str r1, [r0]                @ SHPR3: SysTick priority 0x20
  ldr r0, =0xE000ED04
  ldr r1, =0x04000000
  str r1, [r0]                @ ICSR.PENDSTSET
spin:
  b spin
systick_handler:
  ldr r0, =0x40007C00
  ldr r1, [r0]
  bx lr
hardfault_handler:
  b hardfault_handler
busfault_handler:
  b busfault_handler
)");
  m.run_until(us(50));
  EXPECT_EQ(m.cpu.active_exception(), exc::kHardFault);
  // BusFault at 0x40 is less urgent than the running SysTick at 0x20 and a precise fault cannot
  // wait, so it is forced up to HardFault while CFSR still tells the original cause.
  EXPECT_EQ(m.cpu.scs().hfsr(), scb::HFSR_FORCED);
  EXPECT_EQ(m.cpu.scs().cfsr(), scb::CFSR_PRECISERR | scb::CFSR_BFARVALID);
}

// The udf leads to HardFault, whose handler then reads an unmapped address. At priority -1 there
// is nothing left to escalate to, so the core locks up.
TEST(Lockup, AFaultInsideHardFaultStopsTheCoreForGood) {
  Machine m(R"(
reset:
  udf #0
hardfault_handler:
  ldr r0, =0x60000000
  ldr r1, [r0]
  b hardfault_handler
)");
  const RunResult r = m.cpu.run(ms(1));
  ASSERT_EQ(r.reason, StopReason::Lockup);
  EXPECT_TRUE(m.cpu.locked_up());
  const std::uint64_t instructions = m.cpu.stats().instructions;
  bool tick = false;
  Event tick_event{[&](Time) { tick = true; }};
  m.scheduler.at(tick_event, ms(2));
  // Lockup is the stop reason of the first run only. A later run goes to its time limit, and the
  // event due at 2 ms still fires although no further instruction is executed.
  EXPECT_EQ(m.cpu.run(ms(3)).reason, StopReason::TimeReached);
  EXPECT_TRUE(tick) << "time and events go on without the core";
  EXPECT_EQ(m.cpu.stats().instructions, instructions);
  EXPECT_GE(m.cpu.now(), ms(3));
}

// --- SVC and PendSV -------------------------------------------------------------------------

TEST(SvcAndPendSv, ReturnToTheInterruptedCode) {
  // Each handler saves the stacked PC, found at sp + 24, and r4 counts the stretches of thread
  // code: 4, plus 1 after the svc, plus 1 after PendSV, makes 6 if each ran exactly once.
  Machine m(R"(
.equ LOG, 0x20000000
reset:
  movs r4, #4
  svc #5
after_svc:
  adds r4, #1
  ldr r0, =0xE000ED04
  ldr r1, =0x10000000
  str r1, [r0]                @ ICSR.PENDSVSET
  b after_pendsv
after_pendsv:
  adds r4, #1
done:
  b done
svc_handler:
  ldr r0, =LOG
  ldr r1, [sp, #24]           @ stacked return address
  str r1, [r0]
  bx lr
pendsv_handler:
  ldr r0, =LOG
  ldr r1, [sp, #24]
  str r1, [r0, #4]
  bx lr
)");
  std::vector<unsigned> entries;
  m.cpu.on_exception_entry([&](const ExceptionEvent& e) { entries.push_back(e.number); });
  ASSERT_EQ(m.run_to("done").reason, StopReason::Breakpoint);
  EXPECT_EQ(entries, (std::vector<unsigned>{exc::kSvCall, exc::kPendSv}));
  // An svc has completed when it is taken, so its return address is the next instruction, unlike
  // that of a udf.
  EXPECT_EQ(m.word(0x20000000), m.at("after_svc"));
  EXPECT_EQ(m.word(0x20000004), m.at("after_pendsv"));
  EXPECT_EQ(m.cpu.reg(Reg::R4), 6u);
  EXPECT_EQ(m.cpu.active_exception(), 0u);
  // Back at its starting value, so both frames have been removed from the stack.
  EXPECT_EQ(m.cpu.reg(Reg::SP), 0x20018000u);
}

// PRIMASK raises the execution priority to 0, which SVCall at its reset priority of 0 cannot beat.
// An svc cannot be left pending until the mask drops, so it escalates to HardFault with FORCED
// set.
TEST(SvcAndPendSv, SvcWithInterruptsMaskedIsAHardFault) {
  Machine m(R"(
reset:
  cpsid i
  svc #0
spin:
  b spin
svc_handler:
  bx lr
hardfault_handler:
  b hardfault_handler
)");
  m.run_until(us(20));
  EXPECT_EQ(m.cpu.active_exception(), exc::kHardFault);
  EXPECT_EQ(m.cpu.scs().hfsr(), scb::HFSR_FORCED);
}

}  // namespace
}  // namespace vsim::testing
