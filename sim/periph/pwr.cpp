/*
 * Models the two power control registers and derives the regulator scale from the VOS field and
 * the PLL's state. That state is asked of the Rcc at each use and not cached, so the clock-change
 * callback need only call touch(). VOS listeners run after the new value is stored and can read
 * the new scale.
 */
#include "periph/pwr.hpp"

#include "periph/rcc.hpp"
#include "periph/register_lanes.hpp"

namespace vsim {

Pwr::Pwr(const Instance& instance, Scheduler& sched, ViolationLog& violations, Rcc& rcc)
    : MmioDevice(instance, {AccessRules::kHalfWords | AccessRules::kWords, {pwr::CR, pwr::CSR}}, violations, sched),
      rcc_(rcc), cr_(pwr::CR_RESET), csr_(0) {
  // VOSRDY follows the PLL, so a poll of CSR sees a change whenever the PLL locks or stops.
  rcc_.on_clock_change([this] { touch(); });
}

unsigned Pwr::effective_scale() const {
  if (!rcc_.pll_locked()) return 3;
  // Bit 1 of VOS decides: 2 and 3 give scale 2, 0 and 1 give scale 3.
  return (vos_field() & 2u) ? 2 : 3;
}

std::uint32_t Pwr::max_hclk_hz() const { return effective_scale() == 2 ? 84'000'000 : 60'000'000; }

std::uint32_t Pwr::serve_read(std::uint32_t offset, unsigned size) {
  const LaneAccess a = lanes(offset, size);
  switch (a.reg) {
    case pwr::CR: return a.extract(cr_);
    case pwr::CSR: {
      // The backup regulator is taken as ready as soon as it is enabled.
      std::uint32_t v = csr_ | ((csr_ & pwr::CSR_BRE) ? pwr::CSR_BRR : 0u);
      if (rcc_.pll_locked()) v |= pwr::CSR_VOSRDY;
      return a.extract(v);
    }
    default: return 0;
  }
}

void Pwr::serve_write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const LaneAccess a = lanes(offset, size);
  switch (a.reg) {
    case pwr::CR: write_cr(a.merge(cr_, value)); break;
    case pwr::CSR: csr_ = (csr_ & ~pwr::CSR_WRITABLE) | (a.merge(csr_, value) & pwr::CSR_WRITABLE); break;
    default: return;
  }
  touch();
}

void Pwr::write_cr(std::uint32_t value) {
  if (value & pwr::CR_CWUF) csr_ &= ~pwr::CSR_WUF;
  if (value & pwr::CR_CSBF) csr_ &= ~pwr::CSR_SBF;
  std::uint32_t next = value & pwr::CR_WRITABLE;
  // PLLRDY outlasts PLLON by the PLL's stop time, so both must be clear. A refused write loses
  // just its VOS bits; the other fields still take effect.
  if ((next & pwr::CR_VOS) != (cr_ & pwr::CR_VOS) && (rcc_.pll_on() || rcc_.pll_locked())) {
    violation("VOS changed while the PLL is on (ignored)");
    next = (next & ~pwr::CR_VOS) | (cr_ & pwr::CR_VOS);
  }
  // Compared after the refusal above, so a refused change calls no listener.
  const bool vos_changed = (next & pwr::CR_VOS) != (cr_ & pwr::CR_VOS);
  cr_ = next;
  if (vos_changed) vos_listeners_();
}

void Pwr::reset() {
  // Taken before cr_ is overwritten; the listeners wait until both registers hold their reset
  // values.
  const bool vos_changed = (cr_ & pwr::CR_VOS) != (pwr::CR_RESET & pwr::CR_VOS);
  cr_ = pwr::CR_RESET;
  csr_ = 0;
  touch();
  if (vos_changed) vos_listeners_();
}

}  // namespace vsim
