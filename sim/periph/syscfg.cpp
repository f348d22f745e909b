#include "periph/syscfg.hpp"

#include "periph/register_lanes.hpp"

namespace vsim {

namespace {

constexpr std::uint32_t kMemModeMask = 0x3;
constexpr std::uint32_t kPmcWritable = 1u << 16;  // ADC1DC2
constexpr std::uint32_t CMP_PD = 1u << 0, READY = 1u << 8;

}  // namespace

Syscfg::Syscfg(Scheduler& sched, ViolationLog& violations) : sched_(sched), violations_(violations) {}

char Syscfg::exti_port(unsigned line) const {
  if (line > 15) return 0;
  const unsigned code = (exticr_[line / 4] >> (4 * (line % 4))) & 0xFu;
  if (code <= 4) return static_cast<char>('A' + code);
  return code == 7 ? 'H' : 0;
}

std::uint32_t Syscfg::read(std::uint32_t offset, unsigned size) {
  if (size != 4) violations_.record(sched_.now(), "SYSCFG", "narrow read (SYSCFG takes words)");
  const LaneAccess a = lanes(offset, size);
  switch (a.reg) {
    case MEMRMP: return a.extract(memrmp_);
    case PMC: return a.extract(pmc_);
    case EXTICR1: case EXTICR2: case EXTICR3: case EXTICR4:
      return a.extract(exticr_[(a.reg - EXTICR1) / 4]);
    case CMPCR: return a.extract(cmpcr_);
    default: return 0;
  }
}

void Syscfg::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (size != 4) {
    violations_.record(sched_.now(), "SYSCFG", "narrow write (SYSCFG takes words; ignored)");
    return;
  }
  touch();
  write_word(offset, value);
}

void Syscfg::write_word(std::uint32_t reg, std::uint32_t value) {
  switch (reg) {
    case MEMRMP:
      if ((value & kMemModeMask) != 0)
        violations_.record(sched_.now(), "SYSCFG",
                           "MEMRMP remaps address 0 away from main flash (not modelled)");
      memrmp_ = value & kMemModeMask;
      break;
    case PMC: pmc_ = value & kPmcWritable; break;
    case EXTICR1: case EXTICR2: case EXTICR3: case EXTICR4: {
      const unsigned group = (reg - EXTICR1) / 4;
      const std::uint32_t old = exticr_[group];
      exticr_[group] = value & 0xFFFFu;
      for (unsigned i = 0; i < 4; ++i)
        if (((old ^ exticr_[group]) >> (4 * i)) & 0xFu)
          if (route_listener_) route_listener_(group * 4 + i);
      break;
    }
    case CMPCR: {
      const bool was_on = cmpcr_ & CMP_PD;
      const bool on = value & CMP_PD;
      if (on && !was_on) {
        cmpcr_ |= CMP_PD;
        sched_.after(cmp_ready_, kCompensationReadyTime);
      } else if (!on && was_on) {
        sched_.cancel(cmp_ready_);
        cmpcr_ = 0;
      }
      break;
    }
    default: violations_.record(sched_.now(), "SYSCFG", "write to a reserved offset");
  }
}

void Syscfg::compensation_ready() {
  touch();
  cmpcr_ |= READY;
}

void Syscfg::reset() {
  sched_.cancel(cmp_ready_);
  memrmp_ = pmc_ = cmpcr_ = 0;
  for (unsigned group = 0; group < 4; ++group) {
    const std::uint32_t old = exticr_[group];
    exticr_[group] = 0;
    for (unsigned i = 0; i < 4; ++i)
      if (((old >> (4 * i)) & 0xFu) && route_listener_) route_listener_(group * 4 + i);
  }
  touch();
}

}  // namespace vsim
