// One GPIO port.
//
// Each bonded pin drives its board net through one driver handle, as the port is programmed:
// - output mode: the ODR bit, push-pull High/Low, or open-drain Low/Release;
// - alternate-function mode: the AfOutput attached for the AF number AFRL/AFRH select on that
//   pin (Release when none is attached), open-drain turning High into Release;
// - input and analog mode: Release.
// IDR shows each pin's net level, except in analog mode, where the input Schmitt trigger is
// off and the bit reads 0. The internal pull-up/down resistors are stored in PUPDR but not put
// on the net (the net carries the board's own pull); a pin with no net reads its pull.
//
// BSRR is write-only (reads 0); when a write gives both the set and the reset bit of a pin,
// set wins. LCKR follows the write 1 / write 0 / write 1 / read key sequence; once locked, the
// pin's MODER/OTYPER/OSPEEDR/PUPDR/AFR bits keep their value until reset, and a write that
// tries to change them is a violation. All access sizes are accepted, as on the chip.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/af_output.hpp"
#include "core/listeners.hpp"
#include "core/mmio.hpp"
#include "core/net.hpp"
#include "core/scheduler.hpp"
#include "core/violations.hpp"

namespace vsim {

enum class PinMode : std::uint8_t { Input = 0, Output = 1, Alternate = 2, Analog = 3 };

namespace gpio {
// Register offsets.
inline constexpr std::uint32_t MODER = 0x00, OTYPER = 0x04, OSPEEDR = 0x08, PUPDR = 0x0C,
                               IDR = 0x10, ODR = 0x14, BSRR = 0x18, LCKR = 0x1C, AFRL = 0x20,
                               AFRH = 0x24;
inline constexpr std::uint32_t LCKR_LCKK = 1u << 16;
}  // namespace gpio

class GpioPort : public MmioDevice {
 public:
  static constexpr unsigned kPins = 16;

  // The port letter is the last letter of the instance name ("GPIOB"): the pin mux and the
  // EXTI routing name pins by it. `pins` has 16 entries, one per pin; null for a pin that is
  // not bonded out. Throws std::invalid_argument for an instance not named GPIOx.
  GpioPort(const Instance& instance, std::vector<Net*> pins, Scheduler& sched, ViolationLog& violations);
  GpioPort(const GpioPort&) = delete;
  GpioPort& operator=(const GpioPort&) = delete;

  std::uint32_t serve_read(std::uint32_t offset, unsigned size) override;
  std::uint32_t serve_peek(std::uint32_t offset, unsigned size) override;
  void serve_write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

  char port() const noexcept { return port_; }
  PinMode mode(unsigned pin) const;
  bool open_drain(unsigned pin) const;
  unsigned alternate(unsigned pin) const;  // the AF number AFRL/AFRH select
  unsigned pull(unsigned pin) const;       // PUPDR field: 0 none, 1 up, 2 down
  unsigned speed(unsigned pin) const;      // OSPEEDR field
  bool output_latch(unsigned pin) const;   // ODR bit
  bool input_level(unsigned pin) const;    // IDR bit
  bool locked(unsigned pin) const;

  // True when the pin is in alternate-function mode with `af` selected.
  bool routed(unsigned pin, unsigned af) const;

  // Connects a peripheral output to AF number `af` of `pin`. Each AfOutput is
  // attached to one pin only.
  void attach_af(unsigned pin, unsigned af, AfOutput& out);

  // IDR shows the pins' levels.
  bool follows_pins() const noexcept override { return true; }

  // Called after every MODER, AFRL or AFRH write and every reset that changed them: a pin may
  // have gone to or from an alternate function.
  void on_routing_change(std::function<void()> cb) { routing_listeners_.add(std::move(cb)); }

  // Changes of a pin's input path (the level IDR shows), as the EXTI edge detectors see them.
  // `fn(unsigned pin, bool level, Time t)`, called for the pins whose bit is set in `pins`: a
  // mask the subscriber keeps current and that outlives the port (the EXTI's lines with an
  // edge trigger), so that the edges nobody watches, most of those on a bus, cost no call.
  template <class F>
  void on_input_change(F fn, const std::uint32_t& pins = kEveryPin) {
    input_watchers_.emplace_back();
    input_watchers_.back().pins = &pins;
    input_watchers_.back().listeners.add(std::move(fn));
  }

  // Registers back to their reset values (RCC AHB1RSTR), lock released.
  void reset() override;

 private:
  struct ResetValues {
    std::uint32_t moder, ospeedr, pupdr;
  };
  static ResetValues reset_values(char port);

  std::uint32_t read_word(std::uint32_t reg);
  void write_word(std::uint32_t reg, std::uint32_t value, std::uint32_t written);
  void write_config(std::uint32_t& reg, std::uint32_t value, std::uint32_t written,
                    unsigned bits_per_pin, unsigned first_pin, const char* reg_name);
  void write_lckr(std::uint32_t value);
  void update_drive(unsigned pin, Time t);
  // After MODER or AFR changed (or an output was attached): which output each pin carries.
  void select_outputs();
  void routing_changed();
  void update_all_drives(Time t);
  Drive wanted_drive(unsigned pin) const;
  // What the output stage drives for a level the pin's source wants (OTYPER).
  Drive output_drive(unsigned pin, bool high) const;
  void drive_pin(unsigned pin, Drive d, Time t);
  bool pad_level(unsigned pin) const;
  std::uint32_t input_word() const;
  // Reports every change of the input path since the last call to the input listeners.
  void refresh_inputs(Time t);
  // A net changes only its own pin's input; the other fifteen are as the last refresh left
  // them. The port changes with the net even where IDR does not (analog mode): it follows the
  // pins. The level is the net's as it is now: a listener before this one may have moved it
  // again. On every edge of every bus, so kept inline in the net's listener.
  void input_changed(unsigned pin, Time t) {
    touch();
    const std::uint32_t bit = 1u << pin;
    const bool analog = ((moder_ >> (2 * pin)) & 3u) == static_cast<unsigned>(PinMode::Analog);
    const bool level = !analog && pins_[pin]->level();
    if (((last_input_ & bit) != 0) == level) return;
    last_input_ ^= bit;
    if (input_watched(bit)) report_input(pin, level, t);
  }
  // Asked at every edge before anything is called: on a bus, nobody watches.
  bool input_watched(std::uint32_t bit) const noexcept {
    for (const InputWatcher& w : input_watchers_)
      if (*w.pins & bit) return true;
    return false;
  }
  void report_input(unsigned pin, bool level, Time t);

  static constexpr std::uint32_t kEveryPin = 0xFFFF;
  struct InputWatcher {
    const std::uint32_t* pins;
    Listeners<unsigned, bool, Time> listeners;
  };

  char port_;
  std::array<Net*, kPins> pins_{};
  std::array<int, kPins> driver_{};
  std::array<Drive, kPins> driven_{};
  std::array<std::array<AfOutput*, 16>, kPins> af_{};
  // The attached output each pin's AFR selects while in alternate-function mode, else null:
  // what an edge of that output drives, found without decoding MODER and AFR per edge.
  std::array<const AfOutput*, kPins> selected_{};
  Scheduler& sched_;

  std::uint32_t moder_, otyper_ = 0, ospeedr_, pupdr_, odr_ = 0, afrl_ = 0, afrh_ = 0;
  std::uint32_t lckr_ = 0;        // LCK[15:0] and, once locked, LCKK
  unsigned lock_stage_ = 0;       // progress through the LCKR key sequence
  std::uint32_t lock_key_ = 0;    // LCK[15:0] given with the first key write
  std::uint32_t last_input_ = 0;  // input path as last reported to listeners
  std::vector<InputWatcher> input_watchers_;
  Listeners<> routing_listeners_;
};

}  // namespace vsim
