// A run of hours goes through the session's loop. The histories the board records as the
// firmware runs (wire events, frames, console bytes and lines, exceptions, button edges) grow
// with virtual time; the loop hands each stretch's records to its listeners (the console, the
// trace) and then forgets them, so a run holds what one stretch made, however long it goes.
// The trace and waveform writers, fed as the command line feeds them, hold a bounded part too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <numeric>
#include <vector>

#include "board/firmware_board.hpp"
#include "board/trace.hpp"
#include "core/vcd_writer.hpp"
#include "scratch_dir.hpp"
#include "session/session.hpp"

namespace {

using board_test::ms;
using board_test::seconds;
using vsim::Board;
using vsim::Time;

struct Timeline {
  const char* name;
  std::size_t (*size)(const Board&);
  // Records the run must make in all, and the most a 10 ms stretch can hold: a history that is
  // never forgotten ends up holding them all, far above `per_stretch`.
  std::size_t at_least;
  std::size_t per_stretch;
  bool traced;  // written to the trace (console bytes are, as frames and lines)
};

// A 400 kHz bus clocks a byte in 22.5 us (about 445 in 10 ms, with their starts and stops); a
// 115200 baud 8N1 line carries about 116 frames in 10 ms; the firmware takes SysTick every
// millisecond and nothing else; the button below changes at most three times in 10 ms.
const Timeline kTimelines[] = {
    {"I2C wire events", [](const Board& b) { return b.i2c_bus().events().size(); }, 10'000, 600, true},
    {"USART2 frames", [](const Board& b) { return b.usart2().transmitted().size(); }, 6'000, 120, true},
    {"terminal bytes", [](const Board& b) { return b.terminal().bytes().size(); }, 6'000, 120, false},
    {"terminal lines", [](const Board& b) { return b.terminal().lines().size(); }, 300, 120, true},
    {"exception entries", [](const Board& b) { return b.exception_entries().size(); }, 1'500, 40, true},
    {"button edges", [](const Board& b) { return b.button_edges().size(); }, 300, 10, true},
};

// What a run did to one timeline: the records its stretches made and the most held at the end
// of one. `made` counts each stretch's records once only while they are forgotten; otherwise
// `most` is the whole run's.
struct Growth {
  std::size_t made = 0;
  std::size_t most = 0;
  void saw(std::size_t size) {
    made += size;
    most = std::max(most, size);
  }
};

TEST(LongRun, TheBoardsHistoriesHoldOneStretchAndTheWaveformItsBuffer) {
  vsim::Scenario scenario;
  for (Time t = ms(20); t < seconds(2); t += ms(10)) scenario.button_presses.push_back({t, ms(5)});
  vsim::Harness h(board_test::firmware_image(), scenario);
  Board& board = h.board();
  const std::string vcd_path = scratch::path("long-run.vcd");
  vsim::VcdWriter vcd(vcd_path);
  vcd.add(board.net("PB8"), "SCL");
  vcd.add(board.net("PB9"), "SDA");
  vcd.add(board.net("PA2"), "USART2_TX");
  vcd.add(board.net("PA5"), "LD2");
  vcd.add(board.net("PC13"), "B1");

  vsim::session::Session session(h, {.speed = 0, .end = seconds(2)});
  std::vector<Growth> growth(std::size(kTimelines));
  std::size_t most_buffered = 0;
  // The waveform is never flushed here: its own threshold must bound what it gathers.
  session.on_stretch([&](const vsim::RunResult&) {
    for (std::size_t i = 0; i < growth.size(); ++i) growth[i].saw(kTimelines[i].size(board));
    most_buffered = std::max(most_buffered, vcd.buffered());
  });
  session.run();
  vcd.close(board.now());

  for (std::size_t i = 0; i < growth.size(); ++i) {
    const Timeline& t = kTimelines[i];
    SCOPED_TRACE(t.name);
    EXPECT_GE(growth[i].made, t.at_least) << "the run made too few records to show growth";
    EXPECT_LE(growth[i].most, t.per_stretch);
    EXPECT_EQ(t.size(board), 0u) << "left after the last stretch";
  }
  EXPECT_LT(most_buffered, vsim::VcdWriter::kFlushThreshold);
  EXPECT_GT(std::filesystem::file_size(vcd_path), 3 * vsim::VcdWriter::kFlushThreshold)
      << "the waveform was too short to show growth";
}

// The command line drains the trace after every stretch: it holds the events of the last
// TraceWriter::kHold only, which arrived within the last kHold / stretch + 1 stretches. A
// terminal at twice the firmware's baud rate sees framing errors in most frames, which the
// trace reports too.
TEST(LongRun, TheTraceHoldsItsLastWindowAndFramingErrorsOneStretch) {
  vsim::Scenario scenario;
  scenario.terminal_baud = 230400;
  vsim::Harness h(board_test::firmware_image(), scenario);
  Board& board = h.board();
  vsim::TraceWriter trace(scratch::path("long-run.trace"), h.image());

  const vsim::session::Config config{.speed = 0, .end = seconds(1)};
  vsim::session::Session session(h, config);
  const std::size_t window = static_cast<std::size_t>(vsim::TraceWriter::kHold / config.stretch) + 1;
  std::deque<std::size_t> recent;  // what each of the last `window` stretches gave the trace
  std::size_t led_toggles = 0;
  std::size_t most_held = 0;
  std::size_t collected = 0;  // records the trace took in all
  Growth framing;
  session.on_stretch([&](const vsim::RunResult&) {
    framing.saw(board.terminal().framing_errors().size());
    std::size_t records = board.terminal().framing_errors().size() + board.led().toggle_count() - led_toggles;
    led_toggles = board.led().toggle_count();
    for (const Timeline& t : kTimelines)
      if (t.traced) records += t.size(board);
    recent.push_back(records);
    if (recent.size() > window) recent.pop_front();
    collected += records;

    trace.drain(board);
    const std::size_t in_window = std::accumulate(recent.begin(), recent.end(), std::size_t{0});
    ASSERT_LE(trace.held(), in_window) << "at " << board_test::to_ms(board.now()) << " ms";
    most_held = std::max(most_held, trace.held());
  });
  session.run();
  trace.close(board);

  EXPECT_GT(collected, 5 * most_held) << "the run made too few records to show growth";
  EXPECT_GE(framing.made, 1'000u);
  EXPECT_LE(framing.most, 240u) << "a 230400 baud terminal reads about 230 frames in 10 ms";
  EXPECT_EQ(trace.held(), 0u) << "close writes what was held";
}

}  // namespace
