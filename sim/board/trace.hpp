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

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>

#include "board/board.hpp"
#include "core/elf_image.hpp"

namespace vsim {

void write_trace(std::ostream& out, const Board& board, const ElfImage& image);

// The same text written to a file as the run goes, so memory stays bounded however long it
// runs. drain() after each stretch of the run takes the board's history: it collects every
// event since the last call, drops the history that Board::drop_history() drops, and writes
// the events older than kHold in time order. kHold covers events reported after the moment
// they stand for (a USART frame is known at its end and stamped with its start, 1 ms at the
// slowest baud rate in use, 50 ms at the slowest the peripheral can be set to).
class TraceWriter {
 public:
  static constexpr Time kHold = ms(100);

  // Throws std::runtime_error naming the file and the reason when it cannot be created.
  // "/dev/stderr" writes to the program's stderr as it is.
  TraceWriter(const std::string& path, const ElfImage& image);
  ~TraceWriter();
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  void drain(Board& board);
  // Leaves out the events of the histories the board keeps for good (LED edges, violations)
  // that happened before now: for a trace started in the middle of a run.
  void skip_kept_history(const Board& board);
  // Writes everything still held and closes the file; later calls do nothing.
  void close(Board& board);
  // Events collected and not yet written: those of the last kHold.
  std::size_t held() const noexcept;
  // The first failure to write, as one line naming the file; empty while there was none.
  // Writing stops at the first failure.
  const std::string& error() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// "SysTick", "HardFault", "IRQ 38" ...
std::string exception_name(unsigned number);

}  // namespace vsim
