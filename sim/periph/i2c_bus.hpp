// The I2C bus as the targets see it: the SCL and SDA nets, decoded bit by bit.
//
// The bus watches the two nets exactly as a target's input stage would and knows nothing of
// the master. A falling SDA while SCL is high is a start (a repeated start when no stop came
// since the last one), a rising SDA while SCL is high a stop. Bits are sampled on the rising
// edge of SCL, MSB first. After the eighth bit of a byte, on the falling SCL edge that opens
// the acknowledge slot, the bus asks the addressed target whether it acknowledges (address
// match with the R/W bit, or a byte written) and, if so, pulls SDA low through that target's
// own driver until the next falling edge. When the master reads, the target's bits go on SDA
// the same way, each one put there on the falling edge before the master samples it; the
// target is asked for the byte when its first bit has to be driven. A target that was not
// acknowledged by the master (NACK after a byte read) lets go of SDA until the next start.
// The bus goes on decoding what the master clocks after that, or after an address nobody
// acknowledged: those bytes carry what SDA showed (all ones with the line released) and are
// logged like any other, so a master that clocks a byte too many leaves it in the timeline.
// A target changes SDA a data hold time (300 ns) after the falling SCL edge, as real parts
// do, so that a waveform never shows SDA and SCL moving at the same instant.
//
// Because everything goes through the nets, anything else on them takes part as on a real
// bus: a master whose pins are not routed is not seen at all, a party holding SDA low turns
// every bit into 0, a stretched SCL delays the sampling.
//
// Observation: the timeline of wire events (start, repeated start, every complete byte with
// its direction and acknowledge, stop) with the time of each.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/listeners.hpp"
#include "core/net.hpp"
#include "core/scheduler.hpp"
#include "core/time.hpp"

namespace vsim {

class I2cBus;

// A device on the bus, at one 7-bit address. Every call happens at the SCL edge where a real
// target would decide; `t` is that time.
class I2cTarget {
 public:
  virtual ~I2cTarget() = default;

  // The address byte named this target; `read` is its R/W bit. True acknowledges.
  virtual bool on_address(bool read, Time t) = 0;
  // A byte the master wrote to this target after its acknowledged address. True acknowledges.
  virtual bool on_write(std::uint8_t byte, Time t) = 0;
  // The next byte the master reads from this target, asked when its first bit must go on SDA.
  virtual std::uint8_t on_read(Time t) = 0;
  // The master's answer to the byte just read: true = ACK (it will read another).
  virtual void on_master_ack(bool /*ack*/, Time /*t*/) {}
  // Every target sees every start and stop on the bus, addressed or not.
  virtual void on_start(bool /*repeated*/, Time /*t*/) {}
  virtual void on_stop(Time /*t*/) {}

 protected:
  // Clock stretching: holds the SCL net low (or lets it go) through this target's own driver.
  // Does nothing before the target is attached to a bus.
  void hold_scl(bool low, Time t);
  bool attached() const noexcept { return scl_ != nullptr; }

 private:
  friend class I2cBus;
  Net* scl_ = nullptr;
  int scl_driver_ = -1;
};

struct I2cWireEvent {
  enum class Kind : std::uint8_t { Start, RepeatedStart, Byte, Stop };
  Kind kind;
  Time time;               // the SDA edge of a condition; the SCL fall ending a byte's 9th clock
  std::uint8_t value = 0;  // Byte: the eight bits as sampled on the wire
  bool read = false;       // Byte: driven by the target (a data byte the master reads)
  bool ack = false;        // Byte: SDA was low in the 9th clock

  bool operator==(const I2cWireEvent&) const = default;
};

// The one written form of a wire event: "S", "Sr", "P", a byte the master wrote "d4+"
// (acknowledged) or "d4-" (refused), a byte the target sent "r22-" (the master's acknowledge).
std::string wire_token(const I2cWireEvent& e);
// The token after the virtual time, "0.012500 ms d4+": for messages.
std::string describe(const I2cWireEvent& e);

class I2cBus {
 public:
  using EventListener = std::function<void(const I2cWireEvent&)>;

  static constexpr Time kDataHold = ns(300);

  // Targets change SDA a hold time after the falling SCL edge, as real devices do, so a
  // waveform decoder never mistakes a data change for a start or stop condition.
  I2cBus(Scheduler& sched, Net& scl, Net& sda);
  I2cBus(const I2cBus&) = delete;
  I2cBus& operator=(const I2cBus&) = delete;

  // Puts `target` on the bus at the 7-bit address `address7` (0..127); it gets its own SDA
  // and SCL drivers. One target per address; attaching a second one replaces the first.
  void attach(std::uint8_t address7, I2cTarget& target);

  Net& scl() noexcept { return scl_; }
  Net& sda() noexcept { return sda_; }

  // The wire events so far, in time order. Recording can be switched off for long runs; the
  // listener sees every event either way.
  const std::vector<I2cWireEvent>& events() const noexcept { return events_; }
  void clear_events() { events_.clear(); }
  void record_events(bool on) noexcept { recording_ = on; }
  void on_event(EventListener cb) { listeners_.add(std::move(cb)); }

  // The targets' delayed SDA changes may run late while `c` holds (Scheduler: folded events).
  void fold_edges_while(const FoldCondition* c) noexcept { hold_end_.fold_while(c); }

 private:
  friend class I2cTarget;
  enum class Phase : std::uint8_t { Idle, Address, Write, Read };

  void scl_changed(bool high, Time t);
  void sda_changed(bool high, Time t);
  void scl_fell(Time t);
  void begin_ack_slot(Time t);
  void end_byte(Time t);
  void drive_target_sda(bool low, Time t);
  void put_target_sda(bool low, Time t);
  void put_read_bit(Time t);
  void emit(const I2cWireEvent& e);

  Scheduler* sched_;
  Net& scl_;
  Net& sda_;
  std::array<I2cTarget*, 128> targets_{};
  // The addresses that have a target, ascending: every start and stop is told to each.
  std::vector<std::uint8_t> attached_;
  std::array<int, 128> sda_driver_{};

  bool in_frame_ = false;  // a start was seen and no stop since
  Phase phase_ = Phase::Idle;
  unsigned bits_ = 0;       // bits of the current byte sampled so far (9 = acknowledge sampled)
  std::uint8_t shift_ = 0;  // the bits sampled, MSB first
  bool ack_slot_ = false;   // between the falling edges that open and close the 9th clock
  bool ack_ = false;        // SDA level sampled in the 9th clock, inverted
  std::uint8_t addressed_ = 0;
  bool target_acked_address_ = false;
  bool target_active_ = false;   // the addressed target takes part in the current byte
  bool target_driving_ = false;  // the addressed target's SDA driver is pulling low
  bool target_pending_ = false;  // the level put_target_sda() will drive after the hold time
  Event hold_end_{[this](Time) { drive_target_sda(target_pending_, sched_->now()); }};
  std::uint8_t read_byte_ = 0;  // the byte the addressed target is sending

  std::vector<I2cWireEvent> events_;
  bool recording_ = true;
  Listeners<const I2cWireEvent&> listeners_;
};

}  // namespace vsim
