// The on-chip instances the board models, one row each: the single source of every
// instance's name, base, size, NVIC lines, RCC gate and pins (core/instance.hpp). The board
// builds each model from its row and maps, clocks, resets and wires it from the same row.
#pragma once

#include "core/instance.hpp"

namespace vsim {

struct ChipInstances {
  Instance scs, rcc, flash, pwr, syscfg, exti, gpioa, gpiob, gpioc, gpioh, i2c1, usart2;
};

const ChipInstances& chip_instances();

}  // namespace vsim
