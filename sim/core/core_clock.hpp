// The core clock (HCLK) as a cycle count, and the mapping from cycles to virtual time.
//
// The core is the only thing that turns instructions into time, at their Cortex-M4 cycle
// costs. HCLK changes when the firmware switches SYSCLK or the AHB prescaler, so the mapping
// is piecewise linear: each change starts a new segment at the cycle where it happened. Times
// are computed from the segment start, never accumulated per cycle, so no rounding error
// builds up however long the run or however often the clock changes.
#pragma once

#include <cstdint>
#include <limits>
#include <numeric>

#include "time.hpp"

namespace vsim {

class CoreClock {
 public:
  static constexpr std::uint32_t kResetHz = 16'000'000;  // HSI, the clock the core boots on

  CoreClock() { set_ratio(); }

  std::uint32_t hz() const noexcept { return hz_; }

  // The cycle "now": the start of the block being executed, plus the offset of the device
  // access being made in it (the CPU keeps this up to date before every device access).
  std::uint64_t cycle() const noexcept { return cycle_; }
  void set_cycle(std::uint64_t c) noexcept { cycle_ = c; }
  Time now() const noexcept { return time_of(cycle_); }

  // Virtual time at which cycle `c` begins (c must not precede the current segment):
  // floor((c - segment) * 1e12 / hz), done in 64 bits with the reduced ratio while it fits.
  Time time_of(std::uint64_t c) const noexcept {
    const std::uint64_t d = c - segment_cycle_;
    if (d <= fast_cycles_) return segment_time_ + (den_ == 1 ? d * num_ : d * num_ / den_);
    return segment_time_ + cycles_to_time(d, hz_);
  }

  // First cycle that begins at or after `t`.
  std::uint64_t first_cycle_at(Time t) const noexcept {
    if (t <= segment_time_) return segment_cycle_;
    const Time dt = t - segment_time_;
    if (dt <= fast_time_) return segment_cycle_ + (dt * den_ + num_ - 1) / num_;
    return segment_cycle_ + time_to_cycles_ceil(dt, hz_);
  }

  // A new frequency from the current cycle on.
  void set_hz(std::uint32_t hz) noexcept {
    segment_time_ = time_of(cycle_);
    segment_cycle_ = cycle_;
    hz_ = hz;
    set_ratio();
  }

 private:
  // 1e12 / hz as a reduced fraction num_ / den_, and how far 64-bit arithmetic reaches.
  void set_ratio() noexcept {
    const std::uint64_t g = std::gcd(kPicosPerSecond, std::uint64_t{hz_});
    num_ = kPicosPerSecond / g;
    den_ = hz_ / g;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    fast_cycles_ = kMax / num_;
    fast_time_ = (kMax - num_) / den_;
  }

  std::uint32_t hz_ = kResetHz;
  std::uint64_t cycle_ = 0;
  std::uint64_t segment_cycle_ = 0;
  Time segment_time_ = 0;
  std::uint64_t num_ = 1, den_ = 1, fast_cycles_ = 0, fast_time_ = 0;
};

}  // namespace vsim
