/*
 * Merges the board's separate event histories into one time-ordered text, either in one pass or
 * piecemeal as a run goes on. Both ways turn events into entries, sort them by time and source
 * rank, and format them with the same routine. The piecemeal writer carries its positions,
 * unwritten entries and first error from call to call. Closing has to come last, as it alone
 * writes the entries still too recent for a drain.
 */
#include "trace.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <unistd.h>

#include "board/value_text.hpp"
#include "core/text.hpp"

namespace vsim {

namespace {

struct Entry {
  Time time;
  std::uint8_t rank;  // the source, see Rank
  std::string text;
};

std::string i2c_text(const I2cWireEvent& e) {
  switch (e.kind) {
    case I2cWireEvent::Kind::Start: return "start";
    case I2cWireEvent::Kind::RepeatedStart: return "repeated start";
    case I2cWireEvent::Kind::Stop: return "stop";
    case I2cWireEvent::Kind::Byte: break;
  }
  return hex(e.value, 2) + (e.read ? " read, " : " written, ") + (e.ack ? "ack" : "nack");
}

std::string time_column(Time t) { return ms_text(t, 17); }

}  // namespace

// Numbers below 16 index the table; above that the first interrupt's number is subtracted, so
// exception 54 reads "IRQ 38".
std::string exception_name(unsigned number) {
  static const char* const kSystem[16] = {"Thread",     "Reset",    "NMI",          "HardFault",
                                          "MemManage",  "BusFault", "UsageFault",   "Reserved7",
                                          "Reserved8",  "Reserved9", "Reserved10",  "SVCall",
                                          "DebugMonitor", "Reserved13", "PendSV",   "SysTick"};
  if (number < 16) return kSystem[number];
  return "IRQ " + std::to_string(number - exc::kFirstIrq);
}

namespace {

// The rank of each source: events at the same time keep this order.
enum Rank : std::uint8_t { kI2c, kUsart, kTerm, kCore, kLed, kButton, kViolation };
// Indexed by Rank, so both lists must stay in the same order.
constexpr const char* kSourceName[] = {"I2C1", "USART2", "TERM", "CORE", "LD2", "B1", "VIOLATION"};

// Only LED edges and violations need a position. The other histories are read whole by each
// collect, so collecting twice without dropping them in between would list their events twice.
struct Counts {
  std::size_t led = 0, violations = 0;
};

// Appends the events of every timeline from the positions in `from` on, and moves `from` to
// their ends.
void collect(std::vector<Entry>& entries, const Board& board, const ElfImage& image, Counts& from) {
  const auto where = [&image](std::uint32_t pc) { return hex(pc, 8) + " (" + image.describe(pc) + ")"; };

  for (const I2cWireEvent& e : board.i2c_bus().events()) entries.push_back({e.time, kI2c, i2c_text(e)});
  for (const UsartFrame& f : board.usart2().transmitted()) {
    const char byte = static_cast<char>(f.data);
    entries.push_back({f.start, kUsart, "sent " + hex(f.data, 2) + " " + quote(std::string_view(&byte, 1))});
  }
  for (const TerminalLine& l : board.terminal().lines())
    entries.push_back({l.time, kTerm, "line " + quote(l.text, '"', std::string_view::npos)});
  for (const TerminalByte& b : board.terminal().framing_errors())
    entries.push_back({b.time, kTerm, "framing error (bits read " + hex(b.value, 2) + ")"});
  for (const ExceptionEvent& e : board.exception_entries()) {
    entries.push_back({e.time, kCore, "exception " + std::to_string(e.number) + " " + exception_name(e.number) +
                                          " entered from " + where(e.from_pc)});
  }
  const Led& led = board.led();
  // Toggle numbers include the dropped edges, but the edge list starts after them: with 1000
  // dropped, toggle 1002 is at index 2. Starting no lower than the dropped count keeps the
  // subtraction from going below zero.
  for (from.led = std::max(from.led, led.dropped_edges()); from.led < led.toggle_count(); ++from.led) {
    const LedEdge& e = led.edges()[from.led - led.dropped_edges()];
    entries.push_back({e.time, kLed, e.on ? "on" : "off"});
  }
  // A high level is a release: the button pulls its line low.
  for (const NetEdge& e : board.button_edges()) entries.push_back({e.time, kButton, e.level ? "released" : "pressed"});
  const auto& violations = board.violations().all();
  for (; from.violations < violations.size(); ++from.violations) {
    const Violation& v = violations[from.violations];
    entries.push_back({v.time, kViolation, v.source + ": " + v.what + " (pc " + where(v.pc) + ")"});
  }
}

bool earlier(const Entry& a, const Entry& b) { return a.time < b.time || (a.time == b.time && a.rank < b.rank); }

void append_line(std::string& out, const Entry& e) {
  char source[16];
  std::snprintf(source, sizeof source, "%-8s", kSourceName[e.rank]);
  out += time_column(e.time);
  out += "  ";
  out += source;
  out += ' ';
  out += e.text;
  out += '\n';
}

}  // namespace

void write_trace(std::ostream& out, const Board& board, const ElfImage& image) {
  std::vector<Entry> entries;
  Counts from;
  collect(entries, board, image, from);
  // Stable, so events equal in time and rank stay in the order they were collected.
  std::stable_sort(entries.begin(), entries.end(), earlier);
  std::string text;
  for (const Entry& e : entries) append_line(text, e);
  out << text;
}

struct TraceWriter::State {
  std::FILE* file = nullptr;
  std::string path;
  const ElfImage* image = nullptr;
  Counts from;
  std::vector<Entry> held;  // collected, in time order, not yet written
  std::string text;
  std::string error;

  void write(const Entry* begin, const Entry* end) {
    text.clear();
    for (const Entry* e = begin; e != end; ++e) append_line(text, *e);
    // After a failure nothing more is written, but drain still discards old entries, so they do
    // not pile up.
    if (!error.empty() || text.empty()) return;
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fflush(file) != 0)
      error = "cannot write the trace file " + quote(path) + ": " + std::strerror(errno);
  }
};

TraceWriter::TraceWriter(const std::string& path, const ElfImage& image) : state_(std::make_unique<State>()) {
  state_->path = path;
  // Kept as a pointer: the image must outlive the writer.
  state_->image = &image;
  // Reopening /dev/stderr would truncate a stderr redirected to a file: its descriptor is
  // shared instead.
  state_->file = path == "/dev/stderr" ? fdopen(dup(STDERR_FILENO), "w") : std::fopen(path.c_str(), "w");
  if (!state_->file)
    throw std::runtime_error("cannot open the trace file " + quote(path) + " for writing: " + std::strerror(errno));
}

// Closes the file without writing the held events; only close() writes those.
TraceWriter::~TraceWriter() {
  if (state_->file) std::fclose(state_->file);
}

void TraceWriter::drain(Board& board) {
  State& s = *state_;
  if (!s.file) return;
  const std::size_t old = s.held.size();
  collect(s.held, board, *s.image, s.from);
  // Must follow collect: dropped earlier, the new events would be lost; left in place, the next
  // drain would list them again.
  board.drop_history();
  std::stable_sort(s.held.begin() + static_cast<std::ptrdiff_t>(old), s.held.end(), earlier);
  // Both parts are sorted by now, so a merge is enough. It is needed because a new event can be
  // stamped earlier than one already held.
  std::inplace_merge(s.held.begin(), s.held.begin() + static_cast<std::ptrdiff_t>(old), s.held.end(), earlier);
  const Time now = board.now();
  const Time settled = now > kHold ? now - kHold : 0;
  // At 250 ms the limit is 150 ms: an entry at 149 ms is written, one at exactly 150 ms stays. Up
  // to kHold the limit is 0 and everything stays.
  const auto cut = std::find_if(s.held.begin(), s.held.end(), [settled](const Entry& e) { return e.time >= settled; });
  s.write(s.held.data(), s.held.data() + (cut - s.held.begin()));
  s.held.erase(s.held.begin(), cut);
}

void TraceWriter::skip_kept_history(const Board& board) {
  state_->from.led = board.led().toggle_count();
  state_->from.violations = board.violations().all().size();
}

void TraceWriter::close(Board& board) {
  State& s = *state_;
  if (!s.file) return;
  drain(board);
  s.write(s.held.data(), s.held.data() + s.held.size());
  s.held.clear();
  // Closing can itself report a failed write; an earlier error is kept, as it came first.
  if (std::fclose(s.file) != 0 && s.error.empty())
    s.error = "cannot write the trace file " + quote(s.path) + ": " + std::strerror(errno);
  // Makes later drain and close calls return at once and keeps the destructor from closing the
  // file twice.
  s.file = nullptr;
}

std::size_t TraceWriter::held() const noexcept { return state_->held.size(); }

const std::string& TraceWriter::error() const noexcept { return state_->error; }

}  // namespace vsim
