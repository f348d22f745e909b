// Stand-ins for what the Board normally hands a model, for tests that drive one model alone.
#pragma once

#include <cstdint>
#include <vector>

#include "core/clock_tree.hpp"
#include "core/irq.hpp"

namespace vsim::stubs {

// The firmware's clock tree after bring-up: SYSCLK = HCLK = PCLK2 = 84 MHz, PCLK1 = 42 MHz.
struct FixedClocks : ClockTree {
  static constexpr std::uint32_t kPclk1Hz = 42'000'000;
  std::uint32_t sysclk_hz() const override { return 84'000'000; }
  std::uint32_t hclk_hz() const override { return 84'000'000; }
  std::uint32_t pclk1_hz() const override { return kPclk1Hz; }
  std::uint32_t pclk2_hz() const override { return 84'000'000; }
};

// Every NVIC line a model raised, in order.
struct RecordingIrq : IrqSink {
  std::vector<unsigned> raised;
  void raise_irq(unsigned irqn) override { raised.push_back(irqn); }
};

}  // namespace vsim::stubs
