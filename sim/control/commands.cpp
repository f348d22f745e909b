/*
 * Runs one line of text as a command on the simulated board and returns the reply. The first word
 * picks the branch, which checks its argument count before it acts and returns text ending in a
 * newline. Value parsers report bad input by throwing, and execute turns that into a reply, so a
 * mistyped value does not end the session. The trace switch and the last stop text are members
 * that outlive a single call.
 */
#include "control/commands.hpp"

#include <charconv>
#include <exception>
#include <vector>

#include "board/fault_spec.hpp"
#include "board/value_text.hpp"
#include "core/text.hpp"

namespace vsim::control {
namespace {

// The words are views into line, not copies, so they are valid only while the caller's text is.
// '\r' separates like a blank, so a line ending in CR LF leaves no stray character on its last
// word.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    // Blanks at the end of the line leave i equal to start, and no empty word is added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A raw 16-bit register value: -32768..32767 in decimal, or 0x0000..0xFFFF.
std::int16_t parse_raw16(std::string_view text) {
  // std::from_chars does not take a 0x prefix, so it is cut off here and selects base 16.
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  const std::string_view digits = hex ? text.substr(2) : text;
  long value = 0;
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
  // from_chars accepts a minus sign in base 16 too, so "0x-1" is read as -1 and refused by the
  // lower bound.
  const bool in_range = hex ? (value >= 0 && value <= 0xFFFF) : (value >= -32768 && value <= 32767);
  // The check of end refuses text with something left over, such as "12x"; err covers text without
  // a number and values too big for long.
  if (digits.empty() || err != std::errc{} || end != digits.data() + digits.size() || !in_range)
    throw ValueTextError("sample value " + quote(text) + " is not -32768..32767 or 0x0000..0xffff");
  // Going through uint16_t keeps the bit pattern: 0xFFFF becomes 65535 and then -1, while -120
  // stays -120.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
}

// Nothing ties this list to the branches in execute, so a change to a command has to be made in
// both.
constexpr std::string_view kHelp =
    "help                 this list\n"
    "reset                warm reset of the chip (RAM kept, time goes on)\n"
    "time                 virtual time and instruction count\n"
    "violations           the violations recorded so far\n"
    "press [HOLD]         press B1 now, for HOLD (e.g. 200ms) or until release\n"
    "release              let go of B1\n"
    "sample X Y Z         raw 16-bit accelerometer values from now on\n"
    "identity 0xNN        the accelerometer's identity byte from now on\n"
    "fault FAULT          inject a fault from now on (as --fault)\n"
    "trace on|off         print the timelines live on stderr\n"
    "why                  why the board last stopped\n";

}  // namespace

std::string Commands::execute(std::string_view line) {
  const std::vector<std::string_view> w = words(line);
  // A blank line gets an empty reply, not an error.
  if (w.empty()) return {};
  const std::string_view cmd = w[0];
  const std::size_t args = w.size() - 1;
  const auto usage = [&](std::string_view form) { return "usage: " + std::string(form) + "\n"; };
  Board& board = harness_.board();
  try {
    if (cmd == "help") return std::string(kHelp);
    if (cmd == "reset") {
      if (args) return usage("reset");
      harness_.reset();
      return "reset\n";
    }
    if (cmd == "time") {
      if (args) return usage("time");
      return format_time(harness_.now()) + " virtual, " + std::to_string(board.cpu().stats().instructions) +
             " instructions\n";
    }
    if (cmd == "violations") {
      if (args) return usage("violations");
      const auto& all = board.violations().all();
      if (all.empty()) return "no violations\n";
      std::string out;
      for (const Violation& v : all) out += format(v) + "\n";
      return out;
    }
    if (cmd == "press") {
      if (args > 1) return usage("press [HOLD]");
      if (args == 1) {
        const Time hold = parse_time(w[1]);
        // The hold is handed over with the press, so no release command is needed to end it.
        board.button().press_at(board.scheduler().now(), hold);
        return "B1 pressed for " + format_time(hold) + "\n";
      }
      board.button().press();
      return "B1 pressed until release\n";
    }
    if (cmd == "release") {
      if (args) return usage("release");
      board.button().release();
      return "B1 released\n";
    }
    if (cmd == "sample") {
      if (args != 3) return usage("sample X Y Z");
      // All three values are parsed before a register is written, so a bad Z leaves the previous
      // sample whole.
      const std::int16_t v[3] = {parse_raw16(w[1]), parse_raw16(w[2]), parse_raw16(w[3])};
      // Each axis takes two registers, low byte first: Y (i = 1) goes to kOutXLow + 2 and + 3. For
      // -120, which is 0xFF88, the low byte is 0x88 and the high byte 0xFF.
      for (unsigned i = 0; i < 3; ++i) {
        const auto raw = static_cast<std::uint16_t>(v[i]);
        board.accelerometer().set_raw(static_cast<std::uint8_t>(Accelerometer::kOutXLow + 2 * i),
                                      static_cast<std::uint8_t>(raw));
        board.accelerometer().set_raw(static_cast<std::uint8_t>(Accelerometer::kOutXLow + 2 * i + 1),
                                      static_cast<std::uint8_t>(raw >> 8));
      }
      return "sample " + std::to_string(v[0]) + " " + std::to_string(v[1]) + " " + std::to_string(v[2]) + "\n";
    }
    if (cmd == "identity") {
      if (args != 1) return usage("identity 0xNN");
      const std::uint8_t id = parse_byte(w[1], "identity");
      board.accelerometer().set_identity(id);
      // Replies with the parsed byte in hex, which shows a value typed in decimal by mistake.
      return "identity " + hex(id, 2) + "\n";
    }
    if (cmd == "fault") {
      if (args != 1) return usage("fault FAULT");
      // A spec that does not parse throws before inject is called, so the board is left as it was.
      board.inject(parse_fault_spec(w[1]));
      return "fault " + std::string(w[1]) + " injected\n";
    }
    if (cmd == "trace") {
      if (args != 1 || (w[1] != "on" && w[1] != "off")) return usage("trace on|off");
      // Only the flag changes here; the board is not touched.
      tracing_ = w[1] == "on";
      return std::string("trace ") + (tracing_ ? "on" : "off") + "\n";
    }
    if (cmd == "why") {
      if (args) return usage("why");
      return last_stop_ + "\n";
    }
  } catch (const std::exception& e) {
    // The reply starts with the command word, so a bad sample value reads "sample: sample value
    // ...".
    return std::string(cmd) + ": " + e.what() + "\n";
  }
  // Reached only when no branch matched, since every matching branch returns.
  return "unknown command " + quote(cmd) + " (try help)\n";
}

}  // namespace vsim::control
