#include "thumb_decode.hpp"

namespace vsim::thumb {

namespace {
std::uint16_t halfword(std::span<const std::uint8_t> b, std::size_t i) {
  return static_cast<std::uint16_t>(b[i] | (b[i + 1] << 8));
}
}  // namespace

unsigned instructions_before(std::span<const std::uint8_t> bytes, std::uint32_t offset) {
  unsigned n = 0;
  std::size_t i = 0;
  while (i + 1 < bytes.size() && i < offset) {
    i += is_wide(halfword(bytes, i)) ? 4 : 2;
    ++n;
  }
  return n;
}

unsigned count_instructions(std::span<const std::uint8_t> bytes) {
  return instructions_before(bytes, static_cast<std::uint32_t>(bytes.size()));
}

}  // namespace vsim::thumb
