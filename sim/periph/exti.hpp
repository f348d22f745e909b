// External interrupt/event controller (EXTI), lines 0-22.
//
// Lines 0-15 watch the input path of the pin that SYSCFG EXTICR routes to them. An edge that
// RTSR/FTSR select, or a SWIER bit written from 0 to 1, is a trigger request. As the manual's
// block diagram and its SWIER description state, the request is ANDed with IMR before the
// pending register: a masked line latches nothing in PR. A request on an unmasked line sets
// PR and raises the line's NVIC interrupt (the instance row gives one per line; several lines
// share one on the chip); also unmasking a line whose PR bit is set raises it. A request on a line with EMR set produces
// an event (for WFE). PR is write-1-to-clear, which also clears the line's SWIER bit.
// Registers take word accesses only; a narrower access is a violation and is ignored.
//
// The NVIC input from EXTI is a level on the chip; IrqSink only takes a pulse, so a PR bit
// left set when the handler returns does not re-pend the interrupt here.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/irq.hpp"
#include "core/listeners.hpp"
#include "core/mmio.hpp"
#include "core/scheduler.hpp"
#include "core/violations.hpp"
#include "periph/gpio.hpp"
#include "periph/syscfg.hpp"

namespace vsim {

namespace exti {
// Register offsets.
inline constexpr std::uint32_t IMR = 0x00, EMR = 0x04, RTSR = 0x08, FTSR = 0x0C, SWIER = 0x10,
                               PR = 0x14;
// Every EXTI register has one bit per line: lines 0-18, 21 and 22 exist on this part.
inline constexpr std::uint32_t LINES_WRITABLE = 0x0067'FFFF;
}  // namespace exti

class Exti : public MmioDevice {
 public:
  // Listens to the input paths of `ports`; they and `syscfg` must outlive this object.
  // `instance` gives the NVIC line of each EXTI line, 0..22 (Instance::kNoIrq for a line that
  // does not exist).
  Exti(const Instance& instance, Scheduler& sched, ViolationLog& violations, IrqSink& irq, const Syscfg& syscfg,
       const std::vector<GpioPort*>& ports);

  std::uint32_t serve_read(std::uint32_t offset, unsigned size) override;
  void serve_write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

  std::uint32_t pending() const noexcept { return pr_; }
  // Whether an edge on `pin` of `port` reaches an edge detector (the line selects the port
  // and a trigger is enabled), so that the edge can change this block or raise its interrupt.
  // Asked by the board's fold conditions at every scheduler look-up: no trigger enabled on
  // the line is the common answer and needs no SYSCFG decode.
  bool watches(char port, unsigned pin) const {
    return pin < 16 && (((rtsr_ | ftsr_) >> pin) & 1u) && syscfg_.exti_port(pin) == port;
  }

  // System reset: every register back to 0.
  void reset() override;

  // Called for each request on a line with EMR set.
  void on_event(std::function<void(unsigned line)> cb) { event_listeners_.add(std::move(cb)); }

 private:
  void pin_changed(char port, unsigned pin, bool level);
  void request(unsigned line);
  void write_word(std::uint32_t reg, std::uint32_t value);
  void raise(unsigned line);

  static constexpr unsigned kLines = 23;
  IrqSink& irq_;
  std::array<unsigned, kLines> line_irq_{};
  const Syscfg& syscfg_;
  std::uint32_t imr_ = 0, emr_ = 0, rtsr_ = 0, ftsr_ = 0, swier_ = 0, pr_ = 0;
  // The pin lines (0-15) with a trigger on either edge: the ports call pin_changed() only for
  // those.
  std::uint32_t edge_pins_ = 0;
  Listeners<unsigned> event_listeners_;
};

}  // namespace vsim
