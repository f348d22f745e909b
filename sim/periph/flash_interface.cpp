#include "periph/flash_interface.hpp"

#include "periph/register_lanes.hpp"

namespace vsim {

namespace {

// ACR: LATENCY 3:0, PRFTEN 8, ICEN 9, DCEN 10, ICRST 11, DCRST 12.
constexpr std::uint32_t PRFTEN = 1u << 8, ICEN = 1u << 9, DCEN = 1u << 10, ICRST = 1u << 11, DCRST = 1u << 12;
constexpr std::uint32_t kAcrWritable = 0x0000'1F0F;

constexpr std::uint32_t kKey1 = 0x4567'0123, kKey2 = 0xCDEF'89AB;
constexpr std::uint32_t kOptKey1 = 0x0819'2A3B, kOptKey2 = 0x4C5D'6E7F;

// SR: EOP 0, OPERR 1, WRPERR 4, PGAERR 5, PGPERR 6, PGSERR 7, RDERR 8 (write 1 to clear), BSY 16.
constexpr std::uint32_t kSrClearable = 0x0000'01F3;

// CR: PG 0, SER 1, MER 2, SNB 6:3, PSIZE 9:8, STRT 16, EOPIE 24, ERRIE 25, LOCK 31.
constexpr std::uint32_t STRT = 1u << 16, LOCK = 1u << 31;
constexpr std::uint32_t kCrWritable = 0x8301'03FF;
constexpr std::uint32_t kCrReset = LOCK;

// OPTCR: OPTLOCK 0, OPTSTRT 1, BOR_LEV 3:2, WDG_SW 5, nRST_STOP 6, nRST_STDBY 7, RDP 15:8,
// nWRP 23:16, SPRMOD 31; bits 27:24 are reserved and read 1. The reset value is what the
// factory option bytes load: no read protection (0xAA), no write protection, BOR off.
constexpr std::uint32_t OPTLOCK = 1u << 0, OPTSTRT = 1u << 1;
constexpr std::uint32_t kOptcrWritable = 0x80FF'FFEF;
constexpr std::uint32_t kOptcrReset = 0x0FFF'AAED;

}  // namespace

FlashInterface::FlashInterface(Scheduler& sched, ViolationLog& violations)
    : sched_(sched), violations_(violations), cr_(kCrReset), optcr_(kOptcrReset) {}

void FlashInterface::reset() {
  // No latency notification: the whole chip resets at once, and checking 0 wait states
  // against a clock tree not reset yet would report a conflict that never exists.
  acr_ = sr_ = 0;
  cr_ = kCrReset;
  optcr_ = kOptcrReset;
  key_stage_ = optkey_stage_ = 0;
  cr_locked_for_good_ = optcr_locked_for_good_ = false;
  touch();
}

std::uint32_t FlashInterface::max_hclk_hz(unsigned wait_states) {
  return 30'000'000u * (wait_states + 1u);
}

std::uint32_t FlashInterface::read(std::uint32_t offset, unsigned size) {
  const LaneAccess a = lanes(offset, size);
  switch (a.reg) {
    case ACR: return a.extract(acr_);
    case SR: return a.extract(sr_);
    case CR: return a.extract(cr_);
    case OPTCR: return a.extract(optcr_);
    default: return 0;  // the key registers are write-only
  }
}

void FlashInterface::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const LaneAccess a = lanes(offset, size);
  touch();
  switch (a.reg) {
    case ACR: write_acr(a.merge(acr_, value)); break;
    case KEYR:
      write_key(a.place(value), key_stage_, kKey1, kKey2, cr_locked_for_good_, cr_, LOCK, "KEYR");
      break;
    case OPTKEYR:
      write_key(a.place(value), optkey_stage_, kOptKey1, kOptKey2, optcr_locked_for_good_, optcr_,
                OPTLOCK, "OPTKEYR");
      break;
    case SR: sr_ &= ~(a.place(value) & kSrClearable); break;
    case CR: write_cr(a.merge(cr_, value)); break;
    case OPTCR: write_optcr(a.merge(optcr_, value)); break;
    default: violation("write to a reserved offset");
  }
}

void FlashInterface::write_acr(std::uint32_t value) {
  std::uint32_t next = value & kAcrWritable;
  // The cache reset bits may only be written while their cache is disabled.
  if ((acr_ & ICEN) && ((next ^ acr_) & ICRST)) {
    violation("ACR.ICRST written while the instruction cache is enabled (ignored)");
    next = (next & ~ICRST) | (acr_ & ICRST);
  }
  if ((acr_ & DCEN) && ((next ^ acr_) & DCRST)) {
    violation("ACR.DCRST written while the data cache is enabled (ignored)");
    next = (next & ~DCRST) | (acr_ & DCRST);
  }
  const bool latency_changed = (next & 0xFu) != (acr_ & 0xFu);
  const bool access_changed = ((next ^ acr_) & (0xFu | PRFTEN | ICEN | DCEN)) != 0;
  acr_ = next;
  if (latency_changed && latency_listener_) latency_listener_();
  if (access_changed && access_listener_) access_listener_();
}

void FlashInterface::write_key(std::uint32_t value, unsigned& stage, std::uint32_t first,
                               std::uint32_t second, bool& locked_for_good, std::uint32_t& reg,
                               std::uint32_t lock_bit, const char* what) {
  const std::string name = what;
  if (locked_for_good) {
    violation(name + " written after a wrong key; locked until reset");
    return;
  }
  if (!(reg & lock_bit)) {
    violation(name + " written while already unlocked (ignored)");
    return;
  }
  if (stage == 0 && value == first) {
    stage = 1;
    return;
  }
  if (stage == 1 && value == second) {
    stage = 0;
    reg &= ~lock_bit;
    return;
  }
  stage = 0;
  locked_for_good = true;
  violation("wrong key sequence on " + name + "; locked until reset (a bus error on the chip)");
}

void FlashInterface::write_cr(std::uint32_t value) {
  if (cr_ & LOCK) {
    violation("CR written while locked (ignored)");
    return;
  }
  if (value & STRT) violation("CR.STRT: flash erase is not modelled (ignored)");
  cr_ = value & kCrWritable & ~STRT;
}

void FlashInterface::write_optcr(std::uint32_t value) {
  if (optcr_ & OPTLOCK) {
    violation("OPTCR written while locked (ignored)");
    return;
  }
  if (value & OPTSTRT) violation("OPTCR.OPTSTRT: option byte programming is not modelled (ignored)");
  optcr_ = (optcr_ & ~kOptcrWritable) | (value & kOptcrWritable & ~OPTSTRT);
}

void FlashInterface::violation(std::string what) {
  violations_.record(sched_.now(), "FLASH", std::move(what));
}

}  // namespace vsim
