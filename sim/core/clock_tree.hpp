// The bus clocks as the RCC derives them, for models whose timing follows a clock.
#pragma once

#include <cstdint>
#include <functional>

#include "listeners.hpp"

namespace vsim {

class ClockTree {
 public:
  virtual ~ClockTree() = default;
  virtual std::uint32_t sysclk_hz() const = 0;
  virtual std::uint32_t hclk_hz() const = 0;
  virtual std::uint32_t pclk1_hz() const = 0;
  virtual std::uint32_t pclk2_hz() const = 0;

  // Called after any change of SYSCLK source or prescaler, with the new HCLK.
  void on_hclk_change(std::function<void(std::uint32_t)> cb) { hclk_listeners_.add(std::move(cb)); }

 protected:
  void notify_hclk(std::uint32_t hz) const {
    hclk_listeners_(hz);
  }

 private:
  Listeners<std::uint32_t> hclk_listeners_;
};

}  // namespace vsim
