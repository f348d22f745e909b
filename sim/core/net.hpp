// A named wire on the board: a pin of the chip and whatever is soldered to it.
//
// Every party that can drive the wire (the chip's GPIO output stage, a peripheral's pin
// through its alternate function, a part such as the button) gets a driver handle and
// drives Low, High or releases it. Resolution is wired-AND: any Low wins, then any High,
// otherwise the wire rests at its pull level (the board's external pull-ups on the I2C lines
// and the button, the terminal's idle-high receiver). Listeners see each change of the
// resolved level with its virtual time, in time order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "time.hpp"

namespace vsim {

enum class Drive : std::uint8_t { Release, Low, High };

class Net {
 public:
  using Listener = std::function<void(bool level, Time t)>;

  explicit Net(std::string name, bool pull_high = true) : name_(std::move(name)), pull_(pull_high) {
    level_ = pull_;
  }
  const std::string& name() const noexcept { return name_; }
  bool level() const noexcept { return level_; }

  int add_driver() {
    drivers_.push_back(Drive::Release);
    return static_cast<int>(drivers_.size() - 1);
  }
  void drive(int driver, Drive d, Time t) {
    drivers_[static_cast<std::size_t>(driver)] = d;
    resolve(t);
  }
  void set_pull(bool high, Time t) {
    pull_ = high;
    resolve(t);
  }
  void on_change(Listener l) { listeners_.push_back(std::move(l)); }

 private:
  void resolve(Time t) {
    bool any_low = false, any_high = false;
    for (Drive d : drivers_) {
      any_low |= d == Drive::Low;
      any_high |= d == Drive::High;
    }
    const bool lvl = any_low ? false : (any_high ? true : pull_);
    if (lvl == level_) return;
    level_ = lvl;
    for (auto& l : listeners_) l(lvl, t);
  }

  std::string name_;
  bool pull_;
  bool level_;
  std::vector<Drive> drivers_;
  std::vector<Listener> listeners_;
};

}  // namespace vsim
