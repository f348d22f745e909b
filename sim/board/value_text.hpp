// The values a run is configured with, as people write them on the command line and in fault
// descriptions, and virtual times as the simulator prints them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/time.hpp"

namespace vsim {

// Every parse error: a one-line message quoting the text.
class ValueTextError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A decimal number (an optional fraction after a point) and one of the units s, ms, us, ns:
// "1500ms", "2s", "1.5s", "250us". The unit is required so that "5" cannot be read as seconds
// by one person and as milliseconds by another; only "0" may stand alone.
Time parse_time(std::string_view text);

// 0x00..0xFF in hexadecimal with 0x, or 0..255 in decimal. `what` names the value in errors.
std::uint8_t parse_byte(std::string_view text, std::string_view what);

// A decimal count from `min` to `max`.
std::uint64_t parse_count(std::string_view text, std::string_view what, std::uint64_t min,
                          std::uint64_t max);


// "12.345 ms", "2.000 s", "250.000 us": three decimals in the largest unit that keeps the
// number at 1 or more, rounded down.
std::string format_time(Time t);

}  // namespace vsim
