#include "parts/button.hpp"

namespace vsim {

Button::Button(Net& net, Scheduler& sched) : net_(net), sched_(sched), driver_(net.add_driver()) {}

void Button::press_at(Time t, Time duration) {
  const Time down = t < sched_.now() ? sched_.now() : t;
  sched_.at(down, [this] {
    ++presses_;
    if (held_++ == 0) net_.drive(driver_, Drive::Low, sched_.now());
  });
  sched_.at(down + duration, [this] {
    if (--held_ == 0) net_.drive(driver_, Drive::Release, sched_.now());
  });
}

}  // namespace vsim
