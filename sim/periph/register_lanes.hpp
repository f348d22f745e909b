// Byte and half-word accesses to a block of 32-bit registers.
//
// The bus hands a model the access as it came from the core: the byte offset and the
// right-aligned data of 1, 2 or 4 bytes. A model whose registers accept narrow accesses turns
// that into a word access that touches only the lanes written, so a byte store to bits 15:8 of
// a register changes those bits and nothing else, as the AHB/APB byte strobes do on the chip.
#pragma once

#include <cstdint>

namespace vsim {

struct LaneAccess {
  std::uint32_t reg;    // word-aligned offset of the register
  std::uint32_t shift;  // bit position of the accessed lanes within the register
  std::uint32_t mask;   // accessed bits, already shifted into place

  // The written data placed on its lanes; bits outside `mask` are zero.
  constexpr std::uint32_t place(std::uint32_t value) const { return (value << shift) & mask; }
  // `old` with the accessed lanes replaced by `value`.
  constexpr std::uint32_t merge(std::uint32_t old, std::uint32_t value) const {
    return (old & ~mask) | place(value);
  }
  // The accessed lanes of a register value, right-aligned, as the core expects a load.
  constexpr std::uint32_t extract(std::uint32_t word) const { return (word & mask) >> shift; }
};

constexpr LaneAccess lanes(std::uint32_t offset, unsigned size) {
  const std::uint32_t width_mask = size >= 4 ? 0xFFFF'FFFFu : ((1u << (8 * size)) - 1u);
  const std::uint32_t shift = size >= 4 ? 0u : 8u * (offset & 3u);
  return LaneAccess{offset & ~3u, shift, width_mask << shift};
}

}  // namespace vsim
