// A bystander on a bus line: pulls the net low from a given time (for ever, or until a given
// time) through its own driver. On SDA with SCL high the pull is a start condition and the
// release a stop, so the bus reads busy from the pull on; the master's start waits for ever.
#pragma once

#include "core/net.hpp"
#include "core/scheduler.hpp"
#include "core/time.hpp"

namespace vsim {

class BusJammer {
 public:
  BusJammer(Scheduler& sched, Net& line) : sched_(sched), line_(line), driver_(line.add_driver("a bystander", true)) {}
  BusJammer(const BusJammer&) = delete;
  BusJammer& operator=(const BusJammer&) = delete;

  // Holds the line low from `from` until `until` (kNever: for ever); replaces an earlier hold.
  void hold_low(Time from, Time until = kNever);
  bool holding() const noexcept { return holding_; }

 private:
  void set(bool low);

  Scheduler& sched_;
  Net& line_;
  int driver_;
  bool holding_ = false;
  Event pull_{[this](Time) { set(true); }};
  Event release_{[this](Time) { set(false); }};
};

}  // namespace vsim
