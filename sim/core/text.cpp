/*
 * Turns bytes and numbers into text for messages. Both text functions go through append_cut, which
 * escapes one byte at a time with append_escaped and counts the escaped characters, so the limit
 * bounds the output and not the input. The number formatters stand apart, and no state is kept
 * between calls.
 */
#include "core/text.hpp"

#include <cstdio>

#include "core/time.hpp"

namespace vsim {

void append_escaped(std::string& out, std::uint8_t c, char quote) {
  switch (c) {
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\t': out += "\\t"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  // A quote of NUL means no quote character; without the first test a NUL byte would match it and
  // go out raw instead of as \x00.
  if (quote != '\0' && c == static_cast<std::uint8_t>(quote)) {
    out += '\\';
    out += quote;
  } else if (c >= 0x20 && c < 0x7F) {
    out += static_cast<char>(c);
  } else {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
}

std::string hex(std::uint32_t value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*x", digits, value);
  return buf;
}

std::string ms_text(std::uint64_t picos, int width) {
  char buf[48];
  // The fraction is cut, not rounded: 12345678900 ps gives 12.345678.
  std::snprintf(buf, sizeof buf, "%llu.%06llu", static_cast<unsigned long long>(picos / kPicosPerMs),
                static_cast<unsigned long long>((picos % kPicosPerMs) / kPicosPerNs));
  std::string out(buf);
  if (static_cast<int>(out.size()) < width) out.insert(0, static_cast<std::size_t>(width) - out.size(), ' ');
  return out + " ms";
}

namespace {

// Escapes `text` into `out` until the escaped text would pass `limit` characters; returns
// whether all of it went in.
bool append_cut(std::string& out, std::string_view text, char mark, std::size_t limit) {
  std::string one;
  std::size_t used = 0;
  for (char c : text) {
    one.clear();
    append_escaped(one, static_cast<std::uint8_t>(c), mark);
    // Checked before appending so an escape is never split: with 78 of 80 used, \x1b needs four
    // and the text ends at 78.
    if (used + one.size() > limit) return false;
    out += one;
    used += one.size();
  }
  return true;
}

}  // namespace

std::string printable(std::string_view text, std::size_t limit) {
  std::string out;
  if (!append_cut(out, text, '\0', limit)) out += "...";
  return out;
}

std::string quote(std::string_view text, char mark, std::size_t limit) {
  std::string out(1, mark);
  // The limit covers neither the marks nor the dots, so the result can be five characters longer.
  const bool whole = append_cut(out, text, mark, limit);
  out += mark;
  if (!whole) out += "...";
  return out;
}

}  // namespace vsim
