/*
 * Turns presses into a time-ordered list of down and up changes, with one event armed for the
 * earliest. When it fires, apply_due works through everything due, drives or releases the net and
 * arms the event for the next change.
 */
#include "parts/button.hpp"

#include <algorithm>

namespace vsim {

Button::Button(Net& net, Scheduler& sched) : net_(net), sched_(sched), driver_(net.add_driver("B1")) {}

void Button::press_at(Time t, Time duration) {
  const Time down = t < sched_.now() ? sched_.now() : t;
  add_change(down, true);
  add_change(down + duration, false);
}

void Button::press() {
  if (held_open_) return;
  held_open_ = true;
  add_change(sched_.now(), true);
}

void Button::release() {
  if (!held_open_) return;
  held_open_ = false;
  add_change(sched_.now(), false);
}

void Button::add_change(Time at, bool down) {
  // After every change due at the same time, so presses keep the order they were made in.
  const auto pos = std::upper_bound(changes_.begin(), changes_.end(), at,
                                    [](Time t, const Change& c) { return t < c.at; });
  const bool first = pos == changes_.begin();
  changes_.insert(pos, Change{at, down});
  // A change behind an earlier one needs no arming, since apply_due re-arms from the front.
  if (first) sched_.at(next_change_, at);
}

void Button::apply_due() {
  const Time now = sched_.now();
  auto it = changes_.begin();
  for (; it != changes_.end() && it->at <= now; ++it) {
    if (it->down) {
      ++presses_;
      // Presses over 0-10 and 5-15 pull low at 0 and release at 15, though both count.
      if (held_++ == 0) net_.drive(driver_, Drive::Low, now);
    } else if (--held_ == 0) {
      net_.drive(driver_, Drive::Release, now);
    }
  }
  changes_.erase(changes_.begin(), it);
  if (!changes_.empty()) sched_.at(next_change_, changes_.front().at);
}

}  // namespace vsim
