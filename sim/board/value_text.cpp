/*
 * Converts between text and the simulator's values in integer arithmetic, so no floating-point
 * rounding enters. Times are split into number and unit and scaled to picoseconds; bytes and
 * counts share one whole-number parser and add their own range checks. Text that does not fit ends
 * in a ValueTextError.
 */
#include "value_text.hpp"

#include <charconv>
#include <cstdio>

#include "core/text.hpp"

namespace vsim {

namespace {

struct Unit {
  std::string_view suffix;
  Time picos;
};
// "s" last: the other suffixes end in it.
constexpr Unit kUnits[] = {{"ms", kPicosPerMs}, {"us", kPicosPerUs}, {"ns", kPicosPerNs},
                           {"s", kPicosPerSecond}};

[[noreturn]] void reject_time(std::string_view text, const char* why) {
  throw ValueTextError("bad time " + quote(text) + ": " + why +
                       " (write e.g. 1500ms, 2s, 1.5s or 250us)");
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The whole of `text` as an unsigned number in `base`; false on anything else.
bool parse_whole(std::string_view text, int base, std::uint64_t& out) {
  if (text.empty()) return false;
  // from_chars takes no sign, blank or 0x prefix and reports overflow; comparing the end rejects
  // trailing characters, as in "12x".
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

Time parse_time(std::string_view text) {
  if (text == "0") return 0;
  const Unit* unit = nullptr;
  for (const Unit& u : kUnits) {
    // At least one character must precede the suffix. "ms" alone therefore falls through to "s"
    // and fails on its "m".
    if (text.size() > u.suffix.size() && text.ends_with(u.suffix)) {
      unit = &u;
      break;
    }
  }
  if (!unit) reject_time(text, "a number followed by s, ms, us or ns is needed");
  const std::string_view number = text.substr(0, text.size() - unit->suffix.size());

  using Wide = unsigned __int128;
  Wide whole = 0, fraction = 0, scale = 1;
  bool in_fraction = false, any_digit = false;
  for (char c : number) {
    // A second point fails the digit check below.
    if (c == '.' && !in_fraction) {
      in_fraction = true;
      continue;
    }
    if (!is_digit(c)) reject_time(text, "not a plain decimal number");
    any_digit = true;
    if (in_fraction) {
      // Digits below a picosecond cannot change the result; keep the numbers bounded.
      if (scale < kPicosPerSecond) {
        fraction = fraction * 10 + static_cast<unsigned>(c - '0');
        scale *= 10;
      }
    } else {
      whole = whole * 10 + static_cast<unsigned>(c - '0');
      // Checked at each digit, so a long number is refused before it can overflow the 128 bits.
      if (whole > kNever) reject_time(text, "too long");
    }
  }
  if (!any_digit) reject_time(text, "no digits");
  // "1.5s" has whole 1, fraction 5 and scale 10, which gives 1.5 million million picoseconds.
  // Anything below a picosecond is cut off.
  const Wide picos = whole * unit->picos + fraction * unit->picos / scale;
  // kNever itself is refused too, since it stands for a run without an end.
  if (picos >= kNever) reject_time(text, "too long");
  return static_cast<Time>(picos);
}

std::uint8_t parse_byte(std::string_view text, std::string_view what) {
  std::uint64_t v = 0;
  // Without the prefix the text is decimal, so "010" is 10; "0x" alone leaves nothing to parse and
  // is rejected.
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  if (!parse_whole(hex ? text.substr(2) : text, hex ? 16 : 10, v) || v > 0xFF) {
    throw ValueTextError("bad " + std::string(what) + " " + quote(text) +
                         ": a byte is needed, 0x00 to 0xFF (or 0 to 255)");
  }
  return static_cast<std::uint8_t>(v);
}

std::uint64_t parse_count(std::string_view text, std::string_view what, std::uint64_t min,
                          std::uint64_t max) {
  std::uint64_t v = 0;
  if (!parse_whole(text, 10, v) || v < min || v > max) {
    throw ValueTextError("bad " + std::string(what) + " " + quote(text) +
                         ": a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max) + " is needed");
  }
  return v;
}

std::string format_time(Time t) {
  // These indexes rely on the order of kUnits.
  const Unit* unit = &kUnits[3];
  if (t < kPicosPerUs) unit = &kUnits[2];
  else if (t < kPicosPerMs) unit = &kUnits[1];
  else if (t < kPicosPerSecond) unit = &kUnits[0];
  // 12.345678 ms becomes 12345 thousandths and prints as "12.345 ms". Times under a nanosecond
  // stay in ns: 500 ps prints as "0.500 ns".
  const Time thousandths = t / (unit->picos / 1000);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%llu.%03llu %.*s",
                static_cast<unsigned long long>(thousandths / 1000),
                static_cast<unsigned long long>(thousandths % 1000),
                static_cast<int>(unit->suffix.size()), unit->suffix.data());
  return buf;
}

}  // namespace vsim
