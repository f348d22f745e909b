// The interactive run loop on the real image: pacing holds virtual time at or below the wall
// clock and sleeps rather than spins, a halted board does not advance, and neither pacing nor
// a halt changes what the board does at which virtual time.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <vector>

#include "board/harness.hpp"
#include "board/firmware_board.hpp"
#include "session/session.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vsim::ms;
using vsim::seconds;
using vsim::Time;

double seconds_of(Time t) { return static_cast<double>(t) / static_cast<double>(vsim::kPicosPerSecond); }

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The identity check fails without a sensor, and the firmware then waits a second between
// error lines: an almost idle board, which a free run races through far faster than real time.
vsim::Scenario idle_board() {
  vsim::Scenario s;
  s.faults.push_back(vsim::Fault{vsim::Fault::Kind::Absent, {}, {}, 0, 0, "absent"});
  return s;
}

// Calls `on_serve` each time the loop serves its faces.
struct Probe : vsim::session::Face {
  std::function<void()> on_serve;
  std::optional<std::chrono::milliseconds> prepare(std::vector<pollfd>&) override { return std::nullopt; }
  void serve(std::span<const pollfd>) override {
    if (on_serve) on_serve();
  }
};

std::vector<vsim::TerminalByte> console_of_free_run(const vsim::Scenario& scenario, Time until) {
  vsim::Harness h(board_test::firmware_image(), scenario);
  vsim::session::Session s(h, {.speed = 0, .end = until, .keep_history = true});
  s.run();
  return h.board().terminal().bytes();
}

void expect_same_console(const std::vector<vsim::TerminalByte>& got, const std::vector<vsim::TerminalByte>& want) {
  ASSERT_EQ(got.size(), want.size());
  ASSERT_FALSE(want.empty());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].value, want[i].value) << "byte " << i;
    EXPECT_EQ(got[i].time, want[i].time) << "byte " << i;
  }
}

TEST(SessionPacing, AtOneVirtualTimeNeverRunsAheadOfTheWallClockAndTheLoopSleeps) {
  vsim::Harness h(board_test::firmware_image(), idle_board());
  vsim::session::Session session(h, {.speed = 1.0, .end = seconds(2)});
  Probe probe;
  session.add(probe);

  const auto wall_start = Clock::now();
  const double cpu_start = cpu_seconds();
  std::size_t checks = 0;
  auto check = [&] {
    const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
    EXPECT_LE(seconds_of(h.now()), wall) << "virtual time ahead of the wall clock";
    ++checks;
  };
  probe.on_serve = check;
  session.on_stretch([&](const vsim::RunResult&) { check(); });
  session.run();
  const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();

  // The core stops at the end of a block of instructions, so at most a block past the end.
  EXPECT_GE(h.now(), seconds(2));
  EXPECT_LT(h.now(), seconds(2) + vsim::us(10));
  EXPECT_GE(wall, 2.0);
  EXPECT_GT(checks, 100u);  // the loop went round every stretch, not once at the end
  // The firmware idles in a delay loop nearly all the time; a loop that spun while waiting
  // for the wall clock would use about as much CPU time as wall time.
  EXPECT_LT(cpu_seconds() - cpu_start, 0.5 * wall);
}

TEST(SessionPacing, APacedOrHaltedRunGivesTheSameBytesAtTheSameVirtualTimes) {
  const Time until = ms(2500);
  const auto free_console = console_of_free_run(idle_board(), until);

  vsim::Harness h(board_test::firmware_image(), idle_board());
  vsim::session::Session session(h, {.speed = 10.0, .end = until, .keep_history = true});
  Probe probe;
  session.add(probe);
  // Halt once the board passes 1 s, stay halted for 150 ms of wall time, then resume.
  std::optional<Clock::time_point> halted_at;
  Time halted_virtual = 0;
  bool resumed = false;
  probe.on_serve = [&] {
    if (!halted_at && h.now() >= seconds(1)) {
      session.halt();
      halted_at = Clock::now();
      halted_virtual = h.now();
    } else if (halted_at && !resumed) {
      EXPECT_EQ(h.now(), halted_virtual) << "virtual time moved while halted";
      if (Clock::now() - *halted_at >= std::chrono::milliseconds(150)) {
        session.resume();
        resumed = true;
      }
    }
  };
  session.run();

  ASSERT_TRUE(resumed);
  expect_same_console(h.board().terminal().bytes(), free_console);
}

TEST(SessionStops, AStopRequestEndsTheRunAndAHaltedBoardWaitsForIt) {
  vsim::Harness h(board_test::firmware_image(), idle_board());
  std::atomic<bool> stop{false};
  vsim::session::Session session(h, {.speed = 0, .end = vsim::kNever, .stop = &stop});
  session.halt();
  Probe probe;
  int serves = 0;
  probe.on_serve = [&] {
    if (++serves == 3) stop = true;
  };
  session.add(probe);
  session.run();
  EXPECT_EQ(serves, 3);
  EXPECT_EQ(h.now(), 0u);  // held at reset throughout
}

}  // namespace
