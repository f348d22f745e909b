/*
 * Turns pin edges and software triggers into interrupt requests and events. Both sources meet in
 * request, which applies the two masks: imr_ gates the pending bit and the interrupt, emr_ the
 * event listeners. Register writes pass through serve_write, which drops unwritable bits before
 * write_word applies each register's own rule.
 */
#include "periph/exti.hpp"

#include "periph/register_lanes.hpp"

namespace vsim {

Exti::Exti(const Instance& instance, Scheduler& sched, ViolationLog& violations, IrqSink& irq,
           const Syscfg& syscfg, const std::vector<GpioPort*>& ports)
    : MmioDevice(instance,
                 {AccessRules::kWords, {exti::IMR, exti::EMR, exti::RTSR, exti::FTSR, exti::SWIER, exti::PR}},
                 violations, sched),
      irq_(irq),
      syscfg_(syscfg) {
  for (unsigned line = 0; line < kLines; ++line) line_irq_[line] = instance.irq(line);
  for (GpioPort* port : ports) {
    const char letter = port->port();
    port->on_input_change(
        [this, letter](unsigned pin, bool level, Time) { pin_changed(letter, pin, level); }, edge_pins_);
  }
}

void Exti::raise(unsigned line) {
  if (line_irq_[line] != Instance::kNoIrq) irq_.raise_irq(line_irq_[line]);
}

void Exti::reset() {
  imr_ = emr_ = rtsr_ = ftsr_ = swier_ = pr_ = 0;
  edge_pins_ = 0;
  touch();
}

// Every edge of every pin comes here; most lines select no edge, so that is asked first.
void Exti::pin_changed(char port, unsigned pin, bool level) {
  const std::uint32_t bit = 1u << pin;
  // Each line follows one port at a time: a rise on pin 13 of port C needs bit 0x2000 in rtsr_ and
  // exti_port(13) equal to 'C'.
  if (((level ? rtsr_ : ftsr_) & bit) && syscfg_.exti_port(pin) == port) request(pin);
}

void Exti::request(unsigned line) {
  const std::uint32_t bit = 1u << line;
  touch();
  // A masked line leaves pr_ untouched, so unmasking it later does not bring back that edge.
  if (imr_ & bit) {
    pr_ |= bit;
    raise(line);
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
      for (unsigned line = 0; line < kLines; ++line)
        if (unmasked_pending & (1u << line)) raise(line);
      break;
    }
    case exti::EMR: emr_ = value; break;
    case exti::RTSR:
      rtsr_ = value;
      // Lines above 15 have no port pin, so only the low 16 bits are kept.
      edge_pins_ = (rtsr_ | ftsr_) & 0xFFFFu;
      break;
    case exti::FTSR:
      ftsr_ = value;
      edge_pins_ = (rtsr_ | ftsr_) & 0xFFFFu;
      break;
    case exti::SWIER: {
      const std::uint32_t rose = value & ~swier_;
      swier_ |= value;
      for (unsigned line = 0; line < 23; ++line)
        if (rose & (1u << line)) request(line);
      break;
    }
    case exti::PR:
      // Writing 1 clears; the software bit goes too, or a later SWIER write would find no rise.
      pr_ &= ~value;
      swier_ &= ~value;
      break;
    default: break;
  }
}

}  // namespace vsim
