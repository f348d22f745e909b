// A firmware gone wrong runs for as long as the simulator lets it: what it multiplies
// (violations, resets, LED edges) must cost bounded memory and keep normal speed.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include <unistd.h>

#include "board/instances.hpp"
#include "core/violations.hpp"
#include "core/net.hpp"
#include "parts/accelerometer.hpp"
#include "parts/led.hpp"
#include "parts/terminal.hpp"
#include "periph/rcc.hpp"
#include "sim/cpu_test_fixture.hpp"
#include "sim/usart_bench.hpp"

namespace vsim {
namespace {

using testing::Machine;

TEST(ViolationLog, RepeatsAreCountedAndDistinctOnesBounded) {
  ViolationLog log;
  log.set_pc(0x0800000A);
  const std::string what = "register access with its clock off: read of I2C1 at 0x40005414";
  for (int i = 0; i < 200'000; ++i) log.record(ns(i), "bus", what);
  ASSERT_EQ(log.all().size(), 1u);
  EXPECT_EQ(log.all()[0].count, 200'000u);
  EXPECT_EQ(log.all()[0].time, 0u);
  EXPECT_EQ(log.all()[0].last_time, ns(199'999));
  log.set_pc(0x08000010);  // the same text from another instruction is another violation
  log.record(ns(200'000), "bus", what);
  ASSERT_EQ(log.all().size(), 2u);
  EXPECT_EQ(log.last(), &log.all()[1]);

  // Ever-new texts (an address that keeps changing): kept up to the bound, then only counted.
  for (std::size_t i = 0; i < 2 * ViolationLog::kMaxDistinct; ++i)
    log.record(ns(300'000), "I2C1", "DR written at offset " + std::to_string(i));
  EXPECT_EQ(log.all().size(), ViolationLog::kMaxDistinct);
  EXPECT_EQ(log.last(), nullptr);
  EXPECT_EQ(log.total(), 200'001u + 2 * ViolationLog::kMaxDistinct);
  const std::vector<std::pair<std::string, std::uint64_t>> totals{{"bus", 200'001},
                                                                   {"I2C1", 2 * ViolationLog::kMaxDistinct}};
  EXPECT_EQ(log.totals(), totals);
}

TEST(Led, KeepsTheLatestEdgesAndCountsAll) {
  Net pa5("PA5", false);
  Led led(pa5);
  const int pin = pa5.add_driver("PA5 output");
  const std::size_t toggles = 5 * Led::kKeptEdges + 7;
  for (std::size_t i = 1; i <= toggles; ++i) pa5.drive(pin, i % 2 == 1 ? Drive::High : Drive::Low, us(i));
  EXPECT_EQ(led.toggle_count(), toggles);
  EXPECT_LE(led.edges().size(), 2 * Led::kKeptEdges);
  EXPECT_GE(led.edges().size(), Led::kKeptEdges);
  EXPECT_EQ(led.dropped_edges() + led.edges().size(), toggles);
  EXPECT_EQ(led.edges().back(), (LedEdge{us(toggles), true}));
  EXPECT_EQ(led.edges().front().time, us(led.dropped_edges() + 1));
}

// A firmware that resets itself in a loop enables its clocks and configures the sensor at
// every boot: the models keep the latest of those records, not all.
TEST(LongRun, ClockEnablesAndSensorWritesKeepTheLatest) {
  Scheduler sched;
  ViolationLog violations;
  stubs::RecordingIrq irq;
  Rcc rcc{chip_instances().rcc, sched, violations, irq};
  const std::size_t boots = 3 * Rcc::kKeptEnables + 5;
  for (std::size_t i = 1; i <= boots; ++i) {
    sched.advance_to(us(i));
    rcc.write(rcc::AHB1ENR, 1, 4);  // GPIOAEN, cleared again by the next boot's reset
    rcc.write(rcc::AHB1ENR, 0, 4);
  }
  EXPECT_LE(rcc.enable_events().size(), 2 * Rcc::kKeptEnables);
  EXPECT_GE(rcc.enable_events().size(), Rcc::kKeptEnables);
  EXPECT_EQ(rcc.enable_events().back().time, us(boots));

  Accelerometer sensor(sched);
  const std::size_t writes = 3 * Accelerometer::kKeptWrites + 5;
  for (std::size_t i = 1; i <= writes; ++i) {
    sensor.on_start(false, us(i));
    ASSERT_TRUE(sensor.on_address(false, us(i)));
    ASSERT_TRUE(sensor.on_write(Accelerometer::kCtrl, us(i)));
    ASSERT_TRUE(sensor.on_write(static_cast<std::uint8_t>(i), us(i)));
    sensor.on_stop(us(i));
  }
  EXPECT_LE(sensor.writes().size(), 2 * Accelerometer::kKeptWrites);
  EXPECT_GE(sensor.writes().size(), Accelerometer::kKeptWrites);
  EXPECT_EQ(sensor.writes().back(), (Accelerometer::RegisterWrite{us(writes), Accelerometer::kCtrl,
                                                                   static_cast<std::uint8_t>(writes)}));
}

// A console line that never ends (a firmware printing progress dots, or garbage at the wrong
// rate) is kept up to a length; every byte still reaches the byte record and its listeners.
TEST(LongRun, AnEndlessConsoleLineIsCutAtItsLongestLength) {
  test::UsartBench b;
  Terminal term{b.sched, b.pa2, b.pa3};
  std::size_t streamed = 0;
  term.on_byte([&](std::uint8_t, Time) { ++streamed; });
  b.enable();
  const std::string endless(Terminal::kLongestLine + 300, '.');
  b.send_polled(endless);
  EXPECT_EQ(term.partial_line(), endless.substr(0, Terminal::kLongestLine));
  b.send_polled(std::string("\n"));
  ASSERT_EQ(term.lines().size(), 1u);
  EXPECT_EQ(term.lines()[0].text, endless.substr(0, Terminal::kLongestLine) + "\n");
  EXPECT_EQ(term.bytes().size(), endless.size() + 1);
  EXPECT_EQ(streamed, endless.size() + 1);
}

// Counts its boots in RAM (kept across a warm reset), opens the FP unit as start-up code
// does, and asks for a system reset.
constexpr const char* kResetLoop = R"(
reset:
  ldr r2, =0x20000000
  ldr r3, [r2]
  adds r3, #1
  str r3, [r2]
  ldr r0, =0xE000ED88
  ldr r1, =0x00F00000
  str r1, [r0]                @ CPACR: CP10 and CP11 full access
  dsb
  isb
  ldr r0, =0xE000ED0C
  ldr r1, =0x05FA0004
  str r1, [r0]                @ AIRCR: SYSRESETREQ
  dsb
spin:
  b spin
)";

// The process's resident memory: the engine's translations live outside the C++ heap.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(ResetLoop, RunsFromItsTranslationsWithoutDroppingThem) {
  Machine m(kResetLoop);
  const auto run_to = [&m](Time end) {
    RunResult r = m.run_until(end);
    for (; r.reason == StopReason::ResetRequest; r = m.run_until(end)) m.cpu.reset();
    ASSERT_EQ(r.reason, StopReason::TimeReached) << to_string(r.reason);
  };
  run_to(ms(5));
  [[maybe_unused]] const std::size_t resident = resident_bytes();  // not compared under ASan
  run_to(ms(100));
  const std::uint32_t boots = m.word(0x20000000);
  EXPECT_GT(boots, 50'000u);
  // Each reset closes the FP unit and each boot opens it: neither may throw away the code the
  // engine translated, or the loop retranslates itself at every boot. The engine reclaims
  // translation space only when its buffer is full, so that shows as memory growing by about
  // 1 KB a boot.
  EXPECT_LE(m.cpu.stats().code_invalidations, 2u) << boots << " boots";
#if defined(__SANITIZE_ADDRESS__)
  std::cout << "resident memory not compared: AddressSanitizer's quarantine keeps freed memory\n";
#else
  EXPECT_LT(resident_bytes(), resident + 16 * 1024 * 1024) << boots << " boots";
#endif
}

// A system reset given to the core is carried out inside the run: one run goes on across
// the boots, with the timeline of the loop that stops at each request and resets by hand
// (as the board's run does), and a stop due at a boot ends both at the same instant and
// place. A request at the run's end still stops it, for the caller to reset.
TEST(ResetLoop, ResetInsideTheRunKeepsTheTimelineOfOneRunPerBoot) {
  struct Case {
    const char* name;
    std::uint32_t stop_at_boot;  // 0: none
    bool once_reset;             // the stop is due only once the reset closed the FP unit
  };
  for (const Case c : {Case{"to the end", 0, false}, Case{"a stop at boot 700", 700, false},
                       Case{"a stop at boot 1", 1, false}, Case{"a stop the reset makes due", 700, true}}) {
    SCOPED_TRACE(c.name);
    Machine by_hand(kResetLoop), inside(kResetLoop);
    inside.cpu.set_system_reset([&inside] { inside.cpu.reset(); });
    const auto stop_for = [&c](Machine& m) {
      return [&m, &c] {
        return c.stop_at_boot && m.word(0x20000000) >= c.stop_at_boot && !(c.once_reset && m.cpu.scs().fpu_open());
      };
    };
    const auto run = [&stop_for](Machine& m, int& runs) {
      RunResult r = m.cpu.run(ms(2), stop_for(m));
      for (runs = 1; r.reason == StopReason::ResetRequest; ++runs) {
        m.cpu.reset();
        r = m.cpu.run(ms(2), stop_for(m));
      }
      return r;
    };
    int runs_by_hand = 0, runs_inside = 0;  // one per boot by hand
    const RunResult a = run(by_hand, runs_by_hand);
    const RunResult b = run(inside, runs_inside);
    EXPECT_LE(runs_inside, 2);

    EXPECT_EQ(b.reason, c.stop_at_boot ? StopReason::Predicate : StopReason::TimeReached);
    EXPECT_EQ(a.reason, b.reason);
    EXPECT_EQ(a.time, b.time);
    EXPECT_EQ(a.pc, b.pc);
    EXPECT_EQ(by_hand.word(0x20000000), inside.word(0x20000000)) << "boots";
    EXPECT_GT(inside.word(0x20000000), c.stop_at_boot ? 0u : 1'000u) << "boots";
    EXPECT_EQ(by_hand.cpu.stats().instructions, inside.cpu.stats().instructions);
    EXPECT_EQ(by_hand.cpu.stats().cycles, inside.cpu.stats().cycles);
  }
}

// Code with an FP instruction that ran while the unit was open must still fault once the unit
// is closed again, although its translation was made without the watch: at the FP instruction,
// with the instructions before it in its block executed.
TEST(ResetLoop, FpCodeTranslatedWhileOpenFaultsOnceClosed) {
  Machine m(R"(
reset:
  ldr r0, =0xE000ED88
  ldr r1, =0x00F00000
  str r1, [r0]                @ CPACR open
  dsb
  isb
  bl fp_code
  ldr r0, =0xE000ED88
  movs r1, #0
  str r1, [r0]                @ CPACR closed
  dsb
  isb
  bl fp_code
spin:
  b spin
fp_code:
  adds r2, #1
fp_instruction:
  vmov s0, r1
  bx lr
hardfault_handler:
  b hardfault_handler
)");
  m.run_until(us(50));
  EXPECT_EQ(m.cpu.active_exception(), exc::kHardFault);
  EXPECT_EQ(m.cpu.scs().cfsr(), scb::CFSR_NOCP);
  EXPECT_EQ(m.word(m.cpu.reg(Reg::MSP) + 0x18), m.at("fp_instruction")) << "the stacked return address";
  EXPECT_EQ(m.word(m.cpu.reg(Reg::MSP) + 8), 2u) << "r2: the add before it ran in both calls";
}

}  // namespace
}  // namespace vsim
