// Power controller (PWR): the regulator voltage scale and backup-domain access.
//
// On this part the VOS field resets to scale 2 (CR = 0x0000_8000). VOS can be changed only
// while the main PLL is off; the programmed scale is applied when the PLL runs, and with the
// PLL off the regulator sits in scale 3. CSR.VOSRDY reads 1 once the programmed scale is in
// force, i.e. while the PLL is locked. A VOS write with the PLL on is ignored, as on the chip,
// and recorded as a violation. Registers take half-word and word accesses only; a byte access
// is a violation and is ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/listeners.hpp"
#include "core/mmio.hpp"
#include "core/scheduler.hpp"
#include "core/violations.hpp"

namespace vsim {

class Rcc;

namespace pwr {
// Register offsets.
inline constexpr std::uint32_t CR = 0x00, CSR = 0x04;
// CR: LPDS 0, PDDS 1, CWUF 2 and CSBF 3 (write 1 to clear CSR flags, read 0), PVDE 4, PLS 7:5,
// DBP 8, FPDS 9, LPLVDS 10, MRLVDS 11, ADCDC1 13, VOS 15:14.
inline constexpr std::uint32_t CR_CWUF = 1u << 2, CR_CSBF = 1u << 3;
inline constexpr std::uint32_t CR_WRITABLE = 0x0000'EFF3;
inline constexpr std::uint32_t CR_VOS = 3u << 14;
inline constexpr std::uint32_t CR_RESET = 2u << 14;  // scale 2

// CSR: WUF 0, SBF 1, PVDO 2, BRR 3, EWUP 8, BRE 9, VOSRDY 14.
inline constexpr std::uint32_t CSR_WUF = 1u << 0, CSR_SBF = 1u << 1, CSR_BRR = 1u << 3, CSR_BRE = 1u << 9,
                               CSR_VOSRDY = 1u << 14;
inline constexpr std::uint32_t CSR_WRITABLE = 0x0000'0300;
}  // namespace pwr

class Pwr : public MmioDevice {
 public:
  // Follows the PLL through `rcc` (which must outlive it).
  Pwr(const Instance& instance, Scheduler& sched, ViolationLog& violations, Rcc& rcc);

  std::uint32_t serve_read(std::uint32_t offset, unsigned size) override;
  void serve_write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

  // The programmed VOS field (1 = scale 3, 2 = scale 2; 0 and 3 select those scales too).
  unsigned vos_field() const noexcept { return (cr_ >> 14) & 3u; }
  // The scale the regulator is in now: 3 with the PLL off, else the programmed one.
  unsigned effective_scale() const;
  // Highest HCLK the effective scale allows.
  std::uint32_t max_hclk_hz() const;
  bool backup_write_enabled() const noexcept { return (cr_ & (1u << 8)) != 0; }

  // Called after a write changes the VOS field.
  void on_vos_change(std::function<void()> cb) { vos_listeners_.add(std::move(cb)); }

  // Registers back to their reset values (RCC APB1RSTR.PWRRST).
  void reset() override;

 private:
  void write_cr(std::uint32_t value);

  Rcc& rcc_;
  std::uint32_t cr_;
  std::uint32_t csr_;
  Listeners<> vos_listeners_;
};

}  // namespace vsim
