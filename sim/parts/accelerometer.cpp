/*
 * Models the sensor's register file as an I2C target driven by bus callbacks. on_start() arms a
 * new transaction, on_address() counts it and sets the direction, and on_write() and on_read()
 * share one register pointer. That pointer survives starts and stops, so a read continues where
 * the last access left it.
 */
#include "accelerometer.hpp"

#include <stdexcept>

#include "motion_samples.hpp"

namespace vsim {

Accelerometer::Accelerometer(Scheduler& sched)
    : sched_(sched), samples_(std::make_shared<MotionSamples>()) {
  regs_[kWhoAmI] = kIdentity;
}

void Accelerometer::set_raw(std::uint8_t reg, std::uint8_t value) {
  regs_[reg] = value;
  // Bit n belongs to register 0x28+n: pinning 0x2B sets bit 3, the high byte of Y.
  if (is_output(reg)) pinned_outputs_ |= static_cast<std::uint8_t>(1u << (reg - kOutXLow));
}

void Accelerometer::set_samples(std::shared_ptr<const Samples> samples) {
  samples_ = std::move(samples);
  // New samples drop the pins; the pinned bytes stay in regs_ but no longer show in reads.
  pinned_outputs_ = 0;
}

std::uint8_t Accelerometer::register_value(std::uint8_t reg, Time t) const {
  if (!is_output(reg) || (pinned_outputs_ & (1u << (reg - kOutXLow)))) return regs_[reg];
  const AccelSample s = samples_->at(t);
  const unsigned index = reg - kOutXLow;
  const std::int16_t axis = index < 2 ? s.x : index < 4 ? s.y : s.z;
  const auto word = static_cast<std::uint16_t>(axis);
  // Going through the unsigned word splits the two's complement pattern: -2 is 0xFFFE, read as
  // 0xFE, then 0xFF.
  return static_cast<std::uint8_t>(index % 2 == 0 ? word & 0xFF : word >> 8);
}

void Accelerometer::nack(NackPoint point, Match where) {
  if (point == NackPoint::WriteAddress && where.reg)
    throw std::invalid_argument("a NACK of the write address cannot depend on a register");
  nacks_.push_back({point, where});
}

void Accelerometer::hold_scl_low_from(Time from) {
  // Once held, SCL stays low until clear_faults(): only the earliest start matters.
  if (!scl_hold_.armed() || from < scl_hold_.when()) sched_.at(scl_hold_, from);
}

void Accelerometer::stretch_reads(Time duration, Match where) { stretches_.push_back({duration, where}); }

void Accelerometer::clear_faults() {
  absent_ = false;
  nacks_.clear();
  stretches_.clear();
  sched_.cancel(scl_hold_);
  sched_.cancel(scl_release_);
  // Cancelling the events only stops later changes; a line already held low must be released here.
  hold_scl(false, sched_.now());
}

bool Accelerometer::matches(const Match& m, std::uint8_t reg) const {
  return (!m.reg || *m.reg == reg) && (!m.transaction || *m.transaction == transactions_);
}

bool Accelerometer::refuses(NackPoint point, std::uint8_t reg) const {
  for (const NackRule& rule : nacks_)
    if (rule.point == point && matches(rule.where, reg)) return true;
  return false;
}

void Accelerometer::on_start(bool repeated, Time) {
  // A repeated start leaves the flag alone, so a register write and the read after it count as one
  // transaction.
  if (!repeated) fresh_start_ = true;
  expect_register_ = false;
}

void Accelerometer::on_stop(Time) {
  fresh_start_ = false;
  expect_register_ = false;
}

bool Accelerometer::on_address(bool read, Time) {
  if (fresh_start_) {
    fresh_start_ = false;
    // Counted before the refusals below, so a rule for transaction 1 already matches the first
    // address byte.
    ++transactions_;
  }
  if (absent_) return false;
  if (refuses(read ? NackPoint::ReadAddress : NackPoint::WriteAddress, pointer_)) return false;
  expect_register_ = !read;
  return true;
}

bool Accelerometer::on_write(std::uint8_t byte, Time t) {
  if (expect_register_) {
    // A refused register byte leaves pointer_ and expect_register_ as they were.
    if (refuses(NackPoint::RegisterByte, byte)) return false;
    pointer_ = byte;
    expect_register_ = false;
    return true;
  }
  if (refuses(NackPoint::DataByte, pointer_)) return false;
  // This does not pin an output register: unless set_raw() did, reads still come from the samples.
  regs_[pointer_] = byte;
  writes_.push({t, pointer_, byte});
  ++pointer_;
  return true;
}

std::uint8_t Accelerometer::on_read(Time t) {
  for (const StretchRule& rule : stretches_) {
    // The first matching rule with a nonzero duration wins; later ones are not added to it.
    if (!matches(rule.where, pointer_) || rule.duration == 0) continue;
    hold_scl(true, t);
    if (rule.duration != kNever) {
      sched_.at(scl_release_, t + rule.duration);
    }
    break;
  }
  const std::uint8_t value = register_value(pointer_, t);
  ++pointer_;
  return value;
}

}  // namespace vsim
