// The little Thumb-2 decoding the core needs outside the instruction engine: instruction
// lengths (to count instructions per block) and the coprocessor space (to catch FP
// instructions while CP10/CP11 are closed, which the engine does not check).
#pragma once

#include <cstdint>
#include <span>

namespace vsim::thumb {

// A Thumb instruction is 32 bits wide when its first halfword has bits [15:11] = 0b11101,
// 0b11110 or 0b11111; otherwise it is 16 bits wide.
constexpr bool is_wide(std::uint16_t first_halfword) {
  return (first_halfword >> 11) >= 0x1D;
}

// Number of instructions in `bytes` (a block of whole instructions, little-endian).
unsigned count_instructions(std::span<const std::uint8_t> bytes);

// Number of instructions that start before byte `offset` of the block.
unsigned instructions_before(std::span<const std::uint8_t> bytes, std::uint32_t offset);

// Coprocessor instructions (LDC/STC/MCR/MRC/MCRR/MRRC/CDP and their "2" forms): first
// halfword 0b111x11xx_xxxxxxxx. Their coprocessor number is bits [11:8] of the second
// halfword; on the Cortex-M4 only CP10 and CP11 exist, and they are the FP unit.
constexpr bool is_coprocessor(std::uint16_t hw1) { return (hw1 & 0xEC00) == 0xEC00; }
constexpr unsigned coprocessor_number(std::uint16_t hw2) { return (hw2 >> 8) & 0xF; }
constexpr bool is_fp(std::uint16_t hw1, std::uint16_t hw2) {
  return is_coprocessor(hw1) && (coprocessor_number(hw2) & 0xE) == 0xA;
}

// 16-bit WFI (0xBF30) or its 32-bit form (0xF3AF 0x8003).
constexpr bool is_wfi16(std::uint16_t hw) { return hw == 0xBF30; }
constexpr bool is_wfi32(std::uint16_t hw1, std::uint16_t hw2) {
  return hw1 == 0xF3AF && hw2 == 0x8003;
}

}  // namespace vsim::thumb
