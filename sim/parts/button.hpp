// The user button B1 on the PC13 net. The board pulls the net up; pressing the button ties it
// to ground. Presses are scheduled on the board's clock as waking events, so a CPU idling in
// WFI sees them.
#pragma once

#include <cstddef>
#include <vector>

#include "core/net.hpp"
#include "core/scheduler.hpp"
#include "core/time.hpp"

namespace vsim {

class Button {
 public:
  Button(Net& net, Scheduler& sched);
  Button(const Button&) = delete;
  Button& operator=(const Button&) = delete;

  // Held down from `t` (clamped to now) for `duration`.
  void press_at(Time t, Time duration);
  // Held down from now until release() (a live control channel's press without a hold time);
  // release() lets go of such a press and does nothing without one.
  void press();
  void release();
  bool pressed() const noexcept { return held_ > 0; }
  std::size_t presses() const noexcept { return presses_; }

 private:
  struct Change {
    Time at;
    bool down;
  };
  void add_change(Time at, bool down);
  void apply_due();

  Net& net_;
  Scheduler& sched_;
  int driver_;
  unsigned held_ = 0;  // overlapping presses keep it down until the last one ends
  std::size_t presses_ = 0;
  std::vector<Change> changes_;  // pending, in time order
  bool held_open_ = false;       // a press() awaits its release()
  Event next_change_{[this](Time) { apply_due(); }};
};

}  // namespace vsim
