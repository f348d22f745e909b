// Idle skip-ahead must be invisible: the same program with and without it leaves the same
// timeline of device writes, the same memory, the same registers and the same cycle count.
#include <gtest/gtest.h>

#include <deque>

#include "cpu_test_fixture.hpp"

namespace vsim::testing {
namespace {

constexpr std::uint32_t kDevBase = 0x40004400;

// A 1 kHz tick like the firmware's; the main loop mixes every kind of waiting:
// - delay(): polls the tick in RAM through a call that pushes and pops LR (stores that
//   rewrite the same value), skippable up to the next tick;
// - a wait on a device flag that a quiet event raises, skippable only up to the next event;
// - a busy wait counting a variable in RAM, which must never be skipped;
// - device writes whose times are the timeline to compare.
// SysTick every 1 ms of the 16 MHz reset clock, with its interrupt.
const std::string kStartMsTick = R"(
  ldr r0, =0xE000E010
  ldr r1, =15999
  str r1, [r0, #4]
  movs r1, #0
  str r1, [r0, #8]
  movs r1, #7
  str r1, [r0]
)";

const std::string kPollingProgram = R"(
.equ TICK, 0x20000000
.equ SPINS, 0x20000004
.equ ROUNDS, 0x20000008
.equ DEV, 0x40004400
reset:
)" + kStartMsTick + R"(
  ldr r6, =DEV
main_loop:
  movs r0, #3
  bl delay
  ldr r1, =TICK
  ldr r1, [r1]
  str r1, [r6, #4]            @ timeline: tick at the end of the delay
wait_flag:
  ldr r1, [r6]
  cmp r1, #0
  beq wait_flag
  movs r1, #0
  str r1, [r6]                @ acknowledge the flag
  ldr r2, =SPINS
  movs r3, #0
busy:
  str r3, [r2]
  adds r3, #1
  cmp r3, #200
  bne busy
  ldr r2, =ROUNDS
  ldr r3, [r2]
  adds r3, #1
  str r3, [r2]
  str r3, [r6, #8]
  b main_loop
get_tick:
  push {r4, lr}
  ldr r4, =TICK
  ldr r0, [r4]
  pop {r4, pc}
delay:                        @ r0 = ticks to wait
  push {r5, r7, lr}
  mov r7, r0
  bl get_tick
  mov r5, r0
delay_poll:
  bl get_tick
  subs r0, r0, r5
  cmp r0, r7
  bcc delay_poll
  pop {r5, r7, pc}
systick_handler:
  ldr r0, =TICK
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  bx lr
)";

struct Outcome {
  std::vector<RecordingDevice::Write> writes;
  std::vector<std::uint32_t> ram;
  std::vector<std::uint32_t> regs;
  CpuStats stats;
};

// What a run leaves: the device's timeline, the variables and the stack top, the registers.
Outcome observe(Machine& m, const RecordingDevice& dev) {
  Outcome o;
  o.writes = dev.writes;
  for (std::uint32_t a = 0x20000000; a < 0x20000014; a += 4) o.ram.push_back(m.word(a));
  for (std::uint32_t top : {0x20018000u, 0x20010000u})  // the main stack's top, a process stack's
    for (std::uint32_t a = top - 0x40; a < top; a += 4) o.ram.push_back(m.word(a));
  for (Reg r : {Reg::R0, Reg::R1, Reg::R2, Reg::R3, Reg::R4, Reg::R5, Reg::R6, Reg::R7, Reg::R12, Reg::SP, Reg::LR,
                Reg::PC, Reg::XPSR, Reg::MSP, Reg::PSP, Reg::CONTROL})
    o.regs.push_back(m.cpu.reg(r));
  o.stats = m.cpu.stats();
  EXPECT_TRUE(m.violations.empty());
  return o;
}

// Skip on must have left what skip off did, at the same cycle.
void expect_same_run(const Outcome& skipped, const Outcome& plain) {
  EXPECT_EQ(skipped.writes, plain.writes);
  EXPECT_EQ(skipped.ram, plain.ram);
  EXPECT_EQ(skipped.regs, plain.regs);
  EXPECT_EQ(skipped.stats.instructions, plain.stats.instructions);
  EXPECT_EQ(skipped.stats.cycles, plain.stats.cycles);
  EXPECT_EQ(skipped.stats.exceptions_taken, plain.stats.exceptions_taken);
}

Outcome run_polling_program(bool skip) {
  Machine m(kPollingProgram);
  RecordingDevice dev(m.scheduler, m.violations);
  m.cpu.map_device(kDevBase, 0x400, dev);
  m.cpu.set_idle_skip(skip);
  // The flag rises on quiet events, some of them in the middle of a delay.
  std::deque<Event> flags;
  for (Time t : {ms(2) + us(300), ms(6) + us(10), ms(11) + us(999), ms(13), ms(20) + ns(70)})
    m.scheduler.at_quiet(flags.emplace_back([&dev](Time) { dev.set(0, 1); }), t);
  // An HCLK change half-way: the tick keeps its 1 ms only if the firmware reprogrammed it,
  // which it does not, so the timeline stretches; both runs must agree on it.
  Event speed_up{[&m](Time) { m.cpu.set_hclk(84'000'000); }};
  m.scheduler.at(speed_up, ms(9) + us(500));
  m.cpu.run(ms(30));
  return observe(m, dev);
}

TEST(IdleSkip, ChangesNoByteAndNoTime) {
  const Outcome plain = run_polling_program(false);
  const Outcome skipped = run_polling_program(true);

  ASSERT_GT(plain.writes.size(), 10u) << "the program must get through several rounds";
  expect_same_run(skipped, plain);
  EXPECT_EQ(skipped.stats.time, plain.stats.time);

  EXPECT_EQ(plain.stats.idle_skipped_cycles, 0u);
  // Most of the run is waiting: the skip must have covered the bulk of it.
  EXPECT_GT(skipped.stats.idle_skipped_cycles, skipped.stats.cycles / 2);
  // The ticks in delay() were computed with their handler.
  EXPECT_EQ(plain.stats.computed_exceptions, 0u);
  EXPECT_GT(skipped.stats.computed_exceptions, 10u);
}

// The tick computed with its handler and wait. Each case is a handler; the main loop waits
// for the tick to move by 3 (polling it the way a delay does) and writes it to the device,
// so the device's writes are the timeline. A handler the host cannot run alone (one that
// writes or reads a device) must still leave every write at the same time.
TEST(IdleSkip, TheTickComputedOnTheHostIsTheTickExecuted) {
  struct Case {
    const char* name;
    const char* handler;
    bool computed;  // the whole handler runs on the host
  };
  const Case cases[] = {
      {"counter in RAM, tail-called", R"(
systick_handler:
  b.w inc_tick
inc_tick:
  ldr r2, =TICK
  ldr r3, =STEP
  ldr r1, [r2]
  ldrb r3, [r3]
  add r3, r1
  str r3, [r2]
  bx lr
)", true},
      {"a call, a frame and every kind of instruction the host runs", R"(
systick_handler:
  push {r4, r5, lr}
  sub sp, #8
  bl inc_tick
  add sp, #8
  pop {r4, r5, pc}
inc_tick:
  push {r4, lr}
  ldr r2, =TICK
  ldr r1, [r2]
  adds r1, #1
  str r1, [r2]
  adr r3, table
  uxtb r4, r1
  lsls r4, r4, #2
  lsls r0, r1, #30
  lsrs r0, r0, #30
  ldrb r0, [r3, r0]
  sxtb r0, r0
  strh r0, [r2, #4]
  ldrsh r4, [r2, r4]
  movs r4, #6
  muls r4, r1
  mvns r5, r4
  bics r5, r1
  rsbs r5, r5, #0
  cmn r5, r4
  add r0, sp, #12
  str r5, [r0]
  ldr r5, [sp, #12]
  str r5, [r2, #8]
  cbz r1, 1f
  ldr r0, [r2, #4]
1:
  pop {r4, pc}
.align 2
table:
  .byte 0x80, 0x7f, 0x01, 0xff
)", true},
      {"also writes a device", R"(
systick_handler:
  ldr r0, =TICK
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  ldr r0, =DEV
  str r1, [r0, #12]
  bx lr
)", false},
      {"reads SysTick's COUNTFLAG", R"(
systick_handler:
  ldr r0, =0xE000E010
  ldr r2, [r0]
  ldr r0, =TICK
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  str r2, [r0, #8]
  bx lr
)", false},
  };
  // The wait in each thread mode: the frame goes on the stack in use, the handler runs on
  // the main stack, and the stack pointers read as 0 from unprivileged code.
  struct Mode {
    const char* name;
    const char* enter;
  };
  const Mode modes[] = {
      {"privileged on the main stack", ""},
      {"privileged on the process stack", R"(
  ldr r0, =0x20010000
  msr psp, r0
  movs r0, #2
  msr control, r0
  isb
)"},
      {"unprivileged on the process stack", R"(
  ldr r0, =0x20010000
  msr psp, r0
  movs r0, #3
  msr control, r0
  isb
)"},
  };
  const auto main_loop = [](const Mode& mode) {
    return R"(
.equ TICK, 0x20000000
.equ STEP, 0x20000010
.equ DEV, 0x40004400
reset:
  ldr r0, =STEP
  movs r1, #1
  str r1, [r0]
)" + kStartMsTick + mode.enter + R"(
  ldr r6, =DEV
  ldr r2, =TICK
loop:
  ldr r1, [r2]
wait:
  ldr r3, [r2]
  subs r3, r3, r1
  cmp r3, #3
  bcc wait
  str r3, [r6]
  ldr r3, [r2]
  str r3, [r6, #4]
  b loop
)";
  };
  for (const Mode& mode : modes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode.name);
      Outcome seen[2];
      for (bool skip : {false, true}) {
        Machine m(main_loop(mode) + c.handler);
        RecordingDevice dev(m.scheduler, m.violations);
        m.cpu.map_device(kDevBase, 0x400, dev);
        m.cpu.set_idle_skip(skip);
        const RunResult rr = m.cpu.run(ms(25));
        EXPECT_EQ(rr.reason, StopReason::TimeReached) << rr.detail;
        seen[skip] = observe(m, dev);
      }
      const Outcome &plain = seen[0], &skipped = seen[1];
      ASSERT_GT(plain.writes.size(), 10u);
      expect_same_run(skipped, plain);
      EXPECT_GT(plain.stats.exceptions_taken, 20u);
      // In the engine each tick costs two slices at least (the handler's, then the wait's);
      // computed, only a round's device writes need the engine. Every entry is computed but
      // the first, whose blocks the engine had not yet translated.
      EXPECT_EQ(plain.stats.computed_exceptions, 0u);
      if (c.computed) {
        EXPECT_EQ(skipped.stats.computed_exceptions, skipped.stats.exceptions_taken - 1);
        EXPECT_LT(skipped.stats.slices, skipped.stats.exceptions_taken);
      } else {
        EXPECT_GT(skipped.stats.slices, skipped.stats.exceptions_taken);
      }
    }
  }
}

// Long waits on the tick, whose rounds are advanced from their proved effect instead of run:
// the state must be the state the executed ticks leave, whether the run is one call or
// many short ones (a proof kept across calls, a call ending inside a wait), and when a
// waking event inside a wait (an HCLK change, which re-times SysTick) cuts the computed
// rounds. A handler whose effect depends on the tick's value must not be advanced so.
TEST(IdleSkip, TicksAdvancedFromTheirProvedEffectAreTheTicksExecuted) {
  struct Case {
    const char* name;
    const char* handler;
    bool affine;
  };
  const Case cases[] = {
      {"tick += step, the step in RAM", R"(
systick_handler:
  push {r4, lr}
  ldr r2, =TICK
  ldr r3, =STEP
  ldr r1, [r2]
  ldr r3, [r3]
  add r3, r1
  str r3, [r2]
  pop {r4, pc}
)", true},
      {"every eighth tick counts again", R"(
systick_handler:
  ldr r0, =TICK
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  lsls r2, r1, #29
  bne 1f
  ldr r2, [r0, #8]
  adds r2, #1
  str r2, [r0, #8]
1:
  bx lr
)", false},
  };
  // Rounds are advanced only while each lasts exactly one SysTick period, which holds when
  // the period less the handler's cycles is a whole number of the wait's laps; the reload
  // is searched for (by the affine handler) among a few near 1 ms.
  const auto main_loop = [](unsigned reload) {
    return R"(
.equ TICK, 0x20000000
.equ STEP, 0x20000010
.equ DEV, 0x40004400
reset:
  ldr r0, =STEP
  movs r1, #1
  str r1, [r0]
  ldr r0, =0xE000E010
  ldr r1, =)" + std::to_string(reload) + R"(
  str r1, [r0, #4]
  movs r1, #0
  str r1, [r0, #8]
  movs r1, #7
  str r1, [r0]
  ldr r6, =DEV
  ldr r2, =TICK
loop:
  ldr r1, [r2]
wait:
  ldr r3, [r2]
  subs r3, r3, r1
  cmp r3, #23
  bcc wait
  str r3, [r6]
  ldr r3, [r2]
  str r3, [r6, #4]
  b loop
)";
  };
  const auto run = [&](const Case& c, unsigned reload, int mode) {
    Machine m(main_loop(reload) + c.handler);
    RecordingDevice dev(m.scheduler, m.violations);
    m.cpu.map_device(kDevBase, 0x400, dev);
    m.cpu.set_idle_skip(mode != 0);
    Event speed_up{[&m](Time) { m.cpu.set_hclk(84'000'000); }};
    m.scheduler.at(speed_up, ms(61) + us(333));
    const Time end = ms(100);
    for (Time t = 0; t < end;) {
      t = mode == 2 ? std::min(end, t + us(2700)) : end;
      const RunResult rr = m.cpu.run(t);
      EXPECT_EQ(rr.reason, StopReason::TimeReached) << rr.detail;
    }
    return observe(m, dev);
  };
  unsigned reload = 15990;
  while (reload < 16010 && run(cases[0], reload, 1).stats.batched_exceptions == 0) ++reload;
  ASSERT_LT(reload, 16010u) << "no reload near 1 ms gave rounds of exactly one period";
  for (const Case& c : cases) {
    // skip off in one call; skip on in one call; skip on in calls of 2.7 ms.
    Outcome seen[3];
    for (int mode = 0; mode < 3; ++mode) seen[mode] = run(c, reload, mode);
    const Outcome& plain = seen[0];
    ASSERT_GT(plain.writes.size(), 6u);
    for (int mode = 1; mode < 3; ++mode) {
      SCOPED_TRACE(std::string(c.name) + ", mode " + std::to_string(mode));
      const Outcome& skipped = seen[mode];
      expect_same_run(skipped, plain);
      if (c.affine) {
        // Rounds of the 23-tick waits are advanced; the ones that prove, the one a wait ends
        // in and the ones around the clock change run.
        EXPECT_GT(skipped.stats.batched_exceptions, 10u);
      } else {
        EXPECT_EQ(skipped.stats.batched_exceptions, 0u);
        EXPECT_GT(skipped.stats.computed_exceptions, plain.stats.exceptions_taken / 2);
      }
    }
  }
}

TEST(IdleSkip, NeverSkipsALoopThatChangesMemory) {
  // At the loop head the registers are the same every pass; only the counter in RAM moves,
  // addressed through a register or as a slot on the stack.
  struct Case {
    const char* program;
    std::uint32_t counter;
    bool advanced = false;  // computed rounds advanced from their proved effect
  };
  const Case cases[] = {{R"(
reset:
  ldr r0, =0x20000000
count:
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  movs r1, #0
  b count
)", 0x20000000},
                        {R"(
reset:
  ldr r0, =0x20000100
  mov sp, r0
  sub sp, #8
  movs r1, #0
  str r1, [sp, #4]
count:
  ldr r1, [sp, #4]
  adds r1, #1
  str r1, [sp, #4]
  movs r1, #0
  b count
)", 0x20000100 - 4},
                        // The counter's store is in the pass's first storing block, a
                        // constant's in a later one: the bytes compared are those from before
                        // the first.
                        {R"(
reset:
  ldr r0, =0x20000100
  mov sp, r0
  sub sp, #8
  movs r1, #0
  str r1, [sp, #4]
count:
  ldr r1, [sp, #4]
  adds r1, #1
  str r1, [sp, #4]
  movs r1, #0
  b constant
constant:
  str r1, [sp]
  b count
)", 0x20000100 - 4},
                        // Rounds that test nothing: advanced to each slice's end at once.
                        {R"(
reset:
  ldr r0, =0x20000100
  mov sp, r0
  sub sp, #8
  movs r1, #0
  str r1, [sp, #4]
count:
  ldr r1, [sp, #4]
  adds r1, #1
  str r1, [sp, #4]
  b count
)", 0x20000100 - 4, true}};
  for (const Case& c : cases) {
    std::uint32_t counts[2];
    for (bool skip : {false, true}) {
      Machine m(c.program);
      m.cpu.set_idle_skip(skip);
      m.cpu.run(ms(2));
      EXPECT_EQ(m.cpu.stats().idle_skipped_cycles, 0u) << c.program;
      EXPECT_EQ(m.cpu.stats().advanced_rounds > 0, skip && c.advanced) << c.program;
      counts[skip] = m.word(c.counter);
    }
    EXPECT_EQ(counts[1], counts[0]) << c.program;
    EXPECT_GT(counts[0], 1000u) << c.program;
  }
}

// Busy loops counting in stack slots are computed instead of executed; a SysTick every
// 1000 cycles interrupts them at block boundaries that must be the engine's, so every slice
// cuts the rounds advanced from their proved effect at its budget.
TEST(IdleSkip, CountedStackLoopsEndInTheSameStateAtTheSameCycle) {
  struct Program {
    std::string text;
    bool advanced;  // its rounds are proved the same, so advanced without running
  };
  std::vector<Program> programs = {
      // for (volatile int i = 0; i < n; ++i) with a second slot written each pass.
      {R"(
reset:
  bl start_tick
  ldr r0, =3000
  sub sp, #8
  movs r3, #0
  str r3, [sp, #4]
  str r3, [sp]
wait:
  str r3, [sp]
  ldr r3, [sp]
  cmp r3, r0
  blt body
  add sp, #8
done:
  b done
body:
  ldr r3, [sp]
  lsls r3, r3, #8
  str r3, [sp, #4]
  ldr r3, [sp]
  adds r3, #1
  b wait
)", true},
      // A countdown through every flag-setting operation the runner knows: values of the
      // counter other than a shift of it are stored, so every round runs.
      {R"(
reset:
  bl start_tick
  sub sp, #16
  ldr r0, =2500
  str r0, [sp, #8]
count:
  ldr r1, [sp, #8]
  subs r1, #1
  str r1, [sp, #8]
  lsrs r2, r1, #3
  asrs r3, r1, #1
  eors r2, r3
  orrs r2, r1
  ands r3, r2
  tst r3, r1
  adds r4, r1, r2
  subs r5, r4, r3
  mov r6, r5
  str r6, [sp, #4]
  lsls r7, r4, #31
  cmp r1, #0
  bne count
done:
  b done
)", false},
      // Two counters moved by different steps, one of them with a register carried between
      // rounds, and the flags of the step itself tested: the exit comes inside a slice.
      {R"(
reset:
  bl start_tick
  sub sp, #16
  movs r0, #0
  str r0, [sp, #4]
  ldr r0, =1900
  str r0, [sp, #8]
  movs r0, #9
  str r0, [sp, #12]
count:
  ldr r2, [sp, #4]
  adds r2, #3
  str r2, [sp, #4]
  mov r4, r2
  ldr r1, [sp, #8]
  subs r1, #1
  str r1, [sp, #8]
  ldr r5, [sp, #12]
  bne count
done:
  b done
)", true}};
  // One stack counter moved by 1 or k either way against bounds near 0, 0x80000000 and
  // 0xFFFFFFFF, leaving on signed, unsigned, EQ/NE, carry and overflow conditions, some
  // through a wrap: each ends at the round the engine ends it, however far it is.
  struct Loop {
    std::uint32_t start, bound;  // r2: the bound
    const char* step;            // moves r1, the counter
    const char* exit;            // the compare, if any, and the branch back
  };
  const Loop loops[] = {
      {0x7FFFF800, 0x7FFFFFFF, "adds r1, #1", "cmp r1, r2\n  blt count"},  // up to INT_MAX
      {0x80000800, 0x80000005, "subs r1, #1", "cmp r1, r2\n  bgt count"},  // down to INT_MIN
      {0xFFFFF800, 0, "adds r1, #1", "bne count"},                           // up through 0
      {0xFFFFE001, 0, "adds r1, #3", "bcc count"},                           // up until the carry
      {10000, 0, "subs r1, #5", "bpl count"},                                // down through 0
      {0x7FFFC000, 0, "adds r1, #7", "bvc count"},                           // up until the overflow
      {0xFFFFE000, 0xFFFFFFF0, "adds r1, #2", "cmp r1, r2\n  bcc count"},   // below 0xFFFFFFF0
      {8016, 16, "subs r1, #4", "cmp r1, r2\n  bne count"},                 // down to an equality
      {0, 2880, "adds r1, #1", "cmp r1, r2\n  ble count"},                  // up to one past
      {2500, 0, "subs r1, #1", "cmp r1, #0\n  bge count"},                  // down to -1
      {0x80001600, 0x7FFFFFF0, "subs r1, #3", "cmp r1, r2\n  bhi count"},   // down to INT_MAX - 15
      {0x80000800, 5, "subs r1, #1", "cmp r1, r2\n  blt count"},            // down through INT_MIN
      {0xFFFFF800, 16, "adds r1, #1", "cmp r1, r2\n  bhi count"},           // up through 0, unsigned
  };
  for (const Loop& l : loops)
    programs.push_back({"reset:\n  bl start_tick\n  sub sp, #8\n  ldr r0, =" + std::to_string(l.start) +
                            "\n  str r0, [sp]\n  ldr r2, =" + std::to_string(l.bound) +
                            "\ncount:\n  ldr r1, [sp]\n  " + l.step + "\n  str r1, [sp]\n  " + l.exit +
                            "\ndone:\n  b done\n",
                        true});
  const char* tick = R"(
start_tick:
  ldr r0, =0xE000E010
  ldr r1, =999
  str r1, [r0, #4]
  movs r1, #0
  str r1, [r0, #8]
  movs r1, #7
  str r1, [r0]
  bx lr
systick_handler:
  ldr r0, =0x20000000
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  bx lr
)";
  for (const auto& [program, advanced] : programs) {
    struct Seen {
      std::vector<std::uint32_t> regs, stack;
      CpuStats stats;
    } seen[2];
    for (bool skip : {false, true}) {
      Machine m(std::string(program) + tick);
      m.cpu.set_idle_skip(skip);
      m.cpu.add_breakpoint(m.at("done"));
      const RunResult r = m.cpu.run(ms(20));
      EXPECT_EQ(r.reason, StopReason::Breakpoint) << program;
      Seen& s = seen[skip];
      for (Reg reg : {Reg::R0, Reg::R1, Reg::R2, Reg::R3, Reg::R4, Reg::R5, Reg::R6, Reg::R7,
                      Reg::SP, Reg::XPSR})
        s.regs.push_back(m.cpu.reg(reg));
      s.stack.push_back(m.word(0x20000000));  // ticks taken
      for (std::uint32_t a = 0x20018000 - 0x40; a < 0x20018000; a += 4) s.stack.push_back(m.word(a));
      s.stats = m.cpu.stats();
    }
    EXPECT_EQ(seen[1].regs, seen[0].regs) << program;
    EXPECT_EQ(seen[1].stack, seen[0].stack) << program;
    EXPECT_EQ(seen[1].stats.cycles, seen[0].stats.cycles) << program;
    EXPECT_EQ(seen[1].stats.instructions, seen[0].stats.instructions) << program;
    EXPECT_EQ(seen[1].stats.exceptions_taken, seen[0].stats.exceptions_taken) << program;
    EXPECT_GT(seen[0].stats.exceptions_taken, 10u) << program;
    EXPECT_EQ(seen[0].stats.computed_cycles, 0u) << program;
    EXPECT_GT(seen[1].stats.computed_cycles, seen[1].stats.cycles / 2) << program;
    // Each 1000-cycle slice is a few rounds run and the rest advanced.
    if (advanced) EXPECT_GT(seen[1].stats.advanced_rounds, seen[1].stats.exceptions_taken * 20) << program;
    else EXPECT_EQ(seen[1].stats.advanced_rounds, 0u) << program;
  }
}

// A pin level that a folded event changes: a loop that reads it (with another device) must
// see the change when it happens, skipped or not.
TEST(IdleSkip, StopsAtAFoldedEdgeForALoopThatReadsAPinFollowingDevice) {
  struct PinDevice : RecordingDevice {
    using RecordingDevice::RecordingDevice;
    bool follows_pins() const noexcept override { return true; }
  };
  struct Always final : FoldCondition {
    bool holds() const override { return true; }
  } always;
  constexpr std::uint32_t kPinBase = 0x40020000;
  const char* program = R"(
reset:
  ldr r6, =0x40004400
  ldr r7, =0x40020000
poll:
  ldr r1, [r7]
  ldr r2, [r6]
  cmp r1, #0
  beq poll
  str r1, [r6, #4]            @ timeline: the time the level was seen
done:
  b done
)";
  // The level rises on a folded edge; a wake at 5 ms gives the skip something to aim for.
  auto exit_time = [&](bool skip) {
    Machine m(program);
    RecordingDevice dev(m.scheduler, m.violations);
    PinDevice pin(m.scheduler, m.violations);
    m.cpu.map_device(kDevBase, 0x400, dev);
    m.cpu.map_device(kPinBase, 0x400, pin);
    m.cpu.set_idle_skip(skip);
    Event edge{[&pin](Time) { pin.set(0, 1); }};
    edge.fold_while(&always);
    m.scheduler.at_quiet(edge, us(1500));
    Event wake{[](Time) {}};
    m.scheduler.at(wake, ms(5));
    m.cpu.run(ms(6));
    EXPECT_EQ(dev.writes.size(), 1u);
    return std::pair{dev.writes.empty() ? Time{0} : dev.writes[0].time, m.cpu.stats().idle_skipped_cycles};
  };
  const auto [plain, plain_skipped] = exit_time(false);
  const auto [skipped, skipped_cycles] = exit_time(true);
  EXPECT_LT(plain, us(1501));
  EXPECT_EQ(skipped, plain);
  EXPECT_GT(skipped_cycles, 0u) << "the loop is idle until the edge: skipped up to it";
}

TEST(IdleSkip, NeverSkipsALoopThatReadsTheTimeDependentCounter) {
  // Waits for SysTick's VAL to pass below a threshold: each pass reads a different value.
  Machine m(R"(
reset:
  ldr r0, =0xE000E010
  ldr r1, =0xFFFF
  str r1, [r0, #4]
  movs r1, #5
  str r1, [r0]
poll:
  ldr r1, [r0, #8]
  ldr r2, =0x8000
  cmp r1, r2
  bhi poll
done:
  b done
)");
  m.cpu.add_breakpoint(m.at("done"));
  const RunResult r = m.cpu.run(ms(10));
  ASSERT_EQ(r.reason, StopReason::Breakpoint);
  // 0x8000 counts at 16 MHz after the reload: 2.048 ms, reached while polling.
  EXPECT_NEAR(static_cast<double>(r.time), static_cast<double>(us(2048)), static_cast<double>(us(2)));
  EXPECT_EQ(m.cpu.stats().idle_skipped_cycles, 0u);
}

// A pass is compared on the registers its own blocks can write; the others are taken from
// the snapshot. The loop reads r5 and never writes it, and an event's handler writes it from
// the host inside a probe that goes on across the slice boundary: the comparison that follows
// must see it, or the pass passes for idle and the exit waits for the end of the skip. The
// write lands at each cycle of the loop's period in turn, as only a boundary before the
// block that does not read r5 lets the pass come back to the snapshot with r5 changed.
TEST(IdleSkip, SeesARegisterTheHostWritesWhileTheProbeIsOpen) {
  auto exit_time = [](bool skip, Time write_at) {
    Machine m(R"(
reset:
  ldr r6, =0x40004400
  movs r5, #0
head:
  cmp r5, #0
  bne done
  nop
  nop
  b head
done:
  str r5, [r6]
halt:
  b halt
)");
    RecordingDevice dev(m.scheduler, m.violations);
    m.cpu.map_device(kDevBase, 0x400, dev);
    m.cpu.set_idle_skip(skip);
    Event write{[&m](Time) { m.cpu.set_reg(Reg::R5, 1); }};
    m.scheduler.at(write, write_at);
    m.cpu.run(ms(2));
    EXPECT_EQ(dev.writes.size(), 1u);
    return std::pair{dev.writes.empty() ? kNever : dev.writes[0].time, m.cpu.stats().idle_skipped_cycles};
  };
  for (int phase = 0; phase < 8; ++phase) {
    const Time write_at = us(500) + phase * ns(62) + ns(10);  // a cycle is 62.5 ns
    const auto [plain, plain_skipped] = exit_time(false, write_at);
    const auto [skipped, skipped_cycles] = exit_time(true, write_at);
    EXPECT_LT(plain, us(501)) << phase;
    EXPECT_EQ(skipped, plain) << phase;
    EXPECT_GT(skipped_cycles, 0u) << "the loop is idle until the write: skipped up to it";
  }
}

}  // namespace
}  // namespace vsim::testing
