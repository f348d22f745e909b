// The closing line of a run on stderr, and what it says about a core that stopped working.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "board/board.hpp"
#include "core/cpu.hpp"
#include "core/elf_image.hpp"

namespace vsim::cli {

struct RunFigures {
  Time virtual_time;
  std::uint64_t instructions;
  double host_seconds;
  std::uint64_t violations;
  std::string violation_kinds;  // ", " between "N SOURCE" totals; empty for none
  std::uint64_t framing_errors;  // frames the terminal received with a low stop bit
  double speed = 0;   // the pace asked for (0: free)
  double behind = 0;  // worst lateness against that pace, wall seconds
};

// "2.000 s virtual, 168.0 M instructions, 2.053 s host, 1.0x real time, 0 violations,
// 0 framing errors", and
// ", fell 1.234 s behind the 10x pace" when a paced run could not keep up.
std::string summary_line(const RunFigures& f);

// The firmware's own stop, if it made one: a lockup, a fault handler or an unhandled
// interrupt it never leaves, or interrupts masked for good (the fatal-error loop). `fault`
// is the last exception entry other than SysTick, if the caller saw one. Empty while the
// firmware runs normally.
std::optional<std::string> halted_state(const Board& board, const ElfImage& image, const RunResult& last,
                                        const std::optional<ExceptionEvent>& fault);

}  // namespace vsim::cli
