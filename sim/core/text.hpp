// Text taken from outside (files, option values, a firmware's bytes) made safe to show on one
// terminal line: every byte outside printable ASCII is written as an escape, so a NUL cannot
// cut a message, a newline cannot split it and an escape sequence cannot reach the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vsim {

// How many characters of an outside text, escaped, a message quotes; the rest is cut with "...".
inline constexpr std::size_t kQuotedTextLimit = 80;

// `c` as it is shown: itself when printable, else "\r", "\n", "\t" or "\x1b"; the backslash
// and `quote` are escaped too.
void append_escaped(std::string& out, std::uint8_t c, char quote);

// `value` as "0x" and `digits` lower-case hex digits (more when the value needs them): the one
// way addresses, register values and bytes are written in messages, the trace and the tests.
std::string hex(std::uint32_t value, int digits = 8);

// Virtual time in milliseconds with nanosecond resolution, "12.345678 ms"; right-aligned in
// `width` characters before the unit when given (the trace's time column).
std::string ms_text(std::uint64_t picos, int width = 0);

// `text` escaped, at most `limit` characters of it, then "..." if it was longer.
std::string printable(std::string_view text, std::size_t limit = kQuotedTextLimit);

// The same between `mark`s, which are escaped inside ('it\'s'); the "..." follows the quote.
std::string quote(std::string_view text, char mark = '\'', std::size_t limit = kQuotedTextLimit);

}  // namespace vsim
