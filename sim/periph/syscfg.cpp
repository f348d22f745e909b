/*
 * Stores the SYSCFG registers as masked words and turns some writes into effects outside the
 * block. An EXTICR write stores the new codes first and then notifies the route listeners, so a
 * listener that calls exti_port() gets the new port. Setting CMP_PD arms a scheduler event that
 * ends in compensation_ready(); clearing the bit or resetting the block cancels it.
 */
#include "periph/syscfg.hpp"

#include "periph/register_lanes.hpp"

namespace vsim {

Syscfg::Syscfg(const Instance& instance, Scheduler& sched, ViolationLog& violations)
    : MmioDevice(instance,
                 {AccessRules::kWords,
                  {syscfg::MEMRMP, syscfg::PMC, syscfg::EXTICR1, syscfg::EXTICR2, syscfg::EXTICR3,
                   syscfg::EXTICR4, syscfg::CMPCR}},
                 violations, sched),
      sched_(sched) {}

char Syscfg::exti_port(unsigned line) const {
  if (line > 15) return 0;
  const unsigned code = (exticr_[line / 4] >> (4 * (line % 4))) & 0xFu;
  if (code <= 4) return static_cast<char>('A' + code);
  return code == 7 ? 'H' : 0;
}

std::uint32_t Syscfg::serve_read(std::uint32_t offset, unsigned size) {
  const LaneAccess a = lanes(offset, size);
  switch (a.reg) {
    case syscfg::MEMRMP: return a.extract(memrmp_);
    case syscfg::PMC: return a.extract(pmc_);
    case syscfg::EXTICR1: case syscfg::EXTICR2: case syscfg::EXTICR3: case syscfg::EXTICR4:
      return a.extract(exticr_[(a.reg - syscfg::EXTICR1) / 4]);
    case syscfg::CMPCR: return a.extract(cmpcr_);
    default: return 0;
  }
}

void Syscfg::serve_write(std::uint32_t offset, std::uint32_t value, unsigned /*size: words only*/) {
  touch();
  write_word(offset, value);
}

void Syscfg::write_word(std::uint32_t reg, std::uint32_t value) {
  switch (reg) {
    case syscfg::MEMRMP:
      if ((value & syscfg::MEMRMP_MEM_MODE) != 0)
        violation("MEMRMP remaps address 0 away from main flash (not modelled)");
      // The mode is stored even after the violation, so it reads back as written.
      memrmp_ = value & syscfg::MEMRMP_MEM_MODE;
      break;
    case syscfg::PMC: pmc_ = value & syscfg::PMC_WRITABLE; break;
    case syscfg::EXTICR1: case syscfg::EXTICR2: case syscfg::EXTICR3: case syscfg::EXTICR4: {
      const unsigned group = (reg - syscfg::EXTICR1) / 4;
      const std::uint32_t old = exticr_[group];
      exticr_[group] = value & 0xFFFFu;
      // Only lines whose code differs are announced: 0x0010 to 0x0012 notifies the group's first
      // line alone.
      for (unsigned i = 0; i < 4; ++i)
        if (((old ^ exticr_[group]) >> (4 * i)) & 0xFu)
          route_listeners_(group * 4 + i);
      break;
    }
    case syscfg::CMPCR: {
      const bool was_on = cmpcr_ & syscfg::CMPCR_CMP_PD;
      const bool on = value & syscfg::CMPCR_CMP_PD;
      // Only a change of CMP_PD acts; writing 1 again neither restarts the delay nor drops READY.
      if (on && !was_on) {
        cmpcr_ |= syscfg::CMPCR_CMP_PD;
        sched_.after(cmp_ready_, kCompensationReadyTime);
      } else if (!on && was_on) {
        // A pending event left armed would raise READY with the cell off.
        sched_.cancel(cmp_ready_);
        cmpcr_ = 0;
      }
      break;
    }
    default: break;
  }
}

void Syscfg::compensation_ready() {
  touch();
  cmpcr_ |= syscfg::CMPCR_READY;
}

void Syscfg::reset() {
  sched_.cancel(cmp_ready_);
  memrmp_ = pmc_ = cmpcr_ = 0;
  for (unsigned group = 0; group < 4; ++group) {
    const std::uint32_t old = exticr_[group];
    exticr_[group] = 0;
    // Reset selects port A (code 0), so only lines with a nonzero old code have moved.
    for (unsigned i = 0; i < 4; ++i)
      if ((old >> (4 * i)) & 0xFu) route_listeners_(group * 4 + i);
  }
  touch();
}

}  // namespace vsim
