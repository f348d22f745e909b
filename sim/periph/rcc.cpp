/*
 * Turns register writes into oscillator events, bus clock frequencies and peripheral gate state. A
 * write is merged into a whole word and passed to its register's handler, which applies it at once
 * or arms a scheduler event; that event later sets a ready bit, may raise the interrupt and may
 * complete a waiting SYSCLK switch. Changes of the clock configuration meet in clocks_changed(),
 * which refreshes the cached frequencies, checks the limits and calls the listeners. It derives
 * the clocks from the registers, so these must be stored first. Nominal clocks serve the checks,
 * running clocks the getters and enable delays.
 */
#include "periph/rcc.hpp"

#include <cstdio>
#include <stdexcept>

#include "periph/pwr.hpp"
#include "periph/register_lanes.hpp"

namespace vsim {

namespace {

// HPRE below 8 leaves the clock undivided. The steps skip 32: 0xB divides by 16 and 0xC by 64.
unsigned ahb_divider(std::uint32_t hpre) {
  static constexpr unsigned kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  return (hpre & 8u) ? kDiv[hpre & 7u] : 1u;
}
// PPRE below 4 leaves the clock undivided; 4, 5, 6 and 7 divide by 2, 4, 8 and 16.
unsigned apb_divider(std::uint32_t ppre) { return (ppre & 4u) ? (2u << (ppre & 3u)) : 1u; }

std::string mhz(std::uint64_t hz) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f MHz", static_cast<double>(hz) / 1e6);
  return buf;
}

// The reset register that holds each enable register's blocks in reset.
RccEnableRegister enable_register_of_reset(std::uint32_t rstr_offset) {
  switch (rstr_offset) {
    case rcc::AHB2RSTR: return RccEnableRegister::AHB2ENR;
    case rcc::APB1RSTR: return RccEnableRegister::APB1ENR;
    case rcc::APB2RSTR: return RccEnableRegister::APB2ENR;
    // Stands for AHB1RSTR, the one other offset write_word() passes down to here.
    default: return RccEnableRegister::AHB1ENR;
  }
}

}  // namespace

std::string_view to_string(RccEnableRegister r) {
  switch (r) {
    case RccEnableRegister::AHB1ENR: return "AHB1ENR";
    case RccEnableRegister::AHB2ENR: return "AHB2ENR";
    case RccEnableRegister::APB1ENR: return "APB1ENR";
    case RccEnableRegister::APB2ENR: return "APB2ENR";
  }
  return "?";
}

Rcc::Rcc(const Instance& instance, Scheduler& sched, ViolationLog& violations, IrqSink& irq)
    : MmioDevice(instance,
                 {AccessRules::kAny,
                  {rcc::CR, rcc::PLLCFGR, rcc::CFGR, rcc::CIR, rcc::AHB1RSTR, rcc::AHB2RSTR, rcc::APB1RSTR,
                   rcc::APB2RSTR, rcc::AHB1ENR, rcc::AHB2ENR, rcc::APB1ENR, rcc::APB2ENR, rcc::AHB1LPENR,
                   rcc::AHB2LPENR, rcc::APB1LPENR, rcc::APB2LPENR, rcc::BDCR, rcc::CSR, rcc::SSCGR,
                   rcc::PLLI2SCFGR, rcc::DCKCFGR}},
                 violations, sched),
      sched_(sched),
      irq_(irq),
      irqn_(instance.irq(0)),
      cr_(rcc::CR_RESET),
      pllcfgr_(rcc::PLLCFGR_RESET),
      cfgr_(0),
      cir_(0),
      ahb1lpenr_(rcc::AHB1LPENR_RESET),
      ahb2lpenr_(rcc::AHB2LPENR_RESET),
      apb1lpenr_(rcc::APB1LPENR_RESET),
      apb2lpenr_(rcc::APB2LPENR_RESET),
      csr_(rcc::CSR_RESET),
      plli2scfgr_(rcc::PLLI2SCFGR_RESET) {
  // Needs the registers initialised above. Seeding last_clocks_ from the result makes the first
  // clocks_changed() compare with the HSI reset state instead of with zeros.
  update_clocks();
  last_clocks_ = nominal_;
}

// ---- derived clocks ----

SysclkSource Rcc::sysclk_source() const { return static_cast<SysclkSource>((cfgr_ >> 2) & 3u); }
bool Rcc::pll_on() const { return (cr_ & rcc::CR_PLLON) != 0; }
bool Rcc::pll_locked() const { return (cr_ & rcc::CR_PLLRDY) != 0; }

std::uint32_t Rcc::pll_input_hz() const {
  if (pllcfgr_ & rcc::PLLCFGR_PLLSRC) return 0;  // no crystal on this board
  const std::uint32_t m = pllcfgr_ & 0x3Fu;
  return m == 0 ? 0 : kHsiHz / m;
}

// With PLLM 16, PLLN 336 and a PLLP field of 1 (divide by 4), this gives 16 MHz * 336 / 16 / 4 =
// 84 MHz. The product 5376000000 does not fit 32 bits, hence the 64-bit arithmetic. A result of 0
// means the PLL has no usable input.
std::uint32_t Rcc::pll_output_hz() const {
  const std::uint64_t n = (pllcfgr_ >> 6) & 0x1FFu;
  const std::uint64_t p = 2u * (((pllcfgr_ >> 16) & 3u) + 1u);
  const std::uint32_t m = pllcfgr_ & 0x3Fu;
  if (m == 0 || (pllcfgr_ & rcc::PLLCFGR_PLLSRC)) return 0;
  // Exact: (16 MHz * N / M) / P without rounding the PLL input first.
  return static_cast<std::uint32_t>(std::uint64_t{kHsiHz} * n / m / p);
}

BusClocks Rcc::derive_nominal() const {
  BusClocks c;
  // Follows SWS, not SW: a requested switch leaves the clocks alone until try_switch() carries it
  // out.
  switch (sysclk_source()) {
    case SysclkSource::PLL: c.sysclk = pll_output_hz(); break;
    case SysclkSource::HSE: c.sysclk = 0; break;
    default: c.sysclk = kHsiHz; break;
  }
  c.hclk = c.sysclk / ahb_divider((cfgr_ >> 4) & 0xFu);
  c.pclk1 = c.hclk / apb_divider((cfgr_ >> 10) & 7u);
  c.pclk2 = c.hclk / apb_divider((cfgr_ >> 13) & 7u);
  return c;
}

// SYSCLK is the HSI multiplied and divided, the bus clocks are SYSCLK divided: each runs off
// by the HSI's own ratio.
std::uint32_t Rcc::running(std::uint32_t nominal_hz) const {
  if (hsi_error_ppm_ == 0 || !hsi_feeds_sysclk()) return nominal_hz;
  // The added half million rounds to the nearest hertz: at +10000 ppm, 84000000 becomes 84840000.
  // The limits in set_hsi_error_ppm() keep the factor positive, so the cast to unsigned holds.
  const std::uint64_t scaled = std::uint64_t{nominal_hz} * static_cast<std::uint64_t>(1'000'000 + hsi_error_ppm_);
  return static_cast<std::uint32_t>((scaled + 500'000) / 1'000'000);
}

// Every write of CFGR (SWS included), PLLCFGR or the HSI error comes through here, so the
// clocks read per bus edge and per access are the registers' without deriving them again.
void Rcc::update_clocks() {
  nominal_ = derive_nominal();
  running_ = {running(nominal_.sysclk), running(nominal_.hclk), running(nominal_.pclk1), running(nominal_.pclk2)};
}

void Rcc::set_hsi_error_ppm(std::int32_t ppm) {
  if (ppm < kMinHsiErrorPpm || ppm > kMaxHsiErrorPpm)
    throw std::invalid_argument("HSI error of " + std::to_string(ppm) + " ppm outside the data sheet's -8 % to +4.5 %");
  if (ppm == hsi_error_ppm_) return;
  hsi_error_ppm_ = ppm;
  update_clocks();
  // The nominal clocks have not moved, so clocks_changed() would skip this notification. Calling
  // the listeners directly also keeps the limits from being judged on an HSI error.
  notify_hclk(hclk_hz());
  clock_listeners_();
}

bool Rcc::clock_enabled(RccGate g) const {
  std::uint32_t reg = 0;
  switch (g.reg) {
    case RccEnableRegister::AHB1ENR: reg = ahb1enr_; break;
    case RccEnableRegister::AHB2ENR: reg = ahb2enr_; break;
    case RccEnableRegister::APB1ENR: reg = apb1enr_; break;
    case RccEnableRegister::APB2ENR: reg = apb2enr_; break;
  }
  // The gate's bit must be below 32, both for this shift and as an index into ready_at_.
  return (reg >> g.bit) & 1u;
}

Time Rcc::clock_ready_at(RccGate g) const {
  return ready_at_[static_cast<unsigned>(g.reg)][g.bit];
}

// ---- register interface ----

std::uint32_t Rcc::serve_read(std::uint32_t offset, unsigned size) {
  const LaneAccess a = lanes(offset, size);
  return a.extract(read_word(a.reg));
}

void Rcc::serve_write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const LaneAccess a = lanes(offset, size);
  // A byte or half-word write is filled up with the register's present value, so the other lanes
  // write back what they hold. The clear bits of CIR and RMVF of CSR are not stored, so they merge
  // as 0 and trigger nothing.
  write_word(a.reg, a.merge(read_word(a.reg), value));
}

std::uint32_t Rcc::read_word(std::uint32_t reg) const {
  switch (reg) {
    case rcc::CR: return cr_;
    case rcc::PLLCFGR: return pllcfgr_;
    case rcc::CFGR: return cfgr_;
    case rcc::CIR: return cir_;
    case rcc::AHB1RSTR: return ahb1rstr_;
    case rcc::AHB2RSTR: return ahb2rstr_;
    case rcc::APB1RSTR: return apb1rstr_;
    case rcc::APB2RSTR: return apb2rstr_;
    case rcc::AHB1ENR: return ahb1enr_;
    case rcc::AHB2ENR: return ahb2enr_;
    case rcc::APB1ENR: return apb1enr_;
    case rcc::APB2ENR: return apb2enr_;
    case rcc::AHB1LPENR: return ahb1lpenr_;
    case rcc::AHB2LPENR: return ahb2lpenr_;
    case rcc::APB1LPENR: return apb1lpenr_;
    case rcc::APB2LPENR: return apb2lpenr_;
    case rcc::BDCR: return bdcr_;
    case rcc::CSR: return csr_;
    case rcc::SSCGR: return sscgr_;
    case rcc::PLLI2SCFGR: return plli2scfgr_;
    case rcc::DCKCFGR: return dckcfgr_;
    default: return 0;  // reserved: reads as zero
  }
}

void Rcc::write_word(std::uint32_t reg, std::uint32_t value) {
  touch();
  switch (reg) {
    case rcc::CR: write_cr(value); break;
    case rcc::PLLCFGR: write_pllcfgr(value); break;
    case rcc::CFGR: write_cfgr(value); break;
    case rcc::CIR: write_cir(value); break;
    case rcc::AHB1RSTR: write_reset(ahb1rstr_, reg, value, rcc::AHB1ENR_WRITABLE); break;
    case rcc::AHB2RSTR: write_reset(ahb2rstr_, reg, value, rcc::AHB2ENR_WRITABLE); break;
    case rcc::APB1RSTR: write_reset(apb1rstr_, reg, value, rcc::APB1ENR_WRITABLE); break;
    case rcc::APB2RSTR: write_reset(apb2rstr_, reg, value, rcc::APB2ENR_WRITABLE); break;
    case rcc::AHB1ENR: write_enable(ahb1enr_, RccEnableRegister::AHB1ENR, value, rcc::AHB1ENR_WRITABLE); break;
    case rcc::AHB2ENR: write_enable(ahb2enr_, RccEnableRegister::AHB2ENR, value, rcc::AHB2ENR_WRITABLE); break;
    case rcc::APB1ENR: write_enable(apb1enr_, RccEnableRegister::APB1ENR, value, rcc::APB1ENR_WRITABLE); break;
    case rcc::APB2ENR: write_enable(apb2enr_, RccEnableRegister::APB2ENR, value, rcc::APB2ENR_WRITABLE); break;
    case rcc::AHB1LPENR: ahb1lpenr_ = value & rcc::AHB1LPENR_WRITABLE; break;
    case rcc::AHB2LPENR: ahb2lpenr_ = value & rcc::AHB2ENR_WRITABLE; break;
    case rcc::APB1LPENR: apb1lpenr_ = value & rcc::APB1ENR_WRITABLE; break;
    case rcc::APB2LPENR: apb2lpenr_ = value & rcc::APB2ENR_WRITABLE; break;
    case rcc::BDCR: write_bdcr(value); break;
    case rcc::CSR: write_csr(value); break;
    case rcc::SSCGR:
      // PLLRDY counts as well as PLLON, because the PLL runs on for kPllStopTime after it is
      // switched off.
      if (pll_on() || pll_locked())
        violation("SSCGR written while the main PLL is on (ignored)");
      else
        sscgr_ = value & rcc::SSCGR_WRITABLE;
      break;
    case rcc::PLLI2SCFGR:
      if (cr_ & (rcc::CR_PLLI2SON | rcc::CR_PLLI2SRDY))
        violation("PLLI2SCFGR written while PLLI2S is on (ignored)");
      else
        plli2scfgr_ = (plli2scfgr_ & ~rcc::PLLI2SCFGR_WRITABLE) | (value & rcc::PLLI2SCFGR_WRITABLE);
      break;
    case rcc::DCKCFGR: dckcfgr_ = value & rcc::DCKCFGR_WRITABLE; break;
    default: break;
  }
}

bool Rcc::hsi_feeds_sysclk() const {
  const SysclkSource s = sysclk_source();
  return s == SysclkSource::HSI || (s == SysclkSource::PLL && !(pllcfgr_ & rcc::PLLCFGR_PLLSRC));
}

void Rcc::write_cr(std::uint32_t value) {
  const std::uint32_t old = cr_;
  // The ready bits and the HSI calibration lie outside CR_WRITABLE, so software cannot change them
  // here.
  std::uint32_t next = (cr_ & ~rcc::CR_WRITABLE) | (value & rcc::CR_WRITABLE);

  // Hardware keeps a clock on while it feeds SYSCLK.
  if (hsi_feeds_sysclk()) next |= rcc::CR_HSION;
  if (sysclk_source() == SysclkSource::PLL) next |= rcc::CR_PLLON;
  // HSEBYP can only change while HSE is off.
  if (old & rcc::CR_HSEON) next = (next & ~rcc::CR_HSEBYP) | (old & rcc::CR_HSEBYP);
  cr_ = next;

  // Edges are taken from the corrected value: an attempt to clear PLLON while the PLL feeds SYSCLK
  // shows no falling edge and starts no stop.
  const std::uint32_t rose = next & ~old, fell = old & ~next;

  if (fell & rcc::CR_HSION) {
    sched_.cancel(hsi_ready_);
    cr_ &= ~rcc::CR_HSIRDY;
    if ((cr_ & (rcc::CR_PLLON | rcc::CR_PLLRDY)) && !(pllcfgr_ & rcc::PLLCFGR_PLLSRC)) stop_pll_now();
    sched_.cancel(plli2s_lock_);
    cr_ &= ~rcc::CR_PLLI2SRDY;
  }
  if ((rose & rcc::CR_HSION) && !(cr_ & rcc::CR_HSIRDY)) {
    sched_.after(hsi_ready_, kHsiStartTime);
  }

  if (rose & rcc::CR_PLLON) start_pll();
  // A PLL still waiting for its lock just loses the pending event. A locked one keeps PLLRDY until
  // pll_stop_ fires and runs stop_pll_now().
  if (fell & rcc::CR_PLLON) {
    cancel_pll();
    if (cr_ & rcc::CR_PLLRDY) sched_.after(pll_stop_, kPllStopTime);
  }

  if (rose & rcc::CR_PLLI2SON) {
    if (pll_input_hz() != 0 && (cr_ & rcc::CR_HSIRDY)) {
      // PLLI2S shares the main PLL's input divider. With PLLM 16 the input is 1 MHz, and the reset
      // PLLI2SN of 192 puts the VCO at 192 MHz, just inside the range. A VCO outside it is
      // recorded, but the lock is scheduled all the same.
      const std::uint64_t vco = std::uint64_t{pll_input_hz()} * ((plli2scfgr_ >> 6) & 0x1FFu);
      if (vco < 192'000'000 || vco > 432'000'000)
        violation("PLLI2S started with its VCO at " + mhz(vco) + ", outside 192-432 MHz");
      sched_.after(plli2s_lock_, kPllLockTime);
    }
  }
  // Unlike the main PLL, PLLI2S loses its ready bit at once, with no stop time.
  if (fell & rcc::CR_PLLI2SON) {
    sched_.cancel(plli2s_lock_);
    cr_ &= ~rcc::CR_PLLI2SRDY;
  }
}

void Rcc::start_pll() {
  validate_pll_config();
  schedule_lock();
}

void Rcc::schedule_lock() {
  // Also drops a pending stop, which would otherwise clear PLLRDY under a PLL that has been
  // switched on again.
  cancel_pll();
  // A PLL fed from a source that is not running, or programmed to give no clock, never locks.
  if (pll_never_locks_ || pll_output_hz() == 0 || !(cr_ & rcc::CR_HSIRDY)) return;
  sched_.after(pll_lock_, kPllLockTime);
}

void Rcc::stop_pll_now() {
  cancel_pll();
  touch();
  const bool was_locked = cr_ & rcc::CR_PLLRDY;
  cr_ &= ~rcc::CR_PLLRDY;
  // The listeners must hear of a lost lock even if no frequency moves, since Pwr's effective scale
  // depends on it.
  if (was_locked) clocks_changed();
}

// Records violations and returns nothing, so start_pll() goes on to schedule_lock() whatever is
// found here.
void Rcc::validate_pll_config() {
  const std::uint32_t m = pllcfgr_ & 0x3Fu;
  const std::uint32_t n = (pllcfgr_ >> 6) & 0x1FFu;
  const std::uint32_t q = (pllcfgr_ >> 24) & 0xFu;
  if (pllcfgr_ & rcc::PLLCFGR_PLLSRC) violation("PLL started from HSE, which this board does not fit");
  // Keeps PLLM 0 out of the divisions below.
  if (m < 2) {
    violation("PLL started with PLLM " + std::to_string(m) + ", outside 2-63");
  } else {
    // Both limits are inclusive: PLLM 8 gives 2 MHz and passes, PLLM 7 gives about 2.286 MHz and
    // is recorded.
    const std::uint32_t in = kHsiHz / m;
    if (in < 1'000'000 || in > 2'000'000)
      violation("PLL started with its input at " + mhz(in) + ", outside 1-2 MHz");
    const std::uint64_t vco = std::uint64_t{kHsiHz} * n / m;
    if (vco < 192'000'000 || vco > 432'000'000)
      violation("PLL started with its VCO at " + mhz(vco) + ", outside 192-432 MHz");
  }
  if (q < 2) violation("PLL started with PLLQ " + std::to_string(q) + ", outside 2-15");
}

void Rcc::write_pllcfgr(std::uint32_t value) {
  if (cr_ & (rcc::CR_PLLON | rcc::CR_PLLRDY)) {
    violation("PLLCFGR written while the main PLL is on (ignored)");
    return;
  }
  pllcfgr_ = (pllcfgr_ & ~rcc::PLLCFGR_WRITABLE) | (value & rcc::PLLCFGR_WRITABLE);
  // No listener is called, because SYSCLK cannot be on the PLL here: write_cr() holds PLLON set
  // while it is.
  update_clocks();
}

void Rcc::write_cfgr(std::uint32_t value) {
  std::uint32_t next = (cfgr_ & ~rcc::CFGR_WRITABLE) | (value & rcc::CFGR_WRITABLE);
  // Only the SW field falls back to its old value; prescalers in the same write still take effect.
  if ((next & 3u) == 3u) {
    violation("CFGR.SW = 11, which selects no clock on this part (SW unchanged)");
    next = (next & ~3u) | (cfgr_ & 3u);
  }
  // The whole value is stored before the switch, so new prescalers apply together with the new
  // source. Selecting an 84 MHz PLL and PPRE1 = 4 in one write takes PCLK1 straight to 42 MHz,
  // with no false report of 84 MHz.
  cfgr_ = next;
  try_switch();
  // Covers a write that changes prescalers without switching the source. After a switch the
  // frequencies compare equal, so no limit is reported twice, but the clock listeners are called
  // again.
  clocks_changed();
}

void Rcc::write_cir(std::uint32_t value) {
  // Clear bits sit 16 above their flags. Writing 0x00101000 clears the PLL ready flag, bit 4, and
  // leaves its enable, bit 12, set. The enables are replaced by the written ones, while flags not
  // named for clearing survive.
  const std::uint32_t clear = ((value >> 16) & 0xBFu);
  cir_ = ((cir_ & ~clear) & 0xBFu) | (value & rcc::CIR_RDYIE);
}

void Rcc::write_enable(std::uint32_t& reg, RccEnableRegister which, std::uint32_t value,
                       std::uint32_t writable) {
  const std::uint32_t next = value & writable;
  // Bits that were already set open no new delay window and add no event.
  const std::uint32_t rose = next & ~reg;
  reg = next;
  if (!rose) return;
  unsigned cycles = 2;  // AHB peripherals
  // A prescaler of 4 gives 5 HCLK cycles. The prescaler comes from CFGR as it stands now, so a
  // later change does not move a window already open.
  if (which == RccEnableRegister::APB1ENR) cycles = 1 + apb_divider((cfgr_ >> 10) & 7u);
  if (which == RccEnableRegister::APB2ENR) cycles = 1 + apb_divider((cfgr_ >> 13) & 7u);
  const std::uint64_t hz = hclk_hz();
  // Rounds up to a whole picosecond so that the window does not end early: 2 cycles at 16 MHz are
  // 125000 ps, 5 cycles at 84 MHz are 59524 ps. With HCLK at 0 there is no delay, which also
  // avoids dividing by zero.
  const Time delay = hz ? (cycles * kPicosPerSecond + hz - 1) / hz : 0;
  for (unsigned bit = 0; bit < 32; ++bit)
    if (rose & (1u << bit)) {
      enable_events_.push({sched_.now(), which, bit});
      ready_at_[static_cast<unsigned>(which)][bit] = sched_.now() + delay;
    }
}

void Rcc::write_reset(std::uint32_t& reg, std::uint32_t reg_offset, std::uint32_t value,
                      std::uint32_t writable) {
  const std::uint32_t next = value & writable;
  // A reset bit acts on its rising edge. Software must clear it before setting it can reset the
  // block again.
  const std::uint32_t rose = next & ~reg;
  reg = next;
  if (reset_listeners_.empty() || !rose) return;
  const RccEnableRegister group = enable_register_of_reset(reg_offset);
  for (unsigned bit = 0; bit < 32; ++bit)
    if (rose & (1u << bit)) reset_listeners_(RccGate{group, bit});
}

void Rcc::write_bdcr(std::uint32_t value) {
  // An Rcc with no Pwr connected refuses the write just as a protected one does.
  if (!pwr_ || !pwr_->backup_write_enabled()) {
    violation("BDCR written while the backup domain is write-protected (PWR_CR.DBP = 0)");
    return;
  }
  const std::uint32_t old = bdcr_;
  // Backup reset wins over the other bits of the same write: they are dropped, a starting LSE is
  // cancelled, and BDRST itself stays set until software writes it back to 0.
  if (value & rcc::BDCR_BDRST) {
    sched_.cancel(lse_ready_);
    bdcr_ = rcc::BDCR_BDRST;
    return;
  }
  bdcr_ = (bdcr_ & rcc::BDCR_LSERDY) | (value & rcc::BDCR_WRITABLE);
  // Writing LSEON again while it is set does not restart the start-up time.
  if ((bdcr_ & rcc::BDCR_LSEON) && !(old & rcc::BDCR_LSEON)) {
    sched_.after(lse_ready_, kLseStartTime);
  }
  if (!(bdcr_ & rcc::BDCR_LSEON)) {
    sched_.cancel(lse_ready_);
    bdcr_ &= ~rcc::BDCR_LSERDY;
  }
}

void Rcc::write_csr(std::uint32_t value) {
  const std::uint32_t old = csr_;
  // LSION is the one bit stored from the write. RMVF just triggers the clearing below and so reads
  // back as 0.
  csr_ = (csr_ & ~rcc::CSR_LSION) | (value & rcc::CSR_LSION);
  if (value & rcc::CSR_RMVF) csr_ &= ~rcc::CSR_RESET_FLAGS;
  if ((csr_ & rcc::CSR_LSION) && !(old & rcc::CSR_LSION)) {
    sched_.after(lsi_ready_, kLsiStartTime);
  }
  // Without the cancel, a start-up still under way would set LSIRDY on an oscillator that is off.
  if (!(csr_ & rcc::CSR_LSION)) {
    sched_.cancel(lsi_ready_);
    csr_ &= ~rcc::CSR_LSIRDY;
  }
}

// ---- oscillator and switch sequencing ----

void Rcc::set_ready_flag(std::uint32_t cr_rdy_bit, unsigned cir_flag_bit) {
  cr_ |= cr_rdy_bit;
  flag_ready(cir_flag_bit);
}

void Rcc::flag_ready(unsigned cir_flag_bit) {
  // The CIR flag is set only when its interrupt is enabled.
  if (cir_ & (1u << (cir_flag_bit + 8))) {
    cir_ |= 1u << cir_flag_bit;
    irq_.raise_irq(irqn_);
  }
}

bool Rcc::source_ready(SysclkSource s) const {
  switch (s) {
    case SysclkSource::HSI: return (cr_ & rcc::CR_HSIRDY) != 0;
    case SysclkSource::PLL: return (cr_ & rcc::CR_PLLRDY) != 0;
    default: return false;  // HSE never starts on this board
  }
}

// A waiting switch has no state of its own: it is simply SW differing from SWS. Hence this runs
// after a CFGR write and again when a possible source becomes ready. SW = 1 (HSE) is kept in the
// register but does not get past source_ready().
void Rcc::try_switch() {
  const auto target = static_cast<SysclkSource>(cfgr_ & 3u);
  if (target == sysclk_source() || !source_ready(target)) return;
  cfgr_ = (cfgr_ & ~0xCu) | (static_cast<std::uint32_t>(target) << 2);
  clocks_changed();
}

void Rcc::clocks_changed() {
  update_clocks();
  const BusClocks now = nominal_;
  // Limits are judged only when a nominal clock has moved, so rewriting CFGR with the same clocks
  // does not repeat a violation. The new clocks are in force even when they break a limit.
  if (now != last_clocks_) {
    last_clocks_ = now;
    if (now.sysclk > kMaxSysclkHz)
      violation("SYSCLK " + mhz(now.sysclk) + " above the 84 MHz maximum");
    if (now.pclk1 > kMaxPclk1Hz) violation("PCLK1 " + mhz(now.pclk1) + " above the 42 MHz maximum");
    if (now.pclk2 > kMaxPclk2Hz) violation("PCLK2 " + mhz(now.pclk2) + " above the 84 MHz maximum");
    notify_hclk(hclk_hz());
  }
  // Called even with unchanged frequencies, because a change of the PLL's lock state comes through
  // here too.
  clock_listeners_();
}

void Rcc::set_pll_never_locks(bool never) {
  pll_never_locks_ = never;
  // Stops a lock that is still pending; a PLLRDY already set is left as it is.
  if (never && pll_on()) {
    cancel_pll();
  } else if (pll_on() && !pll_locked() && !pll_lock_.armed() && !pll_stop_.armed()) {
    schedule_lock();
  }
}

void Rcc::reset() {
  cancel_pll();
  // lse_ready_ is left armed on purpose: the LSE belongs to the backup domain, which a system
  // reset keeps, so its start-up carries on. The events cancelled here would set ready bits in
  // registers that are about to be reset.
  for (Event* e : {&plli2s_lock_, &hsi_ready_, &lsi_ready_}) sched_.cancel(*e);
  cr_ = rcc::CR_RESET;
  pllcfgr_ = rcc::PLLCFGR_RESET;
  cfgr_ = cir_ = 0;
  ahb1rstr_ = ahb2rstr_ = apb1rstr_ = apb2rstr_ = 0;
  ahb1enr_ = ahb2enr_ = apb1enr_ = apb2enr_ = 0;
  ahb1lpenr_ = rcc::AHB1LPENR_RESET;
  ahb2lpenr_ = rcc::AHB2LPENR_RESET;
  apb1lpenr_ = rcc::APB1LPENR_RESET;
  apb2lpenr_ = rcc::APB2LPENR_RESET;
  // LSION and LSIRDY are dropped, so firmware must start the LSI again after a reset.
  csr_ = (csr_ & rcc::CSR_RESET_FLAGS) | rcc::CSR_PINRSTF | rcc::CSR_SFTRSTF;
  sscgr_ = dckcfgr_ = 0;
  plli2scfgr_ = rcc::PLLI2SCFGR_RESET;
  touch();
  // Comes last, so that listeners see the complete reset state. The PLL fault and the HSI error
  // outlive the reset.
  clocks_changed();
}

void Rcc::cancel_pll() {
  sched_.cancel(pll_lock_);
  sched_.cancel(pll_stop_);
}

void Rcc::hsi_ready() {
  touch();
  set_ready_flag(rcc::CR_HSIRDY, rcc::CIR_HSIRDYF_Pos);
  try_switch();
}

void Rcc::pll_lock() {
  touch();
  set_ready_flag(rcc::CR_PLLRDY, rcc::CIR_PLLRDYF_Pos);
  // PLLRDY must already be set, or source_ready() would refuse the switch. Firmware that selected
  // the PLL before it locked gets its SYSCLK change here.
  try_switch();
  // Reports the lock itself, which matters to listeners even when SYSCLK stays on the HSI.
  clocks_changed();
}

// PLLI2S cannot feed SYSCLK, so no switch is tried and no clock listener is called.
void Rcc::plli2s_lock() {
  touch();
  set_ready_flag(rcc::CR_PLLI2SRDY, rcc::CIR_PLLI2SRDYF_Pos);
}

void Rcc::lse_ready() {
  touch();
  // LSERDY lives in BDCR and LSIRDY in CSR, so these two handlers set their own bit and call
  // flag_ready() directly; set_ready_flag() writes CR.
  bdcr_ |= rcc::BDCR_LSERDY;
  flag_ready(rcc::CIR_LSERDYF_Pos);
}

void Rcc::lsi_ready() {
  touch();
  csr_ |= rcc::CSR_LSIRDY;
  flag_ready(rcc::CIR_LSIRDYF_Pos);
}


}  // namespace vsim
