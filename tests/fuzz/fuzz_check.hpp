// What every message the fuzzed parsers produce must be: one printable line of sane length,
// starting as the caller names it. A breach traps, which libFuzzer reports with the input.
#pragma once

#include <string_view>

namespace vsim::fuzz {

inline constexpr std::size_t kLongestMessage = 600;

inline void check_one_line(std::string_view text) {
  if (text.size() > kLongestMessage) __builtin_trap();
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) __builtin_trap();
}

inline void check_message(std::string_view message, std::string_view prefix) {
  if (!message.starts_with(prefix)) __builtin_trap();
  check_one_line(message);
}

}  // namespace vsim::fuzz
