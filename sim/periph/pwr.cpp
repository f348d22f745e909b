#include "periph/pwr.hpp"

#include "periph/rcc.hpp"
#include "periph/register_lanes.hpp"

namespace vsim {

namespace {

// CR: LPDS 0, PDDS 1, CWUF 2 and CSBF 3 (write 1 to clear CSR flags, read 0), PVDE 4, PLS 7:5,
// DBP 8, FPDS 9, LPLVDS 10, MRLVDS 11, ADCDC1 13, VOS 15:14.
constexpr std::uint32_t CWUF = 1u << 2, CSBF = 1u << 3;
constexpr std::uint32_t kCrStored = 0x0000'EFF3;
constexpr std::uint32_t kVos = 3u << 14;
constexpr std::uint32_t kCrReset = 2u << 14;  // scale 2

// CSR: WUF 0, SBF 1, PVDO 2, BRR 3, EWUP 8, BRE 9, VOSRDY 14.
constexpr std::uint32_t WUF = 1u << 0, SBF = 1u << 1, BRR = 1u << 3, BRE = 1u << 9,
                        VOSRDY = 1u << 14;
constexpr std::uint32_t kCsrWritable = 0x0000'0300;

}  // namespace

Pwr::Pwr(Scheduler& sched, ViolationLog& violations, Rcc& rcc)
    : sched_(sched), violations_(violations), rcc_(rcc), cr_(kCrReset), csr_(0) {
  // VOSRDY follows the PLL, so a poll of CSR sees a change whenever the PLL locks or stops.
  rcc_.add_clock_listener([this] { touch(); });
}

unsigned Pwr::effective_scale() const {
  if (!rcc_.pll_locked()) return 3;
  return (vos_field() & 2u) ? 2 : 3;
}

std::uint32_t Pwr::max_hclk_hz() const { return effective_scale() == 2 ? 84'000'000 : 60'000'000; }

std::uint32_t Pwr::read(std::uint32_t offset, unsigned size) {
  if (size == 1) violations_.record(sched_.now(), "PWR", "byte read (PWR takes half-words and words)");
  const LaneAccess a = lanes(offset, size);
  switch (a.reg) {
    case CR: return a.extract(cr_);
    case CSR: {
      // The backup regulator is taken as ready as soon as it is enabled.
      std::uint32_t v = csr_ | ((csr_ & BRE) ? BRR : 0u);
      if (rcc_.pll_locked()) v |= VOSRDY;
      return a.extract(v);
    }
    default: return 0;
  }
}

void Pwr::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (size == 1) {
    violations_.record(sched_.now(), "PWR", "byte write (PWR takes half-words and words; ignored)");
    return;
  }
  const LaneAccess a = lanes(offset, size);
  switch (a.reg) {
    case CR: write_cr(a.merge(cr_, value)); break;
    case CSR: csr_ = (csr_ & ~kCsrWritable) | (a.merge(csr_, value) & kCsrWritable); break;
    default: violations_.record(sched_.now(), "PWR", "write to a reserved offset"); return;
  }
  touch();
}

void Pwr::write_cr(std::uint32_t value) {
  if (value & CWUF) csr_ &= ~WUF;
  if (value & CSBF) csr_ &= ~SBF;
  std::uint32_t next = value & kCrStored;
  if ((next & kVos) != (cr_ & kVos) && (rcc_.pll_on() || rcc_.pll_locked())) {
    violations_.record(sched_.now(), "PWR", "VOS changed while the PLL is on (ignored)");
    next = (next & ~kVos) | (cr_ & kVos);
  }
  const bool vos_changed = (next & kVos) != (cr_ & kVos);
  cr_ = next;
  if (vos_changed && vos_listener_) vos_listener_();
}

void Pwr::reset() {
  const bool vos_changed = (cr_ & kVos) != (kCrReset & kVos);
  cr_ = kCrReset;
  csr_ = 0;
  touch();
  if (vos_changed && vos_listener_) vos_listener_();
}

}  // namespace vsim
