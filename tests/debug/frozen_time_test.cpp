// A debugged run leaves no trace on the board's timeline: stopping at breakpoints (at a
// function entry and inside a block), single-stepping through the I2C driver's polling of
// its status registers, watchpoints, debugger reads of the registers whose reads have side
// effects, and wall-clock pauses give the same console bytes, wire events, exception entries
// and instruction count at the same virtual times as a run that never stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "board/harness.hpp"
#include "board/trace.hpp"

namespace {

using vsim::Harness;
using vsim::StopReason;

constexpr vsim::Time kEnd = vsim::ms(160);
constexpr std::uint32_t kI2c1 = 0x40005400, kUsart2 = 0x40004400;

std::string elf() { return std::string(VORNAK_FIRMWARE_DIR) + "/vornak.elf"; }

struct Record {
  std::string trace;
  std::string console;
  std::uint64_t instructions;
  vsim::Time end;
};

Record record(Harness& h) {
  std::ostringstream trace;
  vsim::write_trace(trace, h.board(), h.image());
  std::ostringstream console;
  for (const auto& b : h.board().terminal().bytes()) console << b.time << ':' << int(b.value) << '\n';
  return {trace.str(), console.str(), h.board().cpu().stats().instructions, h.now()};
}

// The first line where two texts part, with its neighbour, or empty when they are equal.
std::string first_difference(const std::string& a, const std::string& b) {
  std::istringstream sa(a), sb(b);
  std::string la, lb, prev;
  for (unsigned n = 1;; ++n) {
    const bool ga = static_cast<bool>(std::getline(sa, la)), gb = static_cast<bool>(std::getline(sb, lb));
    if (!ga && !gb) return {};
    if (!ga || !gb || la != lb)
      return "line " + std::to_string(n) + " after \"" + prev + "\":\n  undebugged: " +
             (ga ? la : "(end)") + "\n  debugged:   " + (gb ? lb : "(end)");
    prev = la;
  }
}

void expect_same(const Record& a, const Record& b) {
  EXPECT_EQ(first_difference(a.console, b.console), "");
  EXPECT_EQ(first_difference(a.trace, b.trace), "");
  EXPECT_EQ(a.instructions, b.instructions);
  EXPECT_EQ(a.end, b.end);
}

Record undebugged() {
  Harness h(elf());
  EXPECT_EQ(h.board().run(kEnd).reason, StopReason::TimeReached);
  return record(h);
}

// Reads by the debugger of every register whose firmware read has an effect.
void inspect_side_effect_registers(Harness& h) {
  std::uint8_t b[0x1C];
  ASSERT_TRUE(h.inspect(kI2c1, b));
  ASSERT_TRUE(h.inspect(kUsart2, std::span(b, 8)));
  ASSERT_TRUE(h.inspect(0xE000E010, std::span(b, 4)));  // SysTick CSR (COUNTFLAG)
}

TEST(FrozenTime, BreakpointsStepsAndPausesLeaveTheTimelineAsIs) {
  const Record reference = undebugged();
  ASSERT_NE(reference.console.find('\n'), std::string::npos);

  Harness h(elf());
  vsim::Cpu& cpu = h.board().cpu();
  const std::uint32_t entry = h.address_of("monitor_acc");
  const std::uint32_t in_block = h.address_of("my_wait") + 8;
  cpu.add_breakpoint(entry);
  unsigned entries = 0, steps = 0, inside = 0, watches = 0;
  for (;;) {
    const vsim::RunResult r = h.board().run(kEnd);
    if (r.reason == StopReason::TimeReached) break;
    if (r.reason == StopReason::Watchpoint) {
      ++watches;
      cpu.clear_watchpoints();
      inspect_side_effect_registers(h);
      continue;
    }
    ASSERT_EQ(r.reason, StopReason::Breakpoint) << vsim::describe_stop(r, h.image());
    inspect_side_effect_registers(h);
    if ((r.pc & ~1u) == in_block) {
      ++inside;
      cpu.remove_breakpoint(in_block);
      continue;
    }
    ++entries;
    // Into acc_reg_read and the driver's register polling, stopping mid-block throughout.
    for (int i = 0; i < 60; ++i, ++steps) {
      const vsim::RunResult s = h.step();
      ASSERT_EQ(s.reason, StopReason::Step) << vsim::describe_stop(s, h.image());
      if (i % 7 == 0) inspect_side_effect_registers(h);
    }
    if (entries == 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      // Step on until the tick interrupts the stepping: the exception must be taken exactly
      // where the undebugged run takes it, though every instruction was a stop.
      const std::size_t before = h.board().exception_entries().size();
      for (int i = 0; i < 200000 && h.board().exception_entries().size() == before; ++i, ++steps)
        ASSERT_EQ(h.step().reason, StopReason::Step);
      ASSERT_GT(h.board().exception_entries().size(), before);
    }
    if (entries == 1) cpu.add_watchpoint(h.address_of("acc_x"), 2, vsim::WatchKind::Write);
    if (entries == 3) cpu.add_breakpoint(in_block);
    if (entries == 4) {
      // Where a firmware read of SR1 then SR2 would clear ADDR and start the next byte.
      const auto addr_set = [&] {
        std::uint8_t sr1[2];
        return h.inspect(kI2c1 + 0x14, sr1) && (sr1[0] & 0x02);
      };
      ASSERT_TRUE(h.run_until(addr_set, vsim::ms(5)).met);
      for (int i = 0; i < 3; ++i) inspect_side_effect_registers(h);
      EXPECT_TRUE(addr_set());
    }
  }
  EXPECT_GE(entries, 4u);
  EXPECT_EQ(inside, 1u);
  EXPECT_EQ(watches, 1u);
  EXPECT_GE(steps, 180u);
  expect_same(reference, record(h));
}

}  // namespace
