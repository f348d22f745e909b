#include "periph/exti.hpp"

#include "periph/register_lanes.hpp"

namespace vsim {

Exti::Exti(Scheduler& sched, ViolationLog& violations, IrqSink& irq, const Syscfg& syscfg,
           const std::vector<GpioPort*>& ports)
    : MmioDevice("EXTI",
                 {AccessRules::kWords, {exti::IMR, exti::EMR, exti::RTSR, exti::FTSR, exti::SWIER, exti::PR}},
                 violations, sched),
      irq_(irq),
      syscfg_(syscfg) {
  for (GpioPort* port : ports) {
    const char letter = port->port();
    port->on_input_change(
        [this, letter](unsigned pin, bool level, Time) { pin_changed(letter, pin, level); });
  }
}

unsigned Exti::irq_of_line(unsigned line) {
  if (line <= 4) return 6 + line;  // EXTI0..EXTI4
  if (line <= 9) return 23;        // EXTI9_5
  if (line <= 15) return 40;       // EXTI15_10
  switch (line) {
    case 16: return 1;   // PVD
    case 17: return 41;  // RTC alarm
    case 18: return 42;  // OTG FS wake-up
    case 21: return 2;   // tamper and time stamp
    default: return 3;   // 22: RTC wake-up
  }
}

void Exti::reset() {
  imr_ = emr_ = rtsr_ = ftsr_ = swier_ = pr_ = 0;
  touch();
}

void Exti::pin_changed(char port, unsigned pin, bool level) {
  if (syscfg_.exti_port(pin) != port) return;
  const std::uint32_t bit = 1u << pin;
  if ((level ? rtsr_ : ftsr_) & bit) request(pin);
}

void Exti::request(unsigned line) {
  const std::uint32_t bit = 1u << line;
  touch();
  if (imr_ & bit) {
    pr_ |= bit;
    irq_.raise_irq(irq_of_line(line));
  }
  if (emr_ & bit) event_listeners_(line);
}

std::uint32_t Exti::serve_read(std::uint32_t offset, unsigned size) {
  const LaneAccess a = lanes(offset, size);
  switch (a.reg) {
    case exti::IMR: return a.extract(imr_);
    case exti::EMR: return a.extract(emr_);
    case exti::RTSR: return a.extract(rtsr_);
    case exti::FTSR: return a.extract(ftsr_);
    case exti::SWIER: return a.extract(swier_);
    case exti::PR: return a.extract(pr_);
    default: return 0;
  }
}

void Exti::serve_write(std::uint32_t offset, std::uint32_t value, unsigned /*size: words only*/) {
  touch();
  write_word(offset, value & exti::LINES_WRITABLE);
}

void Exti::write_word(std::uint32_t reg, std::uint32_t value) {
  switch (reg) {
    case exti::IMR: {
      // The NVIC input is PR AND IMR: unmasking a pending line asserts it.
      const std::uint32_t unmasked_pending = value & ~imr_ & pr_;
      imr_ = value;
      for (unsigned line = 0; line < 23; ++line)
        if (unmasked_pending & (1u << line)) irq_.raise_irq(irq_of_line(line));
      break;
    }
    case exti::EMR: emr_ = value; break;
    case exti::RTSR: rtsr_ = value; break;
    case exti::FTSR: ftsr_ = value; break;
    case exti::SWIER: {
      const std::uint32_t rose = value & ~swier_;
      swier_ |= value;
      for (unsigned line = 0; line < 23; ++line)
        if (rose & (1u << line)) request(line);
      break;
    }
    case exti::PR:
      pr_ &= ~value;
      swier_ &= ~value;
      break;
    default: break;
  }
}

}  // namespace vsim
