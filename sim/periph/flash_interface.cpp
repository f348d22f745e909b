/*
 * Models the flash controller's register block: it stores access settings, guards two control
 * registers behind key sequences, and records refused or unmodelled operations as violations.
 * Reads and writes of any size are first resolved to a register and byte lanes, then writes go to
 * a handler for that register. Both key registers share one routine, which works on the lock bit
 * of the control register it is given. Changes to the access settings are pushed to subscribers
 * once they are stored.
 */
#include "periph/flash_interface.hpp"

#include "periph/register_lanes.hpp"

namespace vsim {

namespace {

constexpr std::uint32_t kKey1 = 0x4567'0123, kKey2 = 0xCDEF'89AB;
constexpr std::uint32_t kOptKey1 = 0x0819'2A3B, kOptKey2 = 0x4C5D'6E7F;

}  // namespace

FlashInterface::FlashInterface(const Instance& instance, Scheduler& sched, ViolationLog& violations)
    : MmioDevice(instance,
                 {AccessRules::kAny, {flash::ACR, flash::KEYR, flash::OPTKEYR, flash::SR, flash::CR, flash::OPTCR}},
                 violations, sched),
      cr_(flash::CR_RESET), optcr_(flash::OPTCR_RESET) {}

void FlashInterface::reset() {
  // No latency notification: the whole chip resets at once, and checking 0 wait states
  // against a clock tree not reset yet would report a conflict that never exists.
  acr_ = sr_ = 0;
  cr_ = flash::CR_RESET;
  optcr_ = flash::OPTCR_RESET;
  key_stage_ = optkey_stage_ = 0;
  // Nothing else lifts a wrong-key lock, so firmware that sent a bad key stays locked out until
  // this runs.
  cr_locked_for_good_ = optcr_locked_for_good_ = false;
  touch();
}

// One wait state gives 30 MHz * 2 = 60 MHz; the largest LATENCY, 15, gives 480 MHz, which still
// fits 32 bits.
std::uint32_t FlashInterface::max_hclk_hz(unsigned wait_states) {
  return 30'000'000u * (wait_states + 1u);
}

std::uint32_t FlashInterface::serve_read(std::uint32_t offset, unsigned size) {
  const LaneAccess a = lanes(offset, size);
  switch (a.reg) {
    case flash::ACR: return a.extract(acr_);
    case flash::SR: return a.extract(sr_);
    case flash::CR: return a.extract(cr_);
    case flash::OPTCR: return a.extract(optcr_);
    default: return 0;  // the key registers are write-only
  }
}

void FlashInterface::serve_write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const LaneAccess a = lanes(offset, size);
  touch();
  switch (a.reg) {
    case flash::ACR: write_acr(a.merge(acr_, value)); break;
    case flash::KEYR:
      write_key(a.place(value), key_stage_, kKey1, kKey2, cr_locked_for_good_, cr_, flash::CR_LOCK, "KEYR");
      break;
    case flash::OPTKEYR:
      write_key(a.place(value), optkey_stage_, kOptKey1, kOptKey2, optcr_locked_for_good_, optcr_,
                flash::OPTCR_OPTLOCK, "OPTKEYR");
      break;
    // Uses the placed value, not a merge: merging would bring in stored 1s from unwritten lanes
    // and clear those flags too.
    case flash::SR: sr_ &= ~(a.place(value) & flash::SR_WRITABLE); break;
    case flash::CR: write_cr(a.merge(cr_, value)); break;
    case flash::OPTCR: write_optcr(a.merge(optcr_, value)); break;
    default: break;
  }
}

void FlashInterface::write_acr(std::uint32_t value) {
  std::uint32_t next = value & flash::ACR_WRITABLE;
  // The cache reset bits may only be written while their cache is disabled.
  if ((acr_ & flash::ACR_ICEN) && ((next ^ acr_) & flash::ACR_ICRST)) {
    violation("ACR.ICRST written while the instruction cache is enabled (ignored)");
    // Only the reset bit is put back; the rest of the write takes effect. The test looks at the
    // old ICEN, so with ACR at 0x200, writing 0x800 turns the cache off but leaves ICRST at 0.
    next = (next & ~flash::ACR_ICRST) | (acr_ & flash::ACR_ICRST);
  }
  if ((acr_ & flash::ACR_DCEN) && ((next ^ acr_) & flash::ACR_DCRST)) {
    violation("ACR.DCRST written while the data cache is enabled (ignored)");
    next = (next & ~flash::ACR_DCRST) | (acr_ & flash::ACR_DCRST);
  }
  // Both comparisons need the old ACR, so they come before the store; listeners run after it
  // because they read the new settings back through the getters.
  const bool latency_changed = ((next ^ acr_) & flash::ACR_LATENCY) != 0;
  const bool access_changed =
      ((next ^ acr_) & (flash::ACR_LATENCY | flash::ACR_PRFTEN | flash::ACR_ICEN | flash::ACR_DCEN)) != 0;
  acr_ = next;
  if (latency_changed) latency_listeners_();
  if (access_changed) access_listeners_();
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
  // Sending the first key twice also fails: at stage 1 only the second key is accepted. Stage
  // returns to 0 on success, so a later relock needs the whole sequence again.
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
  if (cr_ & flash::CR_LOCK) {
    violation("CR written while locked (ignored)");
    return;
  }
  if (value & flash::CR_STRT) violation("CR.STRT: flash erase is not modelled (ignored)");
  // LOCK is stored like the other bits, so writing it as 1 closes the register again: 0x80010002
  // is kept as 0x80000002.
  cr_ = value & flash::CR_WRITABLE & ~flash::CR_STRT;
}

void FlashInterface::write_optcr(std::uint32_t value) {
  if (optcr_ & flash::OPTCR_OPTLOCK) {
    violation("OPTCR written while locked (ignored)");
    return;
  }
  if (value & flash::OPTCR_OPTSTRT) violation("OPTCR.OPTSTRT: option byte programming is not modelled (ignored)");
  // Bits outside the writable mask keep their value, so writing 0 to an unlocked register at its
  // reset settings leaves 0x0F000000.
  optcr_ = (optcr_ & ~flash::OPTCR_WRITABLE) | (value & flash::OPTCR_WRITABLE & ~flash::OPTCR_OPTSTRT);
}

}  // namespace vsim
