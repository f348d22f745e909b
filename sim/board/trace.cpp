#include "trace.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "board/value_text.hpp"
#include "core/text.hpp"

namespace vsim {

namespace {

struct Entry {
  Time time;
  std::string source;
  std::string text;
};

std::string printable(std::uint8_t c) {
  std::string out;
  append_escaped(out, c, '\'');
  return out;
}

std::string i2c_text(const I2cWireEvent& e) {
  switch (e.kind) {
    case I2cWireEvent::Kind::Start: return "start";
    case I2cWireEvent::Kind::RepeatedStart: return "repeated start";
    case I2cWireEvent::Kind::Stop: return "stop";
    case I2cWireEvent::Kind::Byte: break;
  }
  return format_hex(e.value, 2) + (e.read ? " read, " : " written, ") + (e.ack ? "ack" : "nack");
}

std::string time_column(Time t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%10llu.%06llu ms", static_cast<unsigned long long>(t / kPicosPerMs),
                static_cast<unsigned long long>((t % kPicosPerMs) / kPicosPerNs));
  return buf;
}

}  // namespace

std::string exception_name(unsigned number) {
  static const char* const kSystem[16] = {"Thread",     "Reset",    "NMI",          "HardFault",
                                          "MemManage",  "BusFault", "UsageFault",   "Reserved7",
                                          "Reserved8",  "Reserved9", "Reserved10",  "SVCall",
                                          "DebugMonitor", "Reserved13", "PendSV",   "SysTick"};
  if (number < 16) return kSystem[number];
  return "IRQ " + std::to_string(number - exc::kFirstIrq);
}

void write_trace(std::ostream& out, const Board& board, const ElfImage& image) {
  std::vector<Entry> entries;
  const auto where = [&image](std::uint32_t pc) { return format_hex(pc, 8) + " (" + image.describe(pc) + ")"; };

  for (const I2cWireEvent& e : board.i2c_bus().events()) entries.push_back({e.time, "I2C1", i2c_text(e)});
  for (const UsartFrame& f : board.usart2().transmitted()) {
    const auto byte = static_cast<std::uint8_t>(f.data);
    entries.push_back({f.start, "USART2", "sent " + format_hex(f.data, 2) + " '" + printable(byte) + "'"});
  }
  for (const TerminalLine& l : board.terminal().lines()) entries.push_back({l.time, "TERM", "line " + quoted(l.text, '"', std::string_view::npos)});
  for (const TerminalByte& b : board.terminal().framing_errors())
    entries.push_back({b.time, "TERM", "framing error (bits read " + format_hex(b.value, 2) + ")"});
  for (const ExceptionEvent& e : board.exception_entries()) {
    entries.push_back({e.time, "CORE", "exception " + std::to_string(e.number) + " " + exception_name(e.number) +
                                           " entered from " + where(e.from_pc)});
  }
  for (const LedEdge& e : board.led().edges()) entries.push_back({e.time, "LD2", e.on ? "on" : "off"});
  for (const NetEdge& e : board.button_edges()) entries.push_back({e.time, "B1", e.level ? "released" : "pressed"});
  for (const Violation& v : board.violations().all())
    entries.push_back({v.time, "VIOLATION", v.source + ": " + v.what + " (pc " + where(v.pc) + ")"});

  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
  for (const Entry& e : entries) {
    char source[16];
    std::snprintf(source, sizeof source, "%-8s", e.source.c_str());
    out << time_column(e.time) << "  " << source << " " << e.text << '\n';
  }
}

}  // namespace vsim
