// What makes one on-chip block an instance: its name, where it sits in the memory map, the NVIC
// lines its interrupt outputs drive, the RCC bit that clocks it and the pins its signals take.
//
// A model knows its block's registers and behaviour, never which instance it serves: the board
// holds one row of these facts per instance it fits (board/instances.cpp) and hands each model
// its row by constructor. A second USART or I2C is then a second row, not a second model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vsim {

// The RCC enable register that gates a block; the block's reset bit sits at the same position
// in the matching reset register (APB1ENR bit 17 and APB1RSTR bit 17 are both USART2's).
// The register also names the bus, and so the clock, that times the block.
enum class RccEnableRegister : std::uint8_t { AHB1ENR, AHB2ENR, APB1ENR, APB2ENR };

struct RccGate {
  RccEnableRegister reg;
  unsigned bit;
  bool operator==(const RccGate&) const = default;
};

// One signal of the block on a package pin, and the alternate function that routes it there.
struct PinRoute {
  std::string signal;  // the manual's signal name: "TX", "SCL"
  char port;           // 'A'..'H'
  unsigned pin;        // 0..15
  unsigned af;         // 0..15
  // The board net of the pin: "PA2".
  std::string net() const { return std::string("P") + port + std::to_string(pin); }
};

struct Instance {
  // An interrupt output the instance has no NVIC line for (EXTI lines 19 and 20 on this part).
  static constexpr unsigned kNoIrq = ~0u;

  std::string name;  // the manual's instance name, the source of the block's violations
  std::uint32_t base = 0;
  std::uint32_t size = 0;
  // The NVIC line of each interrupt output, in the order the model documents (I2C: event,
  // error; EXTI: one per line).
  std::vector<unsigned> irqs = {};
  std::optional<RccGate> gate = {};  // none: the block's clock cannot be switched off
  std::vector<PinRoute> pins = {};

  // The NVIC line of interrupt output `output`; throws std::invalid_argument naming the
  // instance when the row has none, so a short row fails when the board is built.
  unsigned irq(std::size_t output) const;
  // The route of `signal`; throws std::invalid_argument naming the instance and the signal.
  const PinRoute& pin(std::string_view signal) const;
};

}  // namespace vsim
