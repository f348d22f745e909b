// The bus clocks as the RCC derives them, for models whose timing follows a clock.
#pragma once

#include <cstdint>
#include <functional>

#include "listeners.hpp"

namespace vsim {

struct BusClocks {
  std::uint32_t sysclk = 0, hclk = 0, pclk1 = 0, pclk2 = 0;
  bool operator==(const BusClocks&) const = default;
};

class ClockTree {
 public:
  virtual ~ClockTree() = default;
  // The clocks as they run, oscillator error included: what a model's timing follows.
  virtual std::uint32_t sysclk_hz() const = 0;
  virtual std::uint32_t hclk_hz() const = 0;
  virtual std::uint32_t pclk1_hz() const = 0;
  virtual std::uint32_t pclk2_hz() const = 0;

  // The clocks the configuration gives with every oscillator at its nominal frequency: what
  // the firmware's designer computed, so what a check of the configuration judges (a limit,
  // a frequency a peripheral is told in a register). A tree whose oscillators are exact runs
  // at its nominal clocks.
  virtual BusClocks nominal() const { return {sysclk_hz(), hclk_hz(), pclk1_hz(), pclk2_hz()}; }

  // Called after any change of SYSCLK source or prescaler, with the new HCLK as it runs.
  void on_hclk_change(std::function<void(std::uint32_t)> cb) { hclk_listeners_.add(std::move(cb)); }

 protected:
  void notify_hclk(std::uint32_t hz) const {
    hclk_listeners_(hz);
  }

 private:
  Listeners<std::uint32_t> hclk_listeners_;
};

}  // namespace vsim
