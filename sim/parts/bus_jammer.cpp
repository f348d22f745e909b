/*
 * Schedules events that drive or release the line; without an end time, a pending release is
 * cancelled.
 */
#include "bus_jammer.hpp"

namespace vsim {

void BusJammer::hold_low(Time from, Time until) {
  sched_.at(pull_, from);
  if (until != kNever)
    sched_.at(release_, until);
  else
    sched_.cancel(release_);
}

void BusJammer::set(bool low) {
  holding_ = low;
  line_.drive(driver_, low ? Drive::Low : Drive::Release, sched_.now());
}

}  // namespace vsim
