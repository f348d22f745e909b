// A peripheral's output signal before the pin multiplexer (a USART's TX, an I2C's SCL and SDA).
//
// The peripheral only sets the logical level it wants on its signal. The GPIO port decides
// what reaches the pin: nothing unless the pin is in alternate-function mode with this
// signal's AF number selected, and for an open-drain pin a high level releases the wire
// instead of driving it. So a firmware that forgets to route a pin is caught on the wire.
#pragma once

#include <utility>

#include "listeners.hpp"
#include "time.hpp"

namespace vsim {

class AfOutput {
 public:
  explicit AfOutput(bool idle_level = true) : level_(idle_level) {}
  bool level() const noexcept { return level_; }

  void set(bool high, Time t) {
    if (high == level_) return;
    level_ = high;
    listeners_(t);
  }

  // The GPIO port that has this signal selected on a pin listens here.
  // `fn(Time t)`.
  template <class F>
  void on_change(F fn) {
    listeners_.add(std::move(fn));
  }

 private:
  bool level_;
  Listeners<Time> listeners_;
};

}  // namespace vsim
