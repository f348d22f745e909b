/*
 * Turns level changes on SCL and SDA into frames, bytes and acknowledges, and plays the addressed
 * target's half of the conversation. SDA edges open and close frames; SCL rises sample bits into
 * shift_, while SCL falls settle what was sampled and choose the target's next SDA level. That
 * level waits in target_pending_ until hold_end_ fires and drive_target_sda() puts it on the net.
 */
#include "i2c_bus.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "core/text.hpp"

namespace vsim {

void I2cTarget::hold_scl(bool low, Time t) {
  if (scl_) scl_->drive(scl_driver_, low ? Drive::Low : Drive::Release, t);
}

std::string wire_token(const I2cWireEvent& e) {
  switch (e.kind) {
    case I2cWireEvent::Kind::Start: return "S";
    case I2cWireEvent::Kind::RepeatedStart: return "Sr";
    case I2cWireEvent::Kind::Stop: return "P";
    case I2cWireEvent::Kind::Byte: break;
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "%s%02x%c", e.read ? "r" : "", e.value, e.ack ? '+' : '-');
  return buf;
}

std::string describe(const I2cWireEvent& e) { return ms_text(e.time) + " " + wire_token(e); }

I2cBus::I2cBus(Scheduler& sched, Net& scl, Net& sda) : sched_(&sched), scl_(scl), sda_(sda) {
  sda_driver_.fill(-1);
  scl_.on_change([this](bool high, Time t) { scl_changed(high, t); });
  sda_.on_change([this](bool high, Time t) { sda_changed(high, t); });
}

namespace {
std::string target_name(std::uint8_t address7) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "I2C target 0x%02x", address7);
  return buf;
}
}  // namespace

void I2cBus::attach(std::uint8_t address7, I2cTarget& target) {
  if (address7 > 127) throw std::invalid_argument("I2C address above 0x7F");
  // A replacement target at the same address reuses the SDA driver already there; -1 marks an
  // address without one.
  if (sda_driver_[address7] < 0) sda_driver_[address7] = sda_.add_driver(target_name(address7));
  if (!target.scl_) {
    target.scl_ = &scl_;
    target.scl_driver_ = scl_.add_driver(target_name(address7));
  }
  // Inserting only for an empty slot keeps attached_ sorted and free of duplicates, so a replaced
  // target's address is still notified once.
  if (!targets_[address7])
    attached_.insert(std::upper_bound(attached_.begin(), attached_.end(), address7), address7);
  targets_[address7] = &target;
}

void I2cBus::emit(const I2cWireEvent& e) {
  if (recording_) events_.push_back(e);
  listeners_(e);
}

void I2cBus::drive_target_sda(bool low, Time t) {
  if (low == target_driving_) return;
  target_driving_ = low;
  // addressed_ must not change while the driver pulls low, or the release would go to another
  // target's driver. The release at each start, before a new address is decoded, ensures this.
  sda_.drive(sda_driver_[addressed_], low ? Drive::Low : Drive::Release, t);
}

// A data change the target makes after a falling SCL edge.
void I2cBus::put_target_sda(bool low, Time t) {
  // With a change still waiting, an equal level is not enough to return: the waiting one may
  // differ and has to be overwritten.
  if (!hold_end_.armed() && low == target_driving_) return;
  target_pending_ = low;
  sched_->at_quiet(hold_end_, t + kDataHold);
}

void I2cBus::sda_changed(bool high, Time t) {
  // SDA moving while SCL is low is data; while SCL is high it is a condition.
  if (!scl_.level()) return;
  sched_->cancel(hold_end_);
  drive_target_sda(false, t);
  // Drops the bit sampled on the SCL rise that precedes a condition. Before a stop, that rise
  // leaves bits_ at 1, which would otherwise shift the next byte by one.
  bits_ = 0;
  shift_ = 0;
  ack_slot_ = false;
  if (!high) {
    const bool repeated = in_frame_;
    in_frame_ = true;
    phase_ = Phase::Address;
    target_active_ = false;
    emit({repeated ? I2cWireEvent::Kind::RepeatedStart : I2cWireEvent::Kind::Start, t});
    for (std::uint8_t a : attached_) targets_[a]->on_start(repeated, t);
  } else {
    if (!in_frame_) return;
    in_frame_ = false;
    phase_ = Phase::Idle;
    emit({I2cWireEvent::Kind::Stop, t});
    for (std::uint8_t a : attached_) targets_[a]->on_stop(t);
  }
}

void I2cBus::scl_changed(bool high, Time t) {
  if (!in_frame_ || phase_ == Phase::Idle) return;
  if (!high) {
    scl_fell(t);
    return;
  }
  const bool level = sda_.level();
  if (bits_ < 8) {
    shift_ = static_cast<std::uint8_t>((shift_ << 1) | (level ? 1 : 0));
    ++bits_;
  } else if (ack_slot_ && bits_ == 8) {
    ack_ = !level;
    bits_ = 9;
  }
}

void I2cBus::scl_fell(Time t) {
  if (bits_ == 8 && !ack_slot_) {
    begin_ack_slot(t);
  } else if (bits_ == 9) {
    end_byte(t);
  } else if (phase_ == Phase::Read && target_active_ && bits_ > 0 && bits_ < 8) {
    put_read_bit(t);
  }
}

void I2cBus::begin_ack_slot(Time t) {
  ack_slot_ = true;
  bool acknowledge = false;
  switch (phase_) {
    case Phase::Address: {
      // For 0xA5 on the wire, addressed_ becomes 0x52 and the R/W bit is 1, a read.
      addressed_ = static_cast<std::uint8_t>(shift_ >> 1);
      I2cTarget* target = targets_[addressed_];
      acknowledge = target && target->on_address((shift_ & 1) != 0, t);
      target_acked_address_ = acknowledge;
      break;
    }
    case Phase::Write:
      acknowledge = target_active_ && targets_[addressed_]->on_write(shift_, t);
      break;
    default:  // Read: the acknowledge slot belongs to the master
      break;
  }
  put_target_sda(acknowledge, t);
}

void I2cBus::end_byte(Time t) {
  // Taken before phase_ moves on, so an address byte with its R/W bit set is still logged as
  // written by the master.
  const bool was_read = phase_ == Phase::Read;
  emit({I2cWireEvent::Kind::Byte, t, shift_, was_read, ack_});
  const std::uint8_t byte = shift_;
  // Must be cleared before put_read_bit() below, which uses bits_ to pick the MSB.
  bits_ = 0;
  shift_ = 0;
  ack_slot_ = false;

  bool send = false;  // the addressed target now puts a byte on SDA
  switch (phase_) {
    case Phase::Address:
      phase_ = (byte & 1) ? Phase::Read : Phase::Write;
      target_active_ = target_acked_address_;
      send = target_active_ && phase_ == Phase::Read;
      break;
    case Phase::Read:
      if (!target_active_) break;
      targets_[addressed_]->on_master_ack(ack_, t);
      if (ack_) {
        send = true;
      } else {
        target_active_ = false;  // the master wants no more: let go until the next start
      }
      break;
    default:
      break;
  }
  if (send) {
    read_byte_ = targets_[addressed_]->on_read(t);
    put_read_bit(t);
  } else {
    put_target_sda(false, t);
  }
}

void I2cBus::put_read_bit(Time t) {
  // For read_byte_ 0x40, bits_ 0 selects bit 7, a 0, and pulls SDA low; bits_ 1 selects bit 6, a
  // 1, and releases it.
  const bool bit = (read_byte_ >> (7 - bits_)) & 1;
  put_target_sda(!bit, t);
}

}  // namespace vsim
