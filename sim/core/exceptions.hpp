// The Cortex-M4 exception state: which exceptions are pending and active, their priorities,
// the priority grouping, and the decision which one the core takes next.
//
// This is the NVIC and the system-handler half of the SCB seen as state, independent of the
// register interface (scs.hpp) and of the stacking done by the CPU (cpu.hpp).
//
// Priority rules of the ARMv7-M architecture, as implemented here:
// - Reset -3, NMI -2 and HardFault -1 are fixed; every other exception has an 8-bit priority
//   byte of which this chip implements the top 4 bits (the low nibble reads 0).
// - PRIGROUP splits the byte: bits [7:PRIGROUP+1] are the group (pre-emption) priority, the
//   rest the sub-priority. Only a strictly lower group priority value pre-empts.
// - Among pending exceptions the core takes the lowest priority value (group and sub-priority
//   together) and, on a tie, the lowest exception number.
// - The execution priority is the group priority of the highest-priority active exception,
//   lowered further by PRIMASK (to 0), FAULTMASK (to -1) and BASEPRI; 256 in thread mode with
//   no mask, so any enabled exception can be taken.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "listeners.hpp"

namespace vsim {

namespace exc {
inline constexpr unsigned kReset = 1;
inline constexpr unsigned kNmi = 2;
inline constexpr unsigned kHardFault = 3;
inline constexpr unsigned kMemManage = 4;
inline constexpr unsigned kBusFault = 5;
inline constexpr unsigned kUsageFault = 6;
inline constexpr unsigned kSvCall = 11;
inline constexpr unsigned kDebugMonitor = 12;
inline constexpr unsigned kPendSv = 14;
inline constexpr unsigned kSysTick = 15;
inline constexpr unsigned kFirstIrq = 16;
inline constexpr unsigned kIrqLines = 85;  // STM32F401xE: device interrupts 0..84
inline constexpr unsigned kCount = kFirstIrq + kIrqLines;
inline constexpr int kThreadPriority = 256;  // execution priority with nothing active or masked

constexpr unsigned irq_exception(unsigned irqn) { return kFirstIrq + irqn; }
}  // namespace exc

// Masks that lower the execution priority; read from the core's special registers.
struct PriorityMasks {
  bool primask = false;
  bool faultmask = false;
  std::uint8_t basepri = 0;
};

class ExceptionModel {
 public:
  ExceptionModel() { reset(); }

  // Power-on / system reset state: nothing pending or active, all priorities 0,
  // PRIGROUP 0, no IRQ enabled, the configurable faults disabled.
  void reset();

  // Pending state. Pending an exception that is not yet enabled latches it (as the NVIC
  // does); it is taken once enabled and of sufficient priority.
  void set_pending(unsigned number, bool pending);
  bool pending(unsigned number) const { return pending_.test(number); }
  bool active(unsigned number) const { return active_.test(number); }
  // Test and debugger use only: forces the active bit (the core sets it on entry).
  void set_active(unsigned number, bool active);

  // NVIC enable of device interrupts; system exceptions are always enabled except the three
  // configurable faults, which follow their SHCSR enable bits.
  void set_enabled(unsigned number, bool enabled);
  bool enabled(unsigned number) const;

  // Priority byte as the registers hold it (top 4 bits; writes to the low nibble are dropped).
  // Only exceptions 4 and above have one; reads of others return 0 and writes are ignored.
  void set_priority_byte(unsigned number, std::uint8_t value);
  std::uint8_t priority_byte(unsigned number) const { return prio_[number]; }

  // Full priority: -3/-2/-1 for Reset/NMI/HardFault, otherwise the byte.
  int priority(unsigned number) const;
  // The group (pre-emption) part of a priority under the current PRIGROUP.
  int group_priority(int priority) const;

  void set_prigroup(unsigned prigroup) { prigroup_ = prigroup & 7u; }
  unsigned prigroup() const noexcept { return prigroup_; }

  int execution_priority(const PriorityMasks& masks) const;
  // Execution priority from the active exceptions alone (no masks).
  int active_priority() const;

  // The exception the core takes now: the best pending, enabled one whose group priority is
  // below the execution priority. nullopt when none may pre-empt.
  std::optional<unsigned> next_to_take(const PriorityMasks& masks) const;

  // VECTPENDING: the best pending enabled exception regardless of whether it can pre-empt
  // (0 if none).
  unsigned highest_pending() const;

  // Entry: pending cleared, active set. Return: active cleared.
  void enter(unsigned number);
  void leave(unsigned number);

  // True when exactly one exception is active (RETTOBASE for a return from `current`).
  bool returning_to_base() const { return active_.count() <= 1; }
  bool any_pending() const { return pending_.any(); }
  bool any_active() const { return active_.any(); }
  std::vector<unsigned> pending_list() const;
  std::vector<unsigned> active_list() const;

  // Called whenever an exception becomes pending, enabled, or its priority or the grouping
  // changes: the CPU then looks again at a block boundary whether to take one.
  void on_change(std::function<void()> cb) { change_listeners_.add(std::move(cb)); }

 private:
  void changed() const {
    change_listeners_();
  }

  std::bitset<exc::kCount> pending_;
  std::bitset<exc::kCount> active_;
  std::bitset<exc::kCount> enabled_;
  std::array<std::uint8_t, exc::kCount> prio_{};
  unsigned prigroup_ = 0;
  Listeners<> change_listeners_;
};

}  // namespace vsim
