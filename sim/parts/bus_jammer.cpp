#include "bus_jammer.hpp"

namespace vsim {

void BusJammer::hold_low(Time from, Time until) {
  sched_.at(from, [this] { set(true); });
  if (until != kNever) sched_.at(until, [this] { set(false); });
}

void BusJammer::set(bool low) {
  holding_ = low;
  line_.drive(driver_, low ? Drive::Low : Drive::Release, sched_.now());
}

}  // namespace vsim
