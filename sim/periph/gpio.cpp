#include "periph/gpio.hpp"

#include <stdexcept>

#include "periph/register_lanes.hpp"

namespace vsim {

GpioPort::ResetValues GpioPort::reset_values(char port) {
  // The debug port comes out of reset on its alternate functions: PA13 SWDIO (pull-up, very
  // high speed), PA14 SWCLK (pull-down), PA15 JTDI (pull-up), PB3 SWO/JTDO (very high speed),
  // PB4 NJTRST (pull-up).
  switch (port) {
    case 'A': return {0xA800'0000, 0x0C00'0000, 0x6400'0000};
    case 'B': return {0x0000'0280, 0x0000'00C0, 0x0000'0100};
    default: return {0, 0, 0};
  }
}

namespace {

char port_letter(const Instance& instance) {
  const std::string& n = instance.name;
  if (n.size() != 5 || n.compare(0, 4, "GPIO") != 0 || n[4] < 'A' || n[4] > 'H')
    throw std::invalid_argument("a GPIO port instance is named GPIOA..GPIOH, not " + n);
  return n[4];
}

}  // namespace

GpioPort::GpioPort(const Instance& instance, std::vector<Net*> pins, Scheduler& sched, ViolationLog& violations)
    : MmioDevice(instance,
                 {AccessRules::kAny,
                  {gpio::MODER, gpio::OTYPER, gpio::OSPEEDR, gpio::PUPDR, gpio::IDR, gpio::ODR, gpio::BSRR,
                   gpio::LCKR, gpio::AFRL, gpio::AFRH}},
                 violations, sched),
      port_(port_letter(instance)),
      sched_(sched) {
  for (unsigned pin = 0; pin < kPins && pin < pins.size(); ++pin) pins_[pin] = pins[pin];
  driven_.fill(Drive::Release);
  const ResetValues r = reset_values(port_);
  moder_ = r.moder;
  ospeedr_ = r.ospeedr;
  pupdr_ = r.pupdr;
  for (unsigned pin = 0; pin < kPins; ++pin) {
    if (!pins_[pin]) continue;
    driver_[pin] = pins_[pin]->add_driver(std::string(name()));
    pins_[pin]->on_change([this, pin](bool, Time t) { input_changed(pin, t); });
  }
  update_all_drives(sched_.now());
  last_input_ = input_word();
}

// ---- pin state ----

PinMode GpioPort::mode(unsigned pin) const { return static_cast<PinMode>((moder_ >> (2 * pin)) & 3u); }
bool GpioPort::open_drain(unsigned pin) const { return (otyper_ >> pin) & 1u; }
unsigned GpioPort::alternate(unsigned pin) const {
  const std::uint32_t afr = pin < 8 ? afrl_ : afrh_;
  return (afr >> (4 * (pin % 8))) & 0xFu;
}
unsigned GpioPort::pull(unsigned pin) const { return (pupdr_ >> (2 * pin)) & 3u; }
unsigned GpioPort::speed(unsigned pin) const { return (ospeedr_ >> (2 * pin)) & 3u; }
bool GpioPort::output_latch(unsigned pin) const { return (odr_ >> pin) & 1u; }
bool GpioPort::input_level(unsigned pin) const { return (input_word() >> pin) & 1u; }
bool GpioPort::locked(unsigned pin) const { return (lckr_ & gpio::LCKR_LCKK) && ((lckr_ >> pin) & 1u); }

bool GpioPort::routed(unsigned pin, unsigned af) const {
  return pin < kPins && mode(pin) == PinMode::Alternate && alternate(pin) == af;
}

void GpioPort::attach_af(unsigned pin, unsigned af, AfOutput& out) {
  af_[pin][af] = &out;
  select_outputs();
  // Each output is attached to one pin and AF only: selected there means routed.
  out.on_change([this, pin, &out](Time t) {
    if (selected_[pin] == &out) drive_pin(pin, output_drive(pin, out.level()), t);
  });
  update_drive(pin, sched_.now());
}

void GpioPort::select_outputs() {
  for (unsigned pin = 0; pin < kPins; ++pin)
    selected_[pin] = mode(pin) == PinMode::Alternate ? af_[pin][alternate(pin)] : nullptr;
}

Drive GpioPort::wanted_drive(unsigned pin) const {
  bool high;
  switch (mode(pin)) {
    case PinMode::Output: high = output_latch(pin); break;
    case PinMode::Alternate: {
      const AfOutput* out = selected_[pin];
      if (!out) return Drive::Release;  // no peripheral behind this AF on the board
      high = out->level();
      break;
    }
    default: return Drive::Release;
  }
  return output_drive(pin, high);
}

Drive GpioPort::output_drive(unsigned pin, bool high) const {
  if (open_drain(pin)) return high ? Drive::Release : Drive::Low;
  return high ? Drive::High : Drive::Low;
}

void GpioPort::update_drive(unsigned pin, Time t) { drive_pin(pin, wanted_drive(pin), t); }

// A bonded pin reads its net: the port changes with it when the net's level does
// (input_changed), not with every drive, which may change nothing the net shows.
void GpioPort::drive_pin(unsigned pin, Drive d, Time t) {
  if (d == driven_[pin]) return;
  driven_[pin] = d;
  if (pins_[pin]) {
    pins_[pin]->drive(driver_[pin], d, t);
    return;
  }
  touch();
  refresh_inputs(t);
}

// Before the drives follow: a listener asking about the routing sees the new one.
void GpioPort::routing_changed() {
  select_outputs();
  routing_listeners_();
}

void GpioPort::update_all_drives(Time t) {
  for (unsigned pin = 0; pin < kPins; ++pin) update_drive(pin, t);
}

bool GpioPort::pad_level(unsigned pin) const {
  if (pins_[pin]) return pins_[pin]->level();
  // An unbonded pad sees only its own output stage and pull resistor.
  if (driven_[pin] != Drive::Release) return driven_[pin] == Drive::High;
  return pull(pin) == 1;
}

std::uint32_t GpioPort::input_word() const {
  std::uint32_t w = 0;
  for (unsigned pin = 0; pin < kPins; ++pin)
    if (mode(pin) != PinMode::Analog && pad_level(pin)) w |= 1u << pin;
  return w;
}

void GpioPort::refresh_inputs(Time t) {
  const std::uint32_t now = input_word();
  const std::uint32_t changed = now ^ last_input_;
  if (!changed) return;
  last_input_ = now;
  touch();
  for (unsigned pin = 0; pin < kPins; ++pin)
    if (changed & (1u << pin)) report_input(pin, ((now >> pin) & 1u) != 0, t);
}

void GpioPort::report_input(unsigned pin, bool level, Time t) {
  for (const InputWatcher& w : input_watchers_)
    if (*w.pins & (1u << pin)) w.listeners(pin, level, t);
}


// ---- register interface ----

std::uint32_t GpioPort::serve_read(std::uint32_t offset, unsigned size) {
  const LaneAccess a = lanes(offset, size);
  return a.extract(read_word(a.reg));
}

// LCKR read is a step of the lock key sequence; the debugger's view is not.
std::uint32_t GpioPort::serve_peek(std::uint32_t offset, unsigned size) {
  const LaneAccess a = lanes(offset, size);
  return a.extract(a.reg == gpio::LCKR ? lckr_ : read_word(a.reg));
}

void GpioPort::serve_write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const LaneAccess a = lanes(offset, size);
  write_word(a.reg, a.place(value), a.mask);
}

std::uint32_t GpioPort::read_word(std::uint32_t reg) {
  switch (reg) {
    case gpio::MODER: return moder_;
    case gpio::OTYPER: return otyper_;
    case gpio::OSPEEDR: return ospeedr_;
    case gpio::PUPDR: return pupdr_;
    case gpio::IDR: return input_word();
    case gpio::ODR: return odr_;
    case gpio::LCKR: {
      const std::uint32_t v = lckr_;
      if (lock_stage_ == 3) {
        lckr_ = lock_key_ | gpio::LCKR_LCKK;
        touch();
      }
      lock_stage_ = 0;
      return v;
    }
    case gpio::AFRL: return afrl_;
    case gpio::AFRH: return afrh_;
    default: return 0;  // BSRR is write-only; the rest is reserved
  }
}

void GpioPort::write_word(std::uint32_t reg, std::uint32_t value, std::uint32_t written) {
  touch();
  switch (reg) {
    case gpio::MODER:
      write_config(moder_, value, written, 2, 0, "MODER");
      routing_changed();
      break;
    case gpio::OTYPER: write_config(otyper_, value, written & 0xFFFFu, 1, 0, "OTYPER"); break;
    case gpio::OSPEEDR: write_config(ospeedr_, value, written, 2, 0, "OSPEEDR"); break;
    case gpio::PUPDR: write_config(pupdr_, value, written, 2, 0, "PUPDR"); break;
    case gpio::AFRL:
      write_config(afrl_, value, written, 4, 0, "AFRL");
      routing_changed();
      break;
    case gpio::AFRH:
      write_config(afrh_, value, written, 4, 8, "AFRH");
      routing_changed();
      break;
    case gpio::ODR: odr_ = ((odr_ & ~written) | (value & written)) & 0xFFFFu; break;
    case gpio::BSRR: {
      // Set is applied last, so it wins over reset for a pin given both.
      odr_ &= ~(value >> 16);
      odr_ = (odr_ | value) & 0xFFFFu;
      break;
    }
    case gpio::LCKR: write_lckr((lckr_ & ~written) | (value & written)); break;
    case gpio::IDR: return;  // read-only
    default: return;
  }
  update_all_drives(sched_.now());
  refresh_inputs(sched_.now());
}

void GpioPort::write_config(std::uint32_t& reg, std::uint32_t value, std::uint32_t written,
                            unsigned bits_per_pin, unsigned first_pin, const char* reg_name) {
  std::uint32_t frozen = 0;
  const unsigned pins_in_reg = 32 / bits_per_pin;
  const std::uint32_t field = (1u << bits_per_pin) - 1u;
  for (unsigned i = 0; i < pins_in_reg && first_pin + i < kPins; ++i)
    if (locked(first_pin + i)) frozen |= field << (i * bits_per_pin);

  const std::uint32_t wanted = (reg & ~written) | (value & written);
  if ((wanted ^ reg) & frozen)
    violation(std::string(reg_name) + " change to a locked pin (ignored)");
  reg = (wanted & ~frozen) | (reg & frozen);
}

void GpioPort::write_lckr(std::uint32_t value) {
  if (lckr_ & gpio::LCKR_LCKK) return;  // frozen until reset
  const std::uint32_t key = value & 0xFFFFu;
  const bool lckk = value & gpio::LCKR_LCKK;
  lckr_ = key;
  // Write 1, write 0, write 1, each with the same LCK bits, then a read activates the lock.
  if (lock_stage_ == 1 && !lckk && key == lock_key_) {
    lock_stage_ = 2;
  } else if (lock_stage_ == 2 && lckk && key == lock_key_) {
    lock_stage_ = 3;
  } else if (lckk) {
    lock_stage_ = 1;
    lock_key_ = key;
  } else {
    lock_stage_ = 0;
  }
}

void GpioPort::reset() {
  const ResetValues r = reset_values(port_);
  // Every register write, AF output change and net change already brought the drives and
  // inputs up to date, so a port still at its reset values has nothing to redo (a firmware
  // that resets itself in a loop mostly leaves most ports alone).
  const bool at_reset = moder_ == r.moder && ospeedr_ == r.ospeedr && pupdr_ == r.pupdr &&
                        (otyper_ | odr_ | afrl_ | afrh_ | lckr_ | lock_stage_) == 0;
  moder_ = r.moder;
  ospeedr_ = r.ospeedr;
  pupdr_ = r.pupdr;
  otyper_ = odr_ = afrl_ = afrh_ = lckr_ = 0;
  lock_stage_ = 0;
  touch();
  if (at_reset) return;
  routing_changed();
  update_all_drives(sched_.now());
  refresh_inputs(sched_.now());
}

}  // namespace vsim
