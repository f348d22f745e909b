#include "periph/rcc.hpp"

#include <cstdio>

#include "periph/pwr.hpp"
#include "periph/register_lanes.hpp"

namespace vsim {

namespace {

// CR
constexpr std::uint32_t HSION = 1u << 0, HSIRDY = 1u << 1, HSITRIM = 0x1Fu << 3;
constexpr std::uint32_t HSEON = 1u << 16, HSEBYP = 1u << 18, CSSON = 1u << 19;
constexpr std::uint32_t PLLON = 1u << 24, PLLRDY = 1u << 25, PLLI2SON = 1u << 26,
                        PLLI2SRDY = 1u << 27;
constexpr std::uint32_t kCrWritable = HSION | HSITRIM | HSEON | HSEBYP | CSSON | PLLON | PLLI2SON;
constexpr std::uint32_t kCrReset = HSION | HSIRDY | (16u << 3) | (Rcc::kHsiCal << 8);

// PLLCFGR: PLLM 5:0, PLLN 14:6, PLLP 17:16, PLLSRC 22, PLLQ 27:24; bit 29 is reserved and
// reads 1 out of reset, so reserved bits keep whatever they hold.
constexpr std::uint32_t kPllcfgrWritable = 0x0F43'7FFF;
constexpr std::uint32_t kPllcfgrReset = 0x2400'3010;
constexpr std::uint32_t PLLSRC_HSE = 1u << 22;

// CFGR: SW 1:0, SWS 3:2 (read-only), HPRE 7:4, bits 9:8 reserved, PPRE1 12:10, PPRE2 15:13,
// RTCPRE, MCO1, I2SSRC, MCO1PRE, MCO2PRE, MCO2 above.
constexpr std::uint32_t kCfgrWritable = 0xFFFF'FCF3;

// CIR: ready flags 5:0 and CSSF 7 (read-only), enables 13:8, clear bits 21:16 and 23.
constexpr unsigned LSIRDYF = 0, LSERDYF = 1, HSIRDYF = 2, PLLRDYF = 4, PLLI2SRDYF = 5;
constexpr std::uint32_t kCirEnables = 0x3F00;

constexpr std::uint32_t kAhb1Bits = 0x0060'109F;  // GPIOA-E, GPIOH, CRC, DMA1, DMA2
constexpr std::uint32_t kAhb2Bits = 0x0000'0080;  // OTG FS
constexpr std::uint32_t kApb1Bits = 0x10E2'C80F;  // TIM2-5, WWDG, SPI2/3, USART2, I2C1-3, PWR
constexpr std::uint32_t kApb2Bits = 0x0007'7931;  // TIM1, USART1/6, ADC1, SDIO, SPI1/4, SYSCFG, TIM9-11
constexpr std::uint32_t kAhb1LpBits = 0x0061'909F;  // as AHB1 plus FLITF and SRAM1
constexpr std::uint32_t kAhb1LpReset = 0x0061'900F, kAhb2LpReset = 0x0000'0080,
                        kApb1LpReset = 0x10E2'C80F, kApb2LpReset = 0x0007'7930;

// BDCR: LSEON 0, LSERDY 1 (read-only), LSEBYP 2, RTCSEL 9:8, RTCEN 15, BDRST 16.
constexpr std::uint32_t LSEON = 1u << 0, LSERDY = 1u << 1, BDRST = 1u << 16;
constexpr std::uint32_t kBdcrWritable = 0x0001'8305;

// CSR: LSION 0, LSIRDY 1 (read-only), RMVF 24, reset flags 31:25. Power-on sets BOR, PIN, POR.
constexpr std::uint32_t LSION = 1u << 0, LSIRDY = 1u << 1, RMVF = 1u << 24;
constexpr std::uint32_t kCsrResetFlags = 0xFE00'0000;
constexpr std::uint32_t kCsrReset = 0x0E00'0000;

constexpr std::uint32_t kSscgrWritable = 0xCFFF'FFFF;
constexpr std::uint32_t kPlli2scfgrWritable = 0x7000'7FC0;  // PLLI2SN 14:6, PLLI2SR 30:28
constexpr std::uint32_t kPlli2scfgrReset = 0x2000'3000;
constexpr std::uint32_t kDckcfgrWritable = 1u << 24;  // TIMPRE

unsigned ahb_divider(std::uint32_t hpre) {
  static constexpr unsigned kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  return (hpre & 8u) ? kDiv[hpre & 7u] : 1u;
}
unsigned apb_divider(std::uint32_t ppre) { return (ppre & 4u) ? (2u << (ppre & 3u)) : 1u; }

std::string mhz(std::uint64_t hz) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f MHz", static_cast<double>(hz) / 1e6);
  return buf;
}

struct GateBit {
  RccEnableRegister reg;
  unsigned bit;
};
constexpr GateBit gate_bit(RccGate g) {
  switch (g) {
    case RccGate::GPIOA: return {RccEnableRegister::AHB1ENR, 0};
    case RccGate::GPIOB: return {RccEnableRegister::AHB1ENR, 1};
    case RccGate::GPIOC: return {RccEnableRegister::AHB1ENR, 2};
    case RccGate::GPIOH: return {RccEnableRegister::AHB1ENR, 7};
    case RccGate::I2C1: return {RccEnableRegister::APB1ENR, 21};
    case RccGate::USART2: return {RccEnableRegister::APB1ENR, 17};
    case RccGate::PWR: return {RccEnableRegister::APB1ENR, 28};
    case RccGate::SYSCFG: return {RccEnableRegister::APB2ENR, 14};
  }
  return {RccEnableRegister::AHB1ENR, 0};
}
constexpr RccGate kGates[] = {RccGate::GPIOA, RccGate::GPIOB, RccGate::GPIOC, RccGate::GPIOH,
                              RccGate::I2C1,  RccGate::USART2, RccGate::PWR, RccGate::SYSCFG};

// The reset register that holds each enable register's blocks in reset.
RccEnableRegister enable_register_of_reset(std::uint32_t rstr_offset) {
  switch (rstr_offset) {
    case Rcc::AHB2RSTR: return RccEnableRegister::AHB2ENR;
    case Rcc::APB1RSTR: return RccEnableRegister::APB1ENR;
    case Rcc::APB2RSTR: return RccEnableRegister::APB2ENR;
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

Rcc::Rcc(Scheduler& sched, ViolationLog& violations, IrqSink& irq)
    : sched_(sched),
      violations_(violations),
      irq_(irq),
      cr_(kCrReset),
      pllcfgr_(kPllcfgrReset),
      cfgr_(0),
      cir_(0),
      ahb1lpenr_(kAhb1LpReset),
      ahb2lpenr_(kAhb2LpReset),
      apb1lpenr_(kApb1LpReset),
      apb2lpenr_(kApb2LpReset),
      csr_(kCsrReset),
      plli2scfgr_(kPlli2scfgrReset) {
  last_clocks_ = {sysclk_hz(), hclk_hz(), pclk1_hz(), pclk2_hz()};
}

// ---- derived clocks ----

SysclkSource Rcc::sysclk_source() const { return static_cast<SysclkSource>((cfgr_ >> 2) & 3u); }
bool Rcc::pll_on() const { return (cr_ & PLLON) != 0; }
bool Rcc::pll_locked() const { return (cr_ & PLLRDY) != 0; }

std::uint32_t Rcc::pll_input_hz() const {
  if (pllcfgr_ & PLLSRC_HSE) return 0;  // no crystal on this board
  const std::uint32_t m = pllcfgr_ & 0x3Fu;
  return m == 0 ? 0 : kHsiHz / m;
}

std::uint32_t Rcc::pll_output_hz() const {
  const std::uint64_t n = (pllcfgr_ >> 6) & 0x1FFu;
  const std::uint64_t p = 2u * (((pllcfgr_ >> 16) & 3u) + 1u);
  const std::uint32_t m = pllcfgr_ & 0x3Fu;
  if (m == 0 || (pllcfgr_ & PLLSRC_HSE)) return 0;
  // Exact: (16 MHz * N / M) / P without rounding the PLL input first.
  return static_cast<std::uint32_t>(std::uint64_t{kHsiHz} * n / m / p);
}

std::uint32_t Rcc::sysclk_hz() const {
  switch (sysclk_source()) {
    case SysclkSource::PLL: return pll_output_hz();
    case SysclkSource::HSE: return 0;
    default: return kHsiHz;
  }
}
std::uint32_t Rcc::hclk_hz() const { return sysclk_hz() / ahb_divider((cfgr_ >> 4) & 0xFu); }
std::uint32_t Rcc::pclk1_hz() const { return hclk_hz() / apb_divider((cfgr_ >> 10) & 7u); }
std::uint32_t Rcc::pclk2_hz() const { return hclk_hz() / apb_divider((cfgr_ >> 13) & 7u); }

bool Rcc::clock_enabled(RccGate gate) const {
  const GateBit g = gate_bit(gate);
  std::uint32_t reg = 0;
  switch (g.reg) {
    case RccEnableRegister::AHB1ENR: reg = ahb1enr_; break;
    case RccEnableRegister::AHB2ENR: reg = ahb2enr_; break;
    case RccEnableRegister::APB1ENR: reg = apb1enr_; break;
    case RccEnableRegister::APB2ENR: reg = apb2enr_; break;
  }
  return (reg >> g.bit) & 1u;
}

// ---- register interface ----

std::uint32_t Rcc::read(std::uint32_t offset, unsigned size) {
  const LaneAccess a = lanes(offset, size);
  return a.extract(read_word(a.reg));
}

void Rcc::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const LaneAccess a = lanes(offset, size);
  write_word(a.reg, a.merge(read_word(a.reg), value));
}

std::uint32_t Rcc::read_word(std::uint32_t reg) const {
  switch (reg) {
    case CR: return cr_;
    case PLLCFGR: return pllcfgr_;
    case CFGR: return cfgr_;
    case CIR: return cir_;
    case AHB1RSTR: return ahb1rstr_;
    case AHB2RSTR: return ahb2rstr_;
    case APB1RSTR: return apb1rstr_;
    case APB2RSTR: return apb2rstr_;
    case AHB1ENR: return ahb1enr_;
    case AHB2ENR: return ahb2enr_;
    case APB1ENR: return apb1enr_;
    case APB2ENR: return apb2enr_;
    case AHB1LPENR: return ahb1lpenr_;
    case AHB2LPENR: return ahb2lpenr_;
    case APB1LPENR: return apb1lpenr_;
    case APB2LPENR: return apb2lpenr_;
    case BDCR: return bdcr_;
    case CSR: return csr_;
    case SSCGR: return sscgr_;
    case PLLI2SCFGR: return plli2scfgr_;
    case DCKCFGR: return dckcfgr_;
    default: return 0;  // reserved: reads as zero
  }
}

void Rcc::write_word(std::uint32_t reg, std::uint32_t value) {
  touch();
  switch (reg) {
    case CR: write_cr(value); break;
    case PLLCFGR: write_pllcfgr(value); break;
    case CFGR: write_cfgr(value); break;
    case CIR: write_cir(value); break;
    case AHB1RSTR: write_reset(ahb1rstr_, reg, value, kAhb1Bits); break;
    case AHB2RSTR: write_reset(ahb2rstr_, reg, value, kAhb2Bits); break;
    case APB1RSTR: write_reset(apb1rstr_, reg, value, kApb1Bits); break;
    case APB2RSTR: write_reset(apb2rstr_, reg, value, kApb2Bits); break;
    case AHB1ENR: write_enable(ahb1enr_, RccEnableRegister::AHB1ENR, value, kAhb1Bits); break;
    case AHB2ENR: write_enable(ahb2enr_, RccEnableRegister::AHB2ENR, value, kAhb2Bits); break;
    case APB1ENR: write_enable(apb1enr_, RccEnableRegister::APB1ENR, value, kApb1Bits); break;
    case APB2ENR: write_enable(apb2enr_, RccEnableRegister::APB2ENR, value, kApb2Bits); break;
    case AHB1LPENR: ahb1lpenr_ = value & kAhb1LpBits; break;
    case AHB2LPENR: ahb2lpenr_ = value & kAhb2Bits; break;
    case APB1LPENR: apb1lpenr_ = value & kApb1Bits; break;
    case APB2LPENR: apb2lpenr_ = value & kApb2Bits; break;
    case BDCR: write_bdcr(value); break;
    case CSR: write_csr(value); break;
    case SSCGR:
      if (pll_on() || pll_locked())
        violation("SSCGR written while the main PLL is on (ignored)");
      else
        sscgr_ = value & kSscgrWritable;
      break;
    case PLLI2SCFGR:
      if (cr_ & (PLLI2SON | PLLI2SRDY))
        violation("PLLI2SCFGR written while PLLI2S is on (ignored)");
      else
        plli2scfgr_ = (plli2scfgr_ & ~kPlli2scfgrWritable) | (value & kPlli2scfgrWritable);
      break;
    case DCKCFGR: dckcfgr_ = value & kDckcfgrWritable; break;
    default: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "write to reserved offset 0x%02x", reg);
      violation(buf);
    }
  }
}

bool Rcc::hsi_feeds_sysclk() const {
  const SysclkSource s = sysclk_source();
  return s == SysclkSource::HSI || (s == SysclkSource::PLL && !(pllcfgr_ & PLLSRC_HSE));
}

void Rcc::write_cr(std::uint32_t value) {
  const std::uint32_t old = cr_;
  std::uint32_t next = (cr_ & ~kCrWritable) | (value & kCrWritable);

  // Hardware keeps a clock on while it feeds SYSCLK.
  if (hsi_feeds_sysclk()) next |= HSION;
  if (sysclk_source() == SysclkSource::PLL) next |= PLLON;
  // HSEBYP can only change while HSE is off.
  if (old & HSEON) next = (next & ~HSEBYP) | (old & HSEBYP);
  cr_ = next;

  const std::uint32_t rose = next & ~old, fell = old & ~next;

  if (fell & HSION) {
    sched_.cancel(hsi_ready_);
    cr_ &= ~HSIRDY;
    if ((cr_ & (PLLON | PLLRDY)) && !(pllcfgr_ & PLLSRC_HSE)) stop_pll_now();
    sched_.cancel(plli2s_lock_);
    cr_ &= ~PLLI2SRDY;
  }
  if ((rose & HSION) && !(cr_ & HSIRDY)) {
    sched_.after(hsi_ready_, kHsiStartTime);
  }

  if (rose & PLLON) start_pll();
  if (fell & PLLON) {
    cancel_pll();
    if (cr_ & PLLRDY) sched_.after(pll_stop_, kPllStopTime);
  }

  if (rose & PLLI2SON) {
    if (pll_input_hz() != 0 && (cr_ & HSIRDY)) {
      const std::uint64_t vco = std::uint64_t{pll_input_hz()} * ((plli2scfgr_ >> 6) & 0x1FFu);
      if (vco < 192'000'000 || vco > 432'000'000)
        violation("PLLI2S started with its VCO at " + mhz(vco) + ", outside 192-432 MHz");
      sched_.after(plli2s_lock_, kPllLockTime);
    }
  }
  if (fell & PLLI2SON) {
    sched_.cancel(plli2s_lock_);
    cr_ &= ~PLLI2SRDY;
  }
}

void Rcc::start_pll() {
  validate_pll_config();
  schedule_lock();
}

void Rcc::schedule_lock() {
  cancel_pll();
  // A PLL fed from a source that is not running, or programmed to give no clock, never locks.
  if (pll_never_locks_ || pll_output_hz() == 0 || !(cr_ & HSIRDY)) return;
  sched_.after(pll_lock_, kPllLockTime);
}

void Rcc::stop_pll_now() {
  cancel_pll();
  touch();
  const bool was_locked = cr_ & PLLRDY;
  cr_ &= ~PLLRDY;
  if (was_locked) clocks_changed();
}

void Rcc::validate_pll_config() {
  const std::uint32_t m = pllcfgr_ & 0x3Fu;
  const std::uint32_t n = (pllcfgr_ >> 6) & 0x1FFu;
  const std::uint32_t q = (pllcfgr_ >> 24) & 0xFu;
  if (pllcfgr_ & PLLSRC_HSE) violation("PLL started from HSE, which this board does not fit");
  if (m < 2) {
    violation("PLL started with PLLM " + std::to_string(m) + ", outside 2-63");
  } else {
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
  if (cr_ & (PLLON | PLLRDY)) {
    violation("PLLCFGR written while the main PLL is on (ignored)");
    return;
  }
  pllcfgr_ = (pllcfgr_ & ~kPllcfgrWritable) | (value & kPllcfgrWritable);
}

void Rcc::write_cfgr(std::uint32_t value) {
  std::uint32_t next = (cfgr_ & ~kCfgrWritable) | (value & kCfgrWritable);
  if ((next & 3u) == 3u) {
    violation("CFGR.SW = 11, which selects no clock on this part (SW unchanged)");
    next = (next & ~3u) | (cfgr_ & 3u);
  }
  cfgr_ = next;
  try_switch();
  clocks_changed();
}

void Rcc::write_cir(std::uint32_t value) {
  const std::uint32_t clear = ((value >> 16) & 0xBFu);
  cir_ = ((cir_ & ~clear) & 0xBFu) | (value & kCirEnables);
}

void Rcc::write_enable(std::uint32_t& reg, RccEnableRegister which, std::uint32_t value,
                       std::uint32_t writable) {
  const std::uint32_t next = value & writable;
  const std::uint32_t rose = next & ~reg;
  reg = next;
  for (unsigned bit = 0; bit < 32; ++bit)
    if (rose & (1u << bit)) enable_events_.push_back({sched_.now(), which, bit});
}

void Rcc::write_reset(std::uint32_t& reg, std::uint32_t reg_offset, std::uint32_t value,
                      std::uint32_t writable) {
  const std::uint32_t next = value & writable;
  const std::uint32_t rose = next & ~reg;
  reg = next;
  if (!reset_listener_ || !rose) return;
  const RccEnableRegister group = enable_register_of_reset(reg_offset);
  for (RccGate g : kGates) {
    const GateBit b = gate_bit(g);
    if (b.reg == group && (rose & (1u << b.bit))) reset_listener_(g);
  }
}

void Rcc::write_bdcr(std::uint32_t value) {
  if (!pwr_ || !pwr_->backup_write_enabled()) {
    violation("BDCR written while the backup domain is write-protected (PWR_CR.DBP = 0)");
    return;
  }
  const std::uint32_t old = bdcr_;
  if (value & BDRST) {
    sched_.cancel(lse_ready_);
    bdcr_ = BDRST;
    return;
  }
  bdcr_ = (bdcr_ & LSERDY) | (value & kBdcrWritable);
  if ((bdcr_ & LSEON) && !(old & LSEON)) {
    sched_.after(lse_ready_, kLseStartTime);
  }
  if (!(bdcr_ & LSEON)) {
    sched_.cancel(lse_ready_);
    bdcr_ &= ~LSERDY;
  }
}

void Rcc::write_csr(std::uint32_t value) {
  const std::uint32_t old = csr_;
  csr_ = (csr_ & ~LSION) | (value & LSION);
  if (value & RMVF) csr_ &= ~kCsrResetFlags;
  if ((csr_ & LSION) && !(old & LSION)) {
    sched_.after(lsi_ready_, kLsiStartTime);
  }
  if (!(csr_ & LSION)) {
    sched_.cancel(lsi_ready_);
    csr_ &= ~LSIRDY;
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
    irq_.raise_irq(kRccIrq);
  }
}

bool Rcc::source_ready(SysclkSource s) const {
  switch (s) {
    case SysclkSource::HSI: return (cr_ & HSIRDY) != 0;
    case SysclkSource::PLL: return (cr_ & PLLRDY) != 0;
    default: return false;  // HSE never starts on this board
  }
}

void Rcc::try_switch() {
  const auto target = static_cast<SysclkSource>(cfgr_ & 3u);
  if (target == sysclk_source() || !source_ready(target)) return;
  cfgr_ = (cfgr_ & ~0xCu) | (static_cast<std::uint32_t>(target) << 2);
  clocks_changed();
}

void Rcc::clocks_changed() {
  const Clocks now{sysclk_hz(), hclk_hz(), pclk1_hz(), pclk2_hz()};
  if (now != last_clocks_) {
    last_clocks_ = now;
    if (now.sysclk > kMaxSysclkHz)
      violation("SYSCLK " + mhz(now.sysclk) + " above the 84 MHz maximum");
    if (now.pclk1 > kMaxPclk1Hz) violation("PCLK1 " + mhz(now.pclk1) + " above the 42 MHz maximum");
    if (now.pclk2 > kMaxPclk2Hz) violation("PCLK2 " + mhz(now.pclk2) + " above the 84 MHz maximum");
    notify_hclk(now.hclk);
  }
  for (auto& cb : clock_listeners_) cb();
}

void Rcc::set_pll_never_locks(bool never) {
  pll_never_locks_ = never;
  if (never && pll_on()) {
    cancel_pll();
  } else if (pll_on() && !pll_locked() && !pll_lock_.armed() && !pll_stop_.armed()) {
    schedule_lock();
  }
}

void Rcc::system_reset() {
  cancel_pll();
  for (Event* e : {&plli2s_lock_, &hsi_ready_, &lsi_ready_}) sched_.cancel(*e);
  constexpr std::uint32_t PINRSTF = 1u << 26, SFTRSTF = 1u << 28;
  cr_ = kCrReset;
  pllcfgr_ = kPllcfgrReset;
  cfgr_ = cir_ = 0;
  ahb1rstr_ = ahb2rstr_ = apb1rstr_ = apb2rstr_ = 0;
  ahb1enr_ = ahb2enr_ = apb1enr_ = apb2enr_ = 0;
  ahb1lpenr_ = kAhb1LpReset;
  ahb2lpenr_ = kAhb2LpReset;
  apb1lpenr_ = kApb1LpReset;
  apb2lpenr_ = kApb2LpReset;
  csr_ = (csr_ & kCsrResetFlags) | PINRSTF | SFTRSTF;
  sscgr_ = dckcfgr_ = 0;
  plli2scfgr_ = kPlli2scfgrReset;
  touch();
  clocks_changed();
}

void Rcc::cancel_pll() {
  sched_.cancel(pll_lock_);
  sched_.cancel(pll_stop_);
}

void Rcc::hsi_ready() {
  touch();
  set_ready_flag(HSIRDY, HSIRDYF);
  try_switch();
}

void Rcc::pll_lock() {
  touch();
  set_ready_flag(PLLRDY, PLLRDYF);
  try_switch();
  clocks_changed();
}

void Rcc::plli2s_lock() {
  touch();
  set_ready_flag(PLLI2SRDY, PLLI2SRDYF);
}

void Rcc::lse_ready() {
  touch();
  bdcr_ |= LSERDY;
  flag_ready(LSERDYF);
}

void Rcc::lsi_ready() {
  touch();
  csr_ |= LSIRDY;
  flag_ready(LSIRDYF);
}

void Rcc::violation(std::string what) { violations_.record(sched_.now(), "RCC", std::move(what)); }

}  // namespace vsim
