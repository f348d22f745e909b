// SysTick, the core's 24-bit down counter (SYST_CSR, SYST_RVR, SYST_CVR, SYST_CALIB).
//
// Behaviour relied on (ARMv7-M):
// - While enabled the counter decrements once per clock: HCLK with CLKSOURCE=1, the external
//   reference (HCLK/8 on this chip) with CLKSOURCE=0.
// - When it reaches 0 it sets COUNTFLAG and, with TICKINT, pends the SysTick exception; on
//   the next clock it reloads from RVR. So with the counter cleared the first wrap comes
//   RVR+1 clocks later and then one every RVR+1 clocks.
// - A write of any value to CVR clears it to 0 and clears COUNTFLAG; reading CSR clears
//   COUNTFLAG. Reaching 0 with RVR=0 stops the wrapping.
//
// The counter is not stepped: it is anchored at (cycle, value) and read by arithmetic on the
// core clock; the next wrap is one scheduled event, recomputed when the registers or HCLK
// change.
#pragma once

#include <cstdint>
#include <functional>

#include "core_clock.hpp"
#include "listeners.hpp"
#include "scheduler.hpp"

namespace vsim {

namespace systick {
// Register offsets relative to the SCS base.
inline constexpr std::uint32_t CSR = 0x10, RVR = 0x14, CVR = 0x18, CALIB = 0x1C;
inline constexpr std::uint32_t CSR_ENABLE = 1u << 0, CSR_TICKINT = 1u << 1, CSR_CLKSOURCE = 1u << 2,
                               CSR_COUNTFLAG = 1u << 16;
inline constexpr std::uint32_t CSR_WRITABLE = CSR_ENABLE | CSR_TICKINT | CSR_CLKSOURCE;
inline constexpr std::uint32_t RVR_WRITABLE = 0x00FF'FFFF;  // RELOAD, 24 bits
// CALIB as this chip reports it: the HCLK/8 reference exists (NOREF = 0); TENMS holds 10500,
// the count of 1 ms (not 10 ms) of the reference at the maximum HCLK, 84 MHz / 8; so SKEW = 1,
// the value is not an exact 10 ms.
inline constexpr std::uint32_t CALIB_SKEW = 1u << 30;
inline constexpr std::uint32_t CALIB_VALUE = CALIB_SKEW | 10500;
}  // namespace systick

class SysTick {
 public:
  static constexpr unsigned kExternalDivider = 8;

  SysTick(Scheduler& scheduler, const CoreClock& clock, std::function<void()> pend_exception);
  SysTick(const SysTick&) = delete;
  SysTick& operator=(const SysTick&) = delete;

  std::uint32_t read(std::uint32_t offset);  // CSR read clears COUNTFLAG
  void write(std::uint32_t offset, std::uint32_t value);

  // Current counter value, without side effects.
  std::uint32_t current_value() const;
  std::uint32_t csr() const noexcept { return csr_; }

  // While it wraps with its interrupt (enabled, TICKINT, a reload): the cycle of the next
  // wrap and the core cycles between wraps.
  bool ticking() const noexcept {
    return (csr_ & (systick::CSR_ENABLE | systick::CSR_TICKINT)) == (systick::CSR_ENABLE | systick::CSR_TICKINT) &&
           rvr_ > 0;
  }
  std::uint64_t next_wrap_cycle() const noexcept { return wrap_cycle_; }
  std::uint64_t period_cycles() const noexcept { return (std::uint64_t{rvr_} + 1) * divider(); }
  // HCLK changed (the clock has already switched to its new segment): re-time the wrap.
  void clock_changed();
  void reset();

  // Called whenever the register state changes by itself (COUNTFLAG set at a wrap).
  void on_state_change(std::function<void()> cb) { state_listeners_.add(std::move(cb)); }

 private:
  std::uint64_t clocks_elapsed(std::uint64_t cycle) const;  // counter clocks since the anchor
  std::uint64_t divider() const { return (csr_ & systick::CSR_CLKSOURCE) ? 1 : kExternalDivider; }
  std::uint32_t value_after(std::uint64_t clocks) const;
  void reanchor();  // fold whole elapsed clocks into (anchor, value)
  void schedule_wrap();
  void on_wrap();

  Scheduler& scheduler_;
  const CoreClock& clock_;
  std::function<void()> pend_;
  Listeners<> state_listeners_;
  std::uint32_t csr_ = 0;
  std::uint32_t rvr_ = 0;
  std::uint32_t anchor_value_ = 0;
  std::uint64_t anchor_cycle_ = 0;
  Event wrap_event_{[this](Time) { on_wrap(); }};
  std::uint64_t wrap_cycle_ = 0;
};

}  // namespace vsim
