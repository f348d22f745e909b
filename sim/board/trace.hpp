// The board's timelines as text, one event per line, merged in virtual-time order:
//
//      12.345678 ms  I2C1     start
//      12.355678 ms  I2C1     0xd4 written, ack
//      15.100000 ms  USART2   sent 0x48 'H'
//      15.186800 ms  TERM     line "Hello World !!!\r\n"
//      16.000000 ms  CORE     exception 15 SysTick entered from 0x08000d2c (HAL_Delay+0x12)
//      20.000000 ms  LD2      on
//      25.000000 ms  B1       pressed
//      30.000000 ms  VIOLATION I2C1: DR written while TxE=0 (pc 0x08001234 HAL_I2C_Mem_Read+0x40)
//
// Events at the same time keep the order of the list above.
#pragma once

#include <ostream>
#include <string>

#include "board/board.hpp"
#include "core/elf_image.hpp"

namespace vsim {

void write_trace(std::ostream& out, const Board& board, const ElfImage& image);

// "SysTick", "HardFault", "IRQ 38" ...
std::string exception_name(unsigned number);

}  // namespace vsim
