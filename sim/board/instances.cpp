#include "board/instances.hpp"

namespace vsim {

namespace {

using Reg = RccEnableRegister;
constexpr unsigned kNone = Instance::kNoIrq;

// GPIO ports: 0x400 apart from 0x40020000 in port order, each gated by its AHB1ENR bit at
// the same index (H is index 7).
Instance gpio_port(char port) {
  const unsigned index = static_cast<unsigned>(port - 'A');
  return {std::string("GPIO") + port, 0x4002'0000u + 0x400u * index, 0x400, {}, RccGate{Reg::AHB1ENR, index}};
}

// The STM32F401RE's memory map and vector table for the blocks the board models; the I2C1
// and USART2 pins are the ones the board's sensor and console use.
ChipInstances make_table() {
  return {
      .scs = {"SCS", 0xE000'E000, 0x1000},
      .rcc = {"RCC", 0x4002'3800, 0x400, {5}},
      .flash = {"FLASH", 0x4002'3C00, 0x400},
      .pwr = {"PWR", 0x4000'7000, 0x400, {}, RccGate{Reg::APB1ENR, 28}},
      .syscfg = {"SYSCFG", 0x4001'3800, 0x400, {}, RccGate{Reg::APB2ENR, 14}},
      // One NVIC line per EXTI line: 0-4 have their own, 5-9 and 10-15 share one each; 16 PVD,
      // 17 RTC alarm, 18 OTG FS wake-up, 21 tamper and time stamp, 22 RTC wake-up.
      .exti = {"EXTI", 0x4001'3C00, 0x400,
               {6, 7, 8, 9, 10, 23, 23, 23, 23, 23, 40, 40, 40, 40, 40, 40, 1, 41, 42, kNone, kNone, 2, 3}},
      .gpioa = gpio_port('A'),
      .gpiob = gpio_port('B'),
      .gpioc = gpio_port('C'),
      .gpioh = gpio_port('H'),
      .i2c1 = {"I2C1", 0x4000'5400, 0x400, {31, 32}, RccGate{Reg::APB1ENR, 21},
               {{"SCL", 'B', 8, 4}, {"SDA", 'B', 9, 4}}},
      .usart2 = {"USART2", 0x4000'4400, 0x400, {38}, RccGate{Reg::APB1ENR, 17},
                 {{"TX", 'A', 2, 7}, {"RX", 'A', 3, 7}}},
  };
}

}  // namespace

const ChipInstances& chip_instances() {
  static const ChipInstances table = make_table();
  return table;
}

}  // namespace vsim
