// System configuration controller (SYSCFG): memory remap, the EXTI line-to-port
// multiplexer and the I/O compensation cell.
//
// EXTICRx give each of the lines 0-15 the port whose pin of the same number feeds it (0 = A,
// 1 = B, 2 = C, 3 = D, 4 = E, 7 = H; other codes select no pin). MEMRMP resets to 0 (the board
// boots from main flash). CMPCR.READY sets kCompensationReadyTime after CMP_PD is set and
// clears when it is cleared. Registers take word accesses only: a narrower access is a
// violation, is ignored when a write and reads the addressed lanes when a read.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/listeners.hpp"
#include "core/mmio.hpp"
#include "core/scheduler.hpp"
#include "core/violations.hpp"

namespace vsim {

namespace syscfg {
// Register offsets.
inline constexpr std::uint32_t MEMRMP = 0x00, PMC = 0x04, EXTICR1 = 0x08, EXTICR2 = 0x0C,
                               EXTICR3 = 0x10, EXTICR4 = 0x14, CMPCR = 0x20;
inline constexpr std::uint32_t MEMRMP_MEM_MODE = 0x3;
inline constexpr std::uint32_t PMC_WRITABLE = 1u << 16;  // ADC1DC2
inline constexpr std::uint32_t CMPCR_CMP_PD = 1u << 0, CMPCR_READY = 1u << 8;
}  // namespace syscfg

class Syscfg : public MmioDevice {
 public:
  static constexpr Time kCompensationReadyTime = us(10);

  Syscfg(const Instance& instance, Scheduler& sched, ViolationLog& violations);

  std::uint32_t serve_read(std::uint32_t offset, unsigned size) override;
  void serve_write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

  // The port ('A'..'E', 'H') routed to EXTI line 0..15, or 0 when the code selects none.
  char exti_port(unsigned line) const;

  // Called with the line number when a line's port selection changes.
  void on_exti_route_change(std::function<void(unsigned line)> cb) { route_listeners_.add(std::move(cb)); }

  // Registers back to their reset values (RCC APB2RSTR.SYSCFGRST).
  void reset() override;

 private:
  void write_word(std::uint32_t reg, std::uint32_t value);
  void compensation_ready();

  Scheduler& sched_;
  std::uint32_t memrmp_ = 0, pmc_ = 0, cmpcr_ = 0;
  std::uint32_t exticr_[4] = {0, 0, 0, 0};
  Event cmp_ready_{[this](Time) { compensation_ready(); }};
  Listeners<unsigned> route_listeners_;
};

}  // namespace vsim
