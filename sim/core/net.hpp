// A named wire on the board: a pin of the chip and whatever is soldered to it.
//
// Every party that can drive the wire (the chip's GPIO output stage, a peripheral's pin
// through its alternate function, a part such as the button) gets a driver handle, named for
// messages, and drives Low, High or releases it. Resolution is wired-AND: any Low wins, then
// any High, otherwise the wire rests at its pull level (the board's external pull-ups on the
// I2C lines and the button, the terminal's idle-high receiver). Listeners see each change of
// the resolved level with its virtual time, in time order.
//
// Electrical behaviour that firmware mistakes show up in:
// - Contention: a driver pushing High while another pulls Low shorts two output stages (a
//   push-pull pin on a bus that others pull low). The wire reads low, as the stronger sink of
//   an open-drain part usually wins, and the first moment of each such episode is recorded as
//   a violation when the board gave the net its violation log.
// - Rise time: with a pull-up resistor and a line capacitance given, a release is not seen at
//   once. The wire charges through R towards the supply and reads high once it crosses the
//   input threshold of 0.7 x VDD (the I2C input level), R x C x ln(1/0.3) = 1.204 R C after the
//   last driver let go; a Low before that cancels the rise. A High driver charges the line
//   at once. Falls are taken as instant: an output sinking milliamperes discharges the tens of
//   picofarads of a board line in a few nanoseconds.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "listeners.hpp"
#include "scheduler.hpp"
#include "time.hpp"
#include "violations.hpp"

namespace vsim {

enum class Drive : std::uint8_t { Release, Low, High };

class Net {
 public:
  explicit Net(std::string name, bool pull_high = true) : name_(std::move(name)), pull_(pull_high) {
    level_ = pull_;
  }
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  const std::string& name() const noexcept { return name_; }
  bool level() const noexcept { return level_; }

  // `owner` names the driver in contention messages, e.g. "GPIOB" or "I2C target 0x6a". A
  // `bystander` takes no part in the protocol the wire carries (a fault that jams the line).
  int add_driver(std::string owner = "a driver", bool bystander = false) {
    drivers_.push_back({Drive::Release, std::move(owner), bystander});
    return static_cast<int>(drivers_.size() - 1);
  }
  void drive(int driver, Drive d, Time t) {
    Driver& dr = drivers_[static_cast<std::size_t>(driver)];
    count(dr, -1);
    dr.drive = d;
    count(dr, +1);
    resolve(t);
  }
  void set_pull(bool high, Time t) {
    pull_ = high;
    resolve(t);
  }
  // `fn(bool level, Time t)`, called at each change of the resolved level.
  template <class F>
  void on_change(F fn) {
    listeners_.add(std::move(fn));
  }

  // Board wiring: the pull-up resistor and the capacitance of the line, so a release rises
  // through R x C (see above). Without it the wire follows its pull at once.
  void set_pull_up_rc(Scheduler& sched, std::uint32_t ohms, std::uint32_t picofarads) {
    sched_ = &sched;
    // ohm x picofarad is one picosecond, the unit of Time.
    rc_ = static_cast<Time>(ohms) * picofarads;
    threshold_delay_ = static_cast<Time>(static_cast<double>(rc_) * kThresholdRcs + 0.5);
  }
  // R x C, and the delay from the last release to the wire reading high (0 when ideal).
  Time rc() const noexcept { return rc_; }
  Time threshold_delay() const noexcept { return threshold_delay_; }
  // The 30 % to 70 % rise time the I2C bus standard allows (1000 ns in standard mode).
  Time rise_time() const noexcept { return static_cast<Time>(static_cast<double>(rc_) * kRiseRcs + 0.5); }

  // A release is rising towards the threshold: the wire reads high a threshold delay after
  // it unless a driver pulls it low first.
  bool rising() const noexcept { return rising_.armed() || held_rise_ != kNever; }

  // For the party that plays a run of the wire's edges itself, in time order (the I2C master
  // catching up a byte): while rises are held, a release that starts a rise records when the
  // wire will read high instead of scheduling it. The party then either plays that rise itself,
  // when nothing else on the board comes before it, or schedules it at once, which is what the
  // release would have done; either way before it drives anything else.
  void hold_rises(bool hold) noexcept { hold_rises_ = hold; }
  // When the rise the last held release started reads high; kNever for none.
  Time held_rise() const noexcept { return held_rise_; }
  void play_held_rise() {
    const Time t = held_rise_;
    held_rise_ = kNever;
    set_level(true, t);
  }
  void schedule_held_rise() {
    sched_->at(rising_, held_rise_);
    held_rise_ = kNever;
  }
  // Some driver pushes the wire high (a push-pull output).
  bool driven_high() const noexcept { return highs_ > 0; }
  bool bystander_low() const noexcept { return bystander_lows_ > 0; }
  // The rise may run late while `c` holds (Scheduler: folded events).
  void fold_rises_while(const FoldCondition* c) noexcept { rising_.fold_while(c); }

  // Contention episodes are recorded here, with the net's name as their source.
  void report_contention_to(ViolationLog& log) { violations_ = &log; }

 private:
  static constexpr double kThresholdRcs = 1.2039728;  // ln(1 / 0.3)
  static constexpr double kRiseRcs = 0.8472979;       // ln(0.7 / 0.3)

  struct Driver {
    Drive drive;
    std::string owner;
    bool bystander;
  };

  // The counts of drivers pulling low and pushing high (and of bystanders pulling low) are
  // kept as drivers change, so an edge does not walk every driver.
  void count(const Driver& d, int delta) noexcept {
    if (d.drive == Drive::Low) {
      lows_ += delta;
      if (d.bystander) bystander_lows_ += delta;
    } else if (d.drive == Drive::High) {
      highs_ += delta;
    }
  }

  void resolve(Time t) {
    const bool high = highs_ > 0;
    if (lows_ > 0) {
      if (high && !contended_ && violations_) record_contention(t);
      contended_ = high;
      cancel_rise();
      set_level(false, t);
      return;
    }
    contended_ = false;
    if (!high && pull_ && !level_ && rc_ > 0 && sched_) {
      // Released: the line charges through the pull-up and reads high at the threshold. The
      // event wakes the core: the new level may raise an interrupt (EXTI, the I2C's flags).
      if (rising()) return;
      if (hold_rises_)
        held_rise_ = t + threshold_delay();
      else
        sched_->at(rising_, t + threshold_delay());
      return;
    }
    cancel_rise();
    set_level(high || pull_, t);
  }

  void cancel_rise() noexcept {
    held_rise_ = kNever;
    if (sched_) sched_->cancel(rising_);
  }

  // Names the first driver pulling low and the first pushing high.
  void record_contention(Time t) {
    const Driver* low = nullptr;
    const Driver* high = nullptr;
    for (const Driver& d : drivers_) {
      if (d.drive == Drive::Low && !low) low = &d;
      if (d.drive == Drive::High && !high) high = &d;
    }
    violations_->record(t, name_,
                        high->owner + " drives high (push-pull) against " + low->owner + " pulling low: contention");
  }

  void set_level(bool lvl, Time t) {
    if (lvl == level_) return;
    level_ = lvl;
    listeners_(lvl, t);
  }

  std::string name_;
  bool pull_;
  bool level_;
  bool contended_ = false;
  std::vector<Driver> drivers_;
  int lows_ = 0, highs_ = 0, bystander_lows_ = 0;
  Listeners<bool, Time> listeners_;
  Scheduler* sched_ = nullptr;
  Time rc_ = 0;
  Time threshold_delay_ = 0;
  ViolationLog* violations_ = nullptr;
  bool hold_rises_ = false;
  Time held_rise_ = kNever;
  Event rising_{[this](Time) { set_level(true, sched_->now()); }};
};

}  // namespace vsim
