// A board net's electrical behaviour: its rise through the pull-up and line capacitance.
#include "core/net.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/scheduler.hpp"

namespace vsim {
namespace {

// With the board's pull-up and line capacitance a release reads high only once the line has
// charged to the input threshold; a low before that cancels the rise, a driven high is at once.
TEST(NetRise, ReleasedLineReadsHighAtTheThresholdOfItsRcCharge) {
  Scheduler sched;
  Net line{"PB8"};
  line.set_pull_up_rc(sched, 4700, 100);
  EXPECT_EQ(line.rc(), ns(470));
  EXPECT_EQ(line.rise_time(), 398'230);        // 0.8473 RC, 30 % to 70 %
  EXPECT_EQ(line.threshold_delay(), 565'867);  // 1.204 RC, to 0.7 VDD
  std::vector<std::pair<Time, bool>> seen;
  line.on_change([&](bool level, Time t) { seen.emplace_back(t, level); });
  const int a = line.add_driver();
  const int b = line.add_driver();

  line.drive(a, Drive::Low, us(1));
  line.drive(a, Drive::Release, us(2));
  sched.advance_to(us(2) + ns(400));
  line.drive(b, Drive::Low, us(2) + ns(400));  // pulled low again mid-rise: no high seen
  line.drive(b, Drive::Release, us(3));
  sched.advance_to(us(5));
  line.drive(a, Drive::Low, us(5));
  line.drive(a, Drive::High, us(6));  // a push-pull high charges the line at once
  const std::vector<std::pair<Time, bool>> expected = {
      {us(1), false}, {us(3) + 565'867, true}, {us(5), false}, {us(6), true}};
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace vsim
