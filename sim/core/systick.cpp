#include "systick.hpp"

namespace vsim {

SysTick::SysTick(Scheduler& scheduler, const CoreClock& clock, std::function<void()> pend)
    : scheduler_(scheduler), clock_(clock), pend_(std::move(pend)) {}

void SysTick::reset() {
  scheduler_.cancel(wrap_event_);
  csr_ = 0;
  rvr_ = 0;
  anchor_value_ = 0;
  anchor_cycle_ = clock_.cycle();
}

std::uint64_t SysTick::clocks_elapsed(std::uint64_t cycle) const {
  if (!(csr_ & systick::CSR_ENABLE) || cycle < anchor_cycle_) return 0;
  return (cycle - anchor_cycle_) / divider();
}

std::uint32_t SysTick::value_after(std::uint64_t clocks) const {
  if (clocks <= anchor_value_) return anchor_value_ - static_cast<std::uint32_t>(clocks);
  // Reached 0, then reloads from RVR on the next clock and counts down again; with RVR 0 it
  // stays at 0.
  if (rvr_ == 0) return 0;
  const std::uint64_t since_reload = (clocks - anchor_value_ - 1) % (std::uint64_t{rvr_} + 1);
  return rvr_ - static_cast<std::uint32_t>(since_reload);
}

std::uint32_t SysTick::current_value() const {
  return value_after(clocks_elapsed(clock_.cycle()));
}

void SysTick::reanchor() {
  const std::uint64_t clocks = clocks_elapsed(clock_.cycle());
  anchor_value_ = value_after(clocks);
  anchor_cycle_ += clocks * divider();
  if (!(csr_ & systick::CSR_ENABLE)) anchor_cycle_ = clock_.cycle();
}

void SysTick::schedule_wrap() {
  scheduler_.cancel(wrap_event_);
  if (!(csr_ & systick::CSR_ENABLE)) return;
  std::uint64_t clocks;
  if (anchor_value_ > 0) {
    clocks = anchor_value_;
  } else if (rvr_ > 0) {
    clocks = std::uint64_t{rvr_} + 1;
  } else {
    return;  // stuck at 0: no further transitions to 0
  }
  wrap_cycle_ = anchor_cycle_ + clocks * divider();
  const Time when = clock_.time_of(wrap_cycle_);
  // Without TICKINT the wrap only sets COUNTFLAG, which the CPU can see only by reading
  // CSR: the event need not end a CPU slice.
  if (csr_ & systick::CSR_TICKINT)
    scheduler_.at(wrap_event_, when);
  else
    scheduler_.at_quiet(wrap_event_, when);
}

void SysTick::on_wrap() {
  anchor_cycle_ = wrap_cycle_;
  anchor_value_ = 0;
  csr_ |= systick::CSR_COUNTFLAG;
  state_listeners_();
  if ((csr_ & systick::CSR_TICKINT) && pend_) pend_();
  schedule_wrap();
}

void SysTick::clock_changed() {
  reanchor();
  schedule_wrap();
}

std::uint32_t SysTick::read(std::uint32_t offset) {
  switch (offset) {
    case systick::CSR: {
      const std::uint32_t v = csr_;
      csr_ &= ~systick::CSR_COUNTFLAG;
      return v;
    }
    case systick::RVR: return rvr_;
    case systick::CVR: return current_value();
    case systick::CALIB: return systick::CALIB_VALUE;
    default: return 0;
  }
}

void SysTick::write(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case systick::CSR:
      reanchor();
      csr_ = (csr_ & systick::CSR_COUNTFLAG) | (value & systick::CSR_WRITABLE);
      anchor_cycle_ = clock_.cycle();
      schedule_wrap();
      break;
    case systick::RVR:
      reanchor();
      rvr_ = value & systick::RVR_WRITABLE;
      schedule_wrap();
      break;
    case systick::CVR:
      // Any write clears the counter and COUNTFLAG; it reloads from RVR on the next clock.
      reanchor();
      anchor_value_ = 0;
      anchor_cycle_ = clock_.cycle();
      csr_ &= ~systick::CSR_COUNTFLAG;
      schedule_wrap();
      break;
    default: break;
  }
}

}  // namespace vsim
