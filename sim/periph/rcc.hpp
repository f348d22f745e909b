// Reset and clock control (RCC): oscillators, the main PLL, the system clock
// switch, the bus prescalers and the peripheral clock gates.
//
// Status bits follow the oscillators with their start-up times on virtual time:
// - HSI is running and ready out of reset (CR = 0x0000_XX83: HSION, HSIRDY, HSITRIM 16, and
//   the factory calibration in HSICAL, here kHsiCal).
// - The main PLL reports PLLRDY kPllLockTime after PLLON is set (the data sheet's typical lock
//   time is 75-100 us; we take the upper figure) and drops it kPllStopTime after PLLON is
//   cleared. set_pll_never_locks() keeps PLLRDY low for ever.
// - The board fits no HSE crystal: HSEON is stored but HSERDY never sets.
// - LSI and LSE become ready after kLsiStartTime / kLseStartTime.
// - SWS follows SW only once the selected source is ready; a switch to a source that is not
//   ready yet is carried out when it becomes ready (as the reference manual describes).
//
// The HSI may run off its nominal 16 MHz by a scenario's error (set_hsi_error_ppm, exact by
// default); every clock derived from it (the PLL, SYSCLK, HCLK, PCLK1/2) runs off by the same
// ratio, and the *_hz() getters give those running clocks. The checks below judge the
// configuration on nominal() instead, as the firmware's designer does: a part whose HSI runs
// 1 % fast with SYSCLK programmed to 84 MHz is not a firmware fault.
//
// What the silicon would not tolerate is recorded as a violation and the access is ignored:
// PLLCFGR/SSCGR written while the PLL runs, PLLI2SCFGR while PLLI2S runs, a PLL started with
// its input outside 1-2 MHz, its VCO outside 192-432 MHz or PLLQ below 2, SYSCLK above 84 MHz,
// PCLK1 above 42 MHz, SW = 11, BDCR written while PWR_CR.DBP is clear, writes to reserved
// offsets. HSION and PLLON cannot be cleared while their clock feeds SYSCLK (hardware keeps
// them set), which is not a violation.
//
// Clock gates: clearing an enable bit takes effect for the very next bus access. Setting one
// takes effect only after the delay the device errata give for this family: 2 HCLK cycles
// for a peripheral on AHB, 1 + (AHB/APB prescaler) HCLK cycles for one on APB, counted at
// the clocks in force when the bit is written. An access in between is lost on silicon
// (reading the enable register back first stalls the core long enough); clock_ready_at()
// gives the bus the end of that window.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock_tree.hpp"
#include "core/history.hpp"
#include "core/instance.hpp"
#include "core/irq.hpp"
#include "core/listeners.hpp"
#include "core/mmio.hpp"
#include "core/scheduler.hpp"
#include "core/time.hpp"
#include "core/violations.hpp"

namespace vsim {

class Pwr;

std::string_view to_string(RccEnableRegister r);

// A peripheral clock enable bit going from 0 to 1.
struct RccEnableEvent {
  Time time;
  RccEnableRegister reg;
  unsigned bit;
  bool operator==(const RccEnableEvent&) const = default;
};

enum class SysclkSource : std::uint8_t { HSI = 0, HSE = 1, PLL = 2 };

class Rcc : public MmioDevice, public ClockTree {
 public:
  static constexpr std::uint32_t kHsiHz = 16'000'000;
  static constexpr std::uint32_t kHsiCal = 0x66;  // factory trim byte of this simulated part
  // The data sheet's HSI accuracy: factory-calibrated, +/-1 % at 25 degC and -8 % to +4.5 %
  // over -40 to 105 degC; an error outside the wider band is not a part that meets it.
  static constexpr std::int32_t kMinHsiErrorPpm = -80'000;
  static constexpr std::int32_t kMaxHsiErrorPpm = 45'000;

  static constexpr Time kHsiStartTime = us(2);
  static constexpr Time kPllLockTime = us(100);
  static constexpr Time kPllStopTime = us(1);
  static constexpr Time kLsiStartTime = us(40);
  static constexpr Time kLseStartTime = ms(200);

  static constexpr std::uint32_t kMaxSysclkHz = 84'000'000;
  static constexpr std::uint32_t kMaxPclk1Hz = 42'000'000;
  static constexpr std::uint32_t kMaxPclk2Hz = 84'000'000;

  // `instance` gives the NVIC line of the RCC global interrupt (its only interrupt output).
  Rcc(const Instance& instance, Scheduler& sched, ViolationLog& violations, IrqSink& irq);

  // BDCR is write-protected unless PWR_CR.DBP is set; without a connected PWR it stays so.
  void connect_backup_domain(const Pwr& pwr) { pwr_ = &pwr; }

  std::uint32_t serve_read(std::uint32_t offset, unsigned size) override;
  void serve_write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

  std::uint32_t sysclk_hz() const override { return running_.sysclk; }
  std::uint32_t hclk_hz() const override { return running_.hclk; }
  std::uint32_t pclk1_hz() const override { return running_.pclk1; }
  std::uint32_t pclk2_hz() const override { return running_.pclk2; }
  BusClocks nominal() const override { return nominal_; }
  SysclkSource sysclk_source() const;  // SWS, the source actually in use
  bool pll_on() const;                 // PLLON
  bool pll_locked() const;             // PLLRDY

  // Whether the enable bit of `gate` is set; the bus asks before it forwards an access to a
  // gated block.
  bool clock_enabled(RccGate gate) const;
  // When the gate's last 0->1 enable became effective for the peripheral (0 if never set).
  Time clock_ready_at(RccGate gate) const;

  // The HSI's frequency error in parts per million, within kMin/kMaxHsiErrorPpm
  // (std::invalid_argument otherwise); the running clocks follow at once. A system reset
  // keeps it: it is the part's, not a register's.
  void set_hsi_error_ppm(std::int32_t ppm);
  std::int32_t hsi_error_ppm() const noexcept { return hsi_error_ppm_; }

  // Fault injection: the PLL never reports lock (PLLRDY stays 0).
  void set_pll_never_locks(bool never);

  // The 0->1 transitions of the peripheral enable bits, in order: the latest kKeptEnables at
  // least (a firmware that resets itself in a loop enables its clocks at every boot).
  static constexpr std::size_t kKeptEnables = 1024;
  const std::vector<RccEnableEvent>& enable_events() const noexcept { return enable_events_.items(); }

  // Called after any change of SYSCLK, HCLK, PCLK1, PCLK2 or of the PLL's lock state, in
  // addition to ClockTree's HCLK listener; any number of listeners.
  void on_clock_change(std::function<void()> cb) { clock_listeners_.add(std::move(cb)); }

  // System reset (NRST, SYSRESETREQ, watchdog): every register back to its reset value but
  // the backup domain (BDCR) and the CSR reset flags, which keep their value and gain PINRSTF
  // and SFTRSTF (the internal reset also pulls NRST). HCLK listeners see the HSI again. The
  // enable timeline is history and is kept.
  void reset() override;

  // Called for each reset bit software sets in an xxxRSTR register, with the gate at the same
  // position, so the board can put the block it gates back to its reset values.
  void on_peripheral_reset(std::function<void(RccGate)> cb) { reset_listeners_.add(std::move(cb)); }

 private:
  std::uint32_t read_word(std::uint32_t reg) const;
  void write_word(std::uint32_t reg, std::uint32_t value);
  void write_cr(std::uint32_t value);
  void write_pllcfgr(std::uint32_t value);
  void write_cfgr(std::uint32_t value);
  void write_cir(std::uint32_t value);
  void write_enable(std::uint32_t& reg, RccEnableRegister which, std::uint32_t value,
                    std::uint32_t writable);
  void write_reset(std::uint32_t& reg, std::uint32_t reg_offset, std::uint32_t value,
                   std::uint32_t writable);
  void write_bdcr(std::uint32_t value);
  void write_csr(std::uint32_t value);

  void start_pll();
  void schedule_lock();
  void stop_pll_now();
  void validate_pll_config();
  void set_ready_flag(std::uint32_t cr_rdy_bit, unsigned cir_flag_bit);
  // An oscillator became ready: its CIR flag and the RCC interrupt, if enabled.
  void flag_ready(unsigned cir_flag_bit);
  bool source_ready(SysclkSource s) const;
  bool hsi_feeds_sysclk() const;
  void try_switch();
  void clocks_changed();
  void update_clocks();
  BusClocks derive_nominal() const;
  std::uint32_t pll_input_hz() const;
  std::uint32_t pll_output_hz() const;  // nominal
  std::uint32_t running(std::uint32_t nominal_hz) const;
  void cancel_pll();  // a pending lock or stop
  void hsi_ready();
  void pll_lock();
  void plli2s_lock();
  void lse_ready();
  void lsi_ready();

  Scheduler& sched_;
  IrqSink& irq_;
  unsigned irqn_;
  const Pwr* pwr_ = nullptr;

  std::uint32_t cr_;
  std::uint32_t pllcfgr_;
  std::uint32_t cfgr_;
  std::uint32_t cir_;
  std::uint32_t ahb1rstr_ = 0, ahb2rstr_ = 0, apb1rstr_ = 0, apb2rstr_ = 0;
  std::uint32_t ahb1enr_ = 0, ahb2enr_ = 0, apb1enr_ = 0, apb2enr_ = 0;
  std::uint32_t ahb1lpenr_, ahb2lpenr_, apb1lpenr_, apb2lpenr_;
  std::uint32_t bdcr_ = 0;
  std::uint32_t csr_;
  std::uint32_t sscgr_ = 0;
  std::uint32_t plli2scfgr_;
  std::uint32_t dckcfgr_ = 0;

  bool pll_never_locks_ = false;
  Event pll_lock_{[this](Time) { pll_lock(); }};
  Event pll_stop_{[this](Time) { stop_pll_now(); }};
  Event plli2s_lock_{[this](Time) { plli2s_lock(); }};
  Event hsi_ready_{[this](Time) { hsi_ready(); }};
  Event lsi_ready_{[this](Time) { lsi_ready(); }};
  Event lse_ready_{[this](Time) { lse_ready(); }};

  Time ready_at_[4][32] = {};  // per enable register and bit, see clock_ready_at()
  std::int32_t hsi_error_ppm_ = 0;
  BusClocks nominal_{}, running_{};  // as the registers and the HSI error give them now
  BusClocks last_clocks_{};  // nominal, as last checked
  RecentHistory<RccEnableEvent, kKeptEnables> enable_events_;
  Listeners<> clock_listeners_;
  Listeners<RccGate> reset_listeners_;
};

namespace rcc {
// Register offsets.
inline constexpr std::uint32_t CR = 0x00, PLLCFGR = 0x04, CFGR = 0x08, CIR = 0x0C,
                               AHB1RSTR = 0x10, AHB2RSTR = 0x14, APB1RSTR = 0x20, APB2RSTR = 0x24,
                               AHB1ENR = 0x30, AHB2ENR = 0x34, APB1ENR = 0x40, APB2ENR = 0x44,
                               AHB1LPENR = 0x50, AHB2LPENR = 0x54, APB1LPENR = 0x60, APB2LPENR = 0x64,
                               BDCR = 0x70, CSR = 0x74, SSCGR = 0x80, PLLI2SCFGR = 0x84, DCKCFGR = 0x8C;

// CR
inline constexpr std::uint32_t CR_HSION = 1u << 0, CR_HSIRDY = 1u << 1, CR_HSITRIM = 0x1Fu << 3;
inline constexpr std::uint32_t CR_HSEON = 1u << 16, CR_HSEBYP = 1u << 18, CR_CSSON = 1u << 19;
inline constexpr std::uint32_t CR_PLLON = 1u << 24, CR_PLLRDY = 1u << 25, CR_PLLI2SON = 1u << 26,
                               CR_PLLI2SRDY = 1u << 27;
inline constexpr std::uint32_t CR_WRITABLE =
    CR_HSION | CR_HSITRIM | CR_HSEON | CR_HSEBYP | CR_CSSON | CR_PLLON | CR_PLLI2SON;
inline constexpr std::uint32_t CR_RESET = CR_HSION | CR_HSIRDY | (16u << 3) | (Rcc::kHsiCal << 8);

// PLLCFGR: PLLM 5:0, PLLN 14:6, PLLP 17:16, PLLSRC 22, PLLQ 27:24; bit 29 is reserved and
// reads 1 out of reset, so reserved bits keep whatever they hold.
inline constexpr std::uint32_t PLLCFGR_WRITABLE = 0x0F43'7FFF;
inline constexpr std::uint32_t PLLCFGR_RESET = 0x2400'3010;
inline constexpr std::uint32_t PLLCFGR_PLLSRC = 1u << 22;

// CFGR: SW 1:0, SWS 3:2 (read-only), HPRE 7:4, bits 9:8 reserved, PPRE1 12:10, PPRE2 15:13,
// RTCPRE, MCO1, I2SSRC, MCO1PRE, MCO2PRE, MCO2 above.
inline constexpr std::uint32_t CFGR_WRITABLE = 0xFFFF'FCF3;

// CIR: ready flags 5:0 and CSSF 7 (read-only), enables 13:8, clear bits 21:16 and 23.
inline constexpr unsigned CIR_LSIRDYF_Pos = 0, CIR_LSERDYF_Pos = 1, CIR_HSIRDYF_Pos = 2, CIR_PLLRDYF_Pos = 4,
                               CIR_PLLI2SRDYF_Pos = 5;
inline constexpr std::uint32_t CIR_RDYIE = 0x3F00;

inline constexpr std::uint32_t AHB1ENR_WRITABLE = 0x0060'109F;  // GPIOA-E, GPIOH, CRC, DMA1, DMA2
inline constexpr std::uint32_t AHB2ENR_WRITABLE = 0x0000'0080;  // OTG FS
inline constexpr std::uint32_t APB1ENR_WRITABLE = 0x10E2'C80F;  // TIM2-5, WWDG, SPI2/3, USART2, I2C1-3, PWR
inline constexpr std::uint32_t APB2ENR_WRITABLE = 0x0007'7931;  // TIM1, USART1/6, ADC1, SDIO, SPI1/4, SYSCFG, TIM9-11
inline constexpr std::uint32_t AHB1LPENR_WRITABLE = 0x0061'909F;  // as AHB1 plus FLITF and SRAM1
inline constexpr std::uint32_t AHB1LPENR_RESET = 0x0061'900F, AHB2LPENR_RESET = 0x0000'0080,
                               APB1LPENR_RESET = 0x10E2'C80F, APB2LPENR_RESET = 0x0007'7930;

// BDCR: LSEON 0, LSERDY 1 (read-only), LSEBYP 2, RTCSEL 9:8, RTCEN 15, BDRST 16.
inline constexpr std::uint32_t BDCR_LSEON = 1u << 0, BDCR_LSERDY = 1u << 1, BDCR_BDRST = 1u << 16;
inline constexpr std::uint32_t BDCR_WRITABLE = 0x0001'8305;

// CSR: LSION 0, LSIRDY 1 (read-only), RMVF 24, reset flags 31:25. Power-on sets BOR, PIN, POR.
inline constexpr std::uint32_t CSR_LSION = 1u << 0, CSR_LSIRDY = 1u << 1, CSR_RMVF = 1u << 24;
inline constexpr std::uint32_t CSR_PINRSTF = 1u << 26, CSR_SFTRSTF = 1u << 28;
inline constexpr std::uint32_t CSR_RESET_FLAGS = 0xFE00'0000;
inline constexpr std::uint32_t CSR_RESET = 0x0E00'0000;

inline constexpr std::uint32_t SSCGR_WRITABLE = 0xCFFF'FFFF;
inline constexpr std::uint32_t PLLI2SCFGR_WRITABLE = 0x7000'7FC0;  // PLLI2SN 14:6, PLLI2SR 30:28
inline constexpr std::uint32_t PLLI2SCFGR_RESET = 0x2000'3000;
inline constexpr std::uint32_t DCKCFGR_WRITABLE = 1u << 24;  // TIMPRE
}  // namespace rcc

}  // namespace vsim
