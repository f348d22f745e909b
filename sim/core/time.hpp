// Virtual time of the simulated board.
//
// One clock for everything: picoseconds since power-on, as an unsigned 64-bit count (about
// 213 days of virtual time). Picoseconds keep the periods of every clock the firmware can
// program (16 MHz HSI, 84 MHz HCLK, 42 MHz PCLK1, 100 kHz SCL, 115200 baud) within one unit.
#pragma once

#include <cstdint>

namespace vsim {

using Time = std::uint64_t;  // picoseconds

inline constexpr Time kPicosPerNs = 1'000;
inline constexpr Time kPicosPerUs = 1'000'000;
inline constexpr Time kPicosPerMs = 1'000'000'000;
inline constexpr Time kPicosPerSecond = 1'000'000'000'000;
inline constexpr Time kNever = ~Time{0};

constexpr Time ns(std::uint64_t n) { return n * kPicosPerNs; }
constexpr Time us(std::uint64_t n) { return n * kPicosPerUs; }
constexpr Time ms(std::uint64_t n) { return n * kPicosPerMs; }
constexpr Time seconds(std::uint64_t n) { return n * kPicosPerSecond; }

// Time taken by `cycles` periods of a clock running at `hz`, rounded down to the picosecond.
constexpr Time cycles_to_time(std::uint64_t cycles, std::uint32_t hz) {
  return static_cast<Time>((static_cast<unsigned __int128>(cycles) * kPicosPerSecond) / hz);
}

// Smallest number of whole periods of a clock at `hz` that spans at least `t`.
constexpr std::uint64_t time_to_cycles_ceil(Time t, std::uint32_t hz) {
  const unsigned __int128 num = static_cast<unsigned __int128>(t) * hz;
  return static_cast<std::uint64_t>((num + kPicosPerSecond - 1) / kPicosPerSecond);
}

}  // namespace vsim
