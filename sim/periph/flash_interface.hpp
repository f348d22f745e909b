// Embedded-flash interface registers: wait states, prefetch and caches, and the
// keys and controls of the programming paths.
//
// ACR holds LATENCY, PRFTEN, ICEN, DCEN; ICRST/DCRST are stored like the chip does, and
// setting either while its cache is enabled is a violation (the manual allows it only with
// the cache off). The new latency is in force as soon as ACR is written, so reading it back
// confirms it.
//
// Programming and erasing flash is not modelled. The key sequences are: KEYR 0x45670123 then
// 0xCDEF89AB clears CR.LOCK; OPTKEYR 0x08192A3B then 0x4C5D6E7F clears OPTCR.OPTLOCK. A wrong
// key locks the register until reset (on the chip also a bus error; here a violation). CR and
// OPTCR writes while unlocked are stored; setting CR.STRT or OPTCR.OPTSTRT records a violation
// "not modelled" and does nothing. SR error flags are write-1-to-clear and never set.
// All access sizes are accepted (the chip's flash interface takes byte writes to ACR and CR).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/listeners.hpp"
#include "core/mmio.hpp"
#include "core/scheduler.hpp"
#include "core/violations.hpp"

namespace vsim {

namespace flash {
// Register offsets.
inline constexpr std::uint32_t ACR = 0x00, KEYR = 0x04, OPTKEYR = 0x08, SR = 0x0C, CR = 0x10,
                               OPTCR = 0x14;
// ACR: LATENCY 3:0, PRFTEN 8, ICEN 9, DCEN 10, ICRST 11, DCRST 12.
inline constexpr std::uint32_t ACR_LATENCY = 0xFu, ACR_PRFTEN = 1u << 8;
inline constexpr std::uint32_t ACR_ICEN = 1u << 9, ACR_DCEN = 1u << 10, ACR_ICRST = 1u << 11, ACR_DCRST = 1u << 12;
inline constexpr std::uint32_t ACR_WRITABLE = 0x0000'1F0F;


// SR: EOP 0, OPERR 1, WRPERR 4, PGAERR 5, PGPERR 6, PGSERR 7, RDERR 8 (write 1 to clear), BSY 16.
inline constexpr std::uint32_t SR_WRITABLE = 0x0000'01F3;

// CR: PG 0, SER 1, MER 2, SNB 6:3, PSIZE 9:8, STRT 16, EOPIE 24, ERRIE 25, LOCK 31.
inline constexpr std::uint32_t CR_STRT = 1u << 16, CR_LOCK = 1u << 31;
inline constexpr std::uint32_t CR_WRITABLE = 0x8301'03FF;
inline constexpr std::uint32_t CR_RESET = CR_LOCK;

// OPTCR: OPTLOCK 0, OPTSTRT 1, BOR_LEV 3:2, WDG_SW 5, nRST_STOP 6, nRST_STDBY 7, RDP 15:8,
// nWRP 23:16, SPRMOD 31; bits 27:24 are reserved and read 1. The reset value is what the
// factory option bytes load: no read protection (0xAA), no write protection, BOR off.
inline constexpr std::uint32_t OPTCR_OPTLOCK = 1u << 0, OPTCR_OPTSTRT = 1u << 1;
inline constexpr std::uint32_t OPTCR_WRITABLE = 0x80FF'FFEF;
inline constexpr std::uint32_t OPTCR_RESET = 0x0FFF'AAED;
}  // namespace flash

class FlashInterface : public MmioDevice {
 public:
  FlashInterface(const Instance& instance, Scheduler& sched, ViolationLog& violations);

  std::uint32_t serve_read(std::uint32_t offset, unsigned size) override;
  void serve_write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

  unsigned latency() const noexcept { return acr_ & flash::ACR_LATENCY; }
  bool prefetch_enabled() const noexcept { return (acr_ & (1u << 8)) != 0; }
  bool icache_enabled() const noexcept { return (acr_ & (1u << 9)) != 0; }
  bool dcache_enabled() const noexcept { return (acr_ & (1u << 10)) != 0; }

  // Highest HCLK that `wait_states` allow at 2.7-3.6 V supply: 30 MHz per cycle of access.
  static std::uint32_t max_hclk_hz(unsigned wait_states);

  // System reset: registers back to their reset values, both locks closed, a wrong-key lock
  // lifted.
  void reset() override;

  // Called after a write changes LATENCY.
  void on_latency_change(std::function<void()> cb) { latency_listeners_.add(std::move(cb)); }
  // Called after a write changes what the core's flash reads cost: LATENCY, PRFTEN, ICEN or
  // DCEN.
  void on_access_change(std::function<void()> cb) { access_listeners_.add(std::move(cb)); }

 private:
  void write_acr(std::uint32_t value);
  void write_key(std::uint32_t value, unsigned& stage, std::uint32_t first, std::uint32_t second,
                 bool& locked_for_good, std::uint32_t& reg, std::uint32_t lock_bit,
                 const char* what);
  void write_cr(std::uint32_t value);
  void write_optcr(std::uint32_t value);

  std::uint32_t acr_ = 0;
  std::uint32_t sr_ = 0;
  std::uint32_t cr_;
  std::uint32_t optcr_;
  unsigned key_stage_ = 0;
  unsigned optkey_stage_ = 0;
  bool cr_locked_for_good_ = false;
  bool optcr_locked_for_good_ = false;
  Listeners<> latency_listeners_;
  Listeners<> access_listeners_;
};

}  // namespace vsim
