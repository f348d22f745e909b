// A slice ends at every waking event (a flag that rises, a frame that leaves, the tick). Where
// the event leaves the core nothing to do, the next slice starts at that block boundary inside
// the same engine run instead of after an engine stop. A breakpoint anywhere keeps every slice
// end a real stop, so with one at an address the image never executes, the run must be the
// same: the same bytes, edges and exception entries at the same times, and the same end state.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "board/fault_spec.hpp"
#include "board/harness.hpp"
#include "board/trace.hpp"
#include "firmware_board.hpp"

namespace {

using namespace vsim;

struct Observed {
  std::string trace;
  CpuStats stats;
  std::uint32_t pc, sp, lr;
};

Observed run(const Scenario& scenario, bool stop_at_every_slice_end, Time duration) {
  Harness h(board_test::firmware_image(), scenario);
  if (stop_at_every_slice_end) h.board().cpu().add_breakpoint(h.address_of("HardFault_Handler") & ~1u);
  const RunOutcome o = h.run_for(duration);
  EXPECT_TRUE(o.met) << o.describe(h.image());
  std::ostringstream trace;
  write_trace(trace, h.board(), h.image());
  return {trace.str(), h.board().cpu().stats(), h.reg(Reg::PC), h.reg(Reg::SP), h.reg(Reg::LR)};
}

struct SliceCase {
  const char* name;
  bool idle_skip;
  std::uint8_t identity;
  const char* fault;  // nullptr: none
  Time duration;
};

class SliceEndInsideTheRun : public ::testing::TestWithParam<SliceCase> {};

TEST_P(SliceEndInsideTheRun, IsTheRunThatStopsAtEverySliceEnd) {
  const SliceCase& c = GetParam();
  Scenario scenario;
  scenario.idle_skip = c.idle_skip;
  scenario.identity = c.identity;
  if (c.fault) scenario.faults.push_back(parse_fault_spec(c.fault));
  const Observed inside = run(scenario, false, c.duration);
  const Observed stopped = run(scenario, true, c.duration);

  ASSERT_NE(inside.trace.find("USART2   sent"), std::string::npos) << "no console byte to compare";
  ASSERT_GT(inside.stats.exceptions_taken, 10u) << "no tick taken: the case proves nothing";
  EXPECT_EQ(inside.trace, stopped.trace);
  EXPECT_EQ(inside.stats.cycles, stopped.stats.cycles);
  EXPECT_EQ(inside.stats.instructions, stopped.stats.instructions);
  EXPECT_EQ(inside.stats.time, stopped.stats.time);
  EXPECT_EQ(inside.stats.exceptions_taken, stopped.stats.exceptions_taken);
  EXPECT_EQ(inside.pc, stopped.pc);
  EXPECT_EQ(inside.sp, stopped.sp);
  EXPECT_EQ(inside.lr, stopped.lr);
}

// The sampling loop with every wait executed and with the waits skipped, the identity-error
// loop (HAL_Delay against the tick), and a transaction stalled by a stretched SCL.
INSTANTIATE_TEST_SUITE_P(Loops, SliceEndInsideTheRun,
                         ::testing::Values(SliceCase{"SamplingExecuted", false, 0x22, nullptr, ms(40)},
                                           SliceCase{"SamplingSkipped", true, 0x22, nullptr, ms(60)},
                                           SliceCase{"IdentityError", true, 0x21, nullptr, ms(1150)},
                                           SliceCase{"StretchedRead", false, 0x22, "stretch=3ms@4", ms(40)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
