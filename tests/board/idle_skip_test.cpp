// Skipping ahead over idle polling loops is only allowed because it is invisible: the image
// must produce the same bytes, wire events, pin edges and exception entries at the same
// virtual times, and end in the same machine state, whether the loops run or are skipped.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "board/fault_spec.hpp"
#include "board/harness.hpp"
#include "board/trace.hpp"
#include "firmware_board.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace vsim;

struct Observed {
  std::string trace;  // every timeline of the board, merged, with virtual times
  CpuStats stats;
  std::uint32_t pc, sp, tick;
};

Observed run(Scenario scenario, bool idle_skip, Time duration) {
  scenario.idle_skip = idle_skip;
  Harness h(board_test::firmware_image(), scenario);
  const RunOutcome o = h.run_for(duration);
  EXPECT_TRUE(o.met) << o.describe(h.image());
  EXPECT_TRUE(h.board().violations().empty());
  std::ostringstream trace;
  write_trace(trace, h.board(), h.image());
  return {trace.str(), h.board().cpu().stats(), h.reg(Reg::PC), h.reg(Reg::SP), h.read_symbol<std::uint32_t>("uwTick")};
}

struct SkipCase {
  const char* name;
  Scenario scenario;
  Time duration;
  bool busy_wait;  // the sampling loop's counted wait runs (and is computed)
};

class IdleSkipOnTheImage : public ::testing::TestWithParam<SkipCase> {};

TEST_P(IdleSkipOnTheImage, ChangesNoByteNoTimeAndNoState) {
  const SkipCase& c = GetParam();
  const Observed skipped = run(c.scenario, true, c.duration);
  const Observed executed = run(c.scenario, false, c.duration);

  ASSERT_GT(skipped.stats.idle_skipped_cycles, 0u) << "nothing was skipped: the case proves nothing";
  ASSERT_NE(skipped.trace.find("USART2   sent"), std::string::npos) << "no console byte to compare";
  EXPECT_EQ(executed.stats.idle_skipped_cycles, 0u);
  EXPECT_EQ(executed.stats.computed_cycles, 0u);
  EXPECT_EQ(executed.stats.computed_exceptions, 0u);
  // SysTick's entry, HAL_IncTick and the return are computed wherever the tick comes.
  EXPECT_GT(skipped.stats.computed_exceptions, skipped.stats.exceptions_taken / 2);
  if (c.busy_wait) {
    EXPECT_GT(skipped.stats.computed_cycles, 0u);
  }
  EXPECT_EQ(skipped.trace, executed.trace);
  EXPECT_EQ(skipped.stats.cycles, executed.stats.cycles);
  EXPECT_EQ(skipped.stats.time, executed.stats.time);
  EXPECT_EQ(skipped.stats.exceptions_taken, executed.stats.exceptions_taken);
  EXPECT_EQ(skipped.pc, executed.pc);
  EXPECT_EQ(skipped.sp, executed.sp);
  EXPECT_EQ(skipped.tick, executed.tick);
}

Scenario with_identity(std::uint8_t id) {
  Scenario s;
  s.identity = id;
  return s;
}

Scenario with_fault(const char* fault) {
  Scenario s;
  s.faults.push_back(parse_fault_spec(fault));
  return s;
}

// A terminal at another baud rate samples the firmware's frames elsewhere (and reads framing
// errors): its events no longer fall just before each frame's end, where the TXE wait looks.
Scenario with_terminal_baud(std::uint32_t baud) {
  Scenario s;
  s.terminal_baud = baud;
  return s;
}

// Bytes typed at the terminal while the firmware streams: their bits reach USART2 RX while the
// core polls TXE, and the receiver must land them (RXNE, then ORE, unread) at the same times.
TEST(IdleSkipOnTheImageWhileTyping, ChangesNoByteNoTimeAndNoState) {
  struct Typed {
    std::string trace;
    CpuStats stats;
    std::uint32_t sr, dr;
  };
  auto typed = [](bool idle_skip) {
    Scenario scenario;
    scenario.idle_skip = idle_skip;
    Harness h(board_test::firmware_image(), scenario);
    EXPECT_TRUE(h.run_for(ms(20)).met);
    for (const char c : std::string("typed at the console\r")) h.board().terminal().send(static_cast<std::uint8_t>(c));
    EXPECT_TRUE(h.run_for(ms(25)).met);
    std::ostringstream trace;
    write_trace(trace, h.board(), h.image());
    return Typed{trace.str(), h.board().cpu().stats(), h.board().usart2().peek(usart::SR, 4),
                 h.board().usart2().peek(usart::DR, 4)};
  };
  const Typed skipped = typed(true);
  const Typed executed = typed(false);
  ASSERT_GT(skipped.stats.idle_skipped_cycles, 0u);
  EXPECT_EQ(skipped.trace, executed.trace);
  EXPECT_EQ(skipped.stats.cycles, executed.stats.cycles);
  EXPECT_EQ(skipped.stats.exceptions_taken, executed.stats.exceptions_taken);
  EXPECT_EQ(skipped.sr, executed.sr);
  EXPECT_EQ(skipped.dr, executed.dr);
  EXPECT_NE(executed.sr & usart::SR_RXNE, 0u) << "the bytes must have reached the receiver";
}

// Readings that change every 3 ms, so consecutive passes print different lines. The file is
// written while the test cases are listed, in every process ctest starts.
Scenario with_csv_samples() {
  const std::string path = scratch::path("idle_skip_samples.csv");
  std::ofstream csv(path);
  csv << "time_ms,x,y,z\n";
  for (int t = 0; t <= 90; t += 3) csv << t << ',' << t * 37 - 1500 << ',' << -t * 11 << ',' << 16384 - t << '\n';
  Scenario s;
  s.samples.kind = SampleSource::Kind::Csv;
  s.samples.csv_path = path;
  return s;
}

// The sampling loop polls the I2C and USART flags; the identity-error loop sits in HAL_Delay;
// a stretched read stalls a transaction midway (the driver polls its flags against the tick
// while SCL is held low); a busy bus keeps the driver in its BUSY wait until the time-out; a
// bystander pulling SDA low in the middle of a read byte joins a bus whose edges were folded.
INSTANTIATE_TEST_SUITE_P(Loops, IdleSkipOnTheImage,
                         ::testing::Values(SkipCase{"Sampling", Scenario{}, ms(60), true},
                                           SkipCase{"IdentityError", with_identity(0x21), ms(2100), false},
                                           SkipCase{"StretchedRead", with_fault("stretch=3ms@4"), ms(80), true},
                                           SkipCase{"BusBusy", with_fault("bus-busy@30ms"), ms(120), true},
                                           SkipCase{"JamInsideAByte", with_fault("bus-busy@12070us"), ms(40), false},
                                           SkipCase{"CsvSamples", with_csv_samples(), ms(80), true},
                                           SkipCase{"TerminalAt9600", with_terminal_baud(9600), ms(40), true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
