#include "parts/terminal.hpp"

#include <stdexcept>

namespace vsim {
namespace {

// Decoding a frame changes nothing on the board, only what the terminal has received, so it
// may always run late (Scheduler: folded events): an idle skip over a wait for TXE then does
// not stop at every stop bit the terminal samples. It still runs in time order with the
// wire's edges, at its own time.
struct DecodingFolds final : FoldCondition {
  bool holds() const override { return true; }
};
const DecodingFolds kDecodingFolds;

}  // namespace

Terminal::Terminal(Scheduler& sched, Net& wire, Net& tx_wire, std::uint32_t baud)
    : sched_(sched), tx_wire_(tx_wire), tx_driver_(tx_wire.add_driver("terminal TX")) {
  set_baud(baud);
  wire.on_change([this](bool level, Time t) { on_wire_change(level, t); });
  tx_wire_.drive(tx_driver_, Drive::High, sched_.now());
  decode_.fold_while(&kDecodingFolds);
}

void Terminal::set_baud(std::uint32_t baud) {
  if (baud == 0) throw std::invalid_argument("terminal baud rate must be above 0");
  baud_ = baud;
}

std::string Terminal::text() const {
  std::string s;
  s.reserve(bytes_.size());
  for (const TerminalByte& b : bytes_) s += static_cast<char>(b.value);
  return s;
}

void Terminal::clear() {
  bytes_.clear();
  framing_errors_.clear();
  lines_.clear();
  // The line being received is not history yet: a line completed after a drop keeps its
  // start, wherever the drops fall.
}

// Middle of bit `bit` of the current frame (0 = start bit), at the terminal's own bit time.
Time Terminal::sample_time(unsigned bit) const { return frame_start_ + sample_offsets_[bit]; }

void Terminal::begin_frame(Time t) {
  frame_start_ = t;
  if (frame_baud_ == baud_) return;
  frame_baud_ = baud_;
  for (unsigned bit = 0; bit <= kStopBitIndex; ++bit)
    sample_offsets_[bit] = cycles_to_time(2 * bit + 1, 2 * frame_baud_);
}

void Terminal::on_wire_change(bool level, Time t) {
  if (receiving_) {
    edges_.push_back(Edge{level, t});
    return;
  }
  if (level) return;  // the line returning to idle outside a frame
  receiving_ = true;
  begin_frame(t);
  edges_.clear();
  edges_.push_back(Edge{false, t});
  sched_.at_quiet(decode_, sample_time(kStopBitIndex));
}

void Terminal::decode_frame() {
  // The samples lie in time order: one walk over the edges reads them all, the start bit's
  // in bit 0 and the stop bit's in bit kStopBitIndex.
  const Edge* e = edges_.data();
  const Edge* const end = e + edges_.size();
  bool level = true;
  std::uint32_t samples = 0;
  for (unsigned bit = 0; bit <= kStopBitIndex; ++bit) {
    const Time t = sample_time(bit);
    for (; e != end && e->time <= t; ++e) level = e->level;
    samples |= std::uint32_t{level} << bit;
  }

  if (samples & 1u) {
    // The start bit was a glitch. A receiver would have gone back to hunting at the start
    // bit's middle, so a falling edge after that point opens the real frame; its stop bit
    // lies later than now, so it can still be decoded on time.
    const Time hunt_from = sample_time(0);
    for (std::size_t i = 0; i < edges_.size(); ++i) {
      if (edges_[i].level || edges_[i].time <= hunt_from) continue;
      frame_start_ = edges_[i].time;
      edges_.erase(edges_.begin(), edges_.begin() + static_cast<std::ptrdiff_t>(i));
      sched_.at_quiet(decode_, sample_time(kStopBitIndex));
      return;
    }
    receiving_ = false;
    return;
  }

  const auto value = static_cast<std::uint8_t>(samples >> 1);
  const bool stop_ok = (samples >> kStopBitIndex) & 1u;
  const Time now = sched_.now();
  receiving_ = false;

  if (!stop_ok) {
    framing_errors_.push_back(TerminalByte{value, now});
    framing_listeners_(value, now);
    return;
  }
  bytes_.push_back(TerminalByte{value, now});
  if (partial_.size() < kLongestLine || value == '\n') partial_ += static_cast<char>(value);
  if (value == '\n') {
    lines_.push_back(TerminalLine{std::move(partial_), now});
    partial_.clear();
  }
  byte_listeners_(value, now);
}

}  // namespace vsim

namespace vsim {

void Terminal::send(std::uint8_t byte) {
  tx_queue_.push_back(byte);
  if (tx_bit_ == 0) start_tx_frame();
}

void Terminal::start_tx_frame() {
  tx_start_ = sched_.now();
  tx_baud_ = baud_;
  tx_bit_ = 0;
  next_tx_bit(0);
}

// Drives bit `tx_bit_` (0 start, 1..8 data, 9 stop) and every later one whose boundary the
// clock being caught up to has passed, each at its own time, stopping short of any other event
// so the wire keeps its order with the rest of the board. Bit boundaries count from the start
// edge so rounding never accumulates.
void Terminal::next_tx_bit(Time late) {
  const Time caught_up = sched_.now() + late;
  Time t = sched_.now();
  for (;;) {
    if (tx_bit_ > kStopBitIndex) {  // the stop bit has ended
      tx_queue_.pop_front();
      tx_bit_ = 0;
      if (tx_queue_.empty()) return;
      tx_start_ = t;
      tx_baud_ = baud_;
    }
    const unsigned bit = tx_bit_;
    const bool level = bit == 0 ? false : bit == kStopBitIndex ? true : ((tx_queue_.front() >> (bit - 1)) & 1u) != 0;
    tx_wire_.drive(tx_driver_, level ? Drive::High : Drive::Low, t);
    ++tx_bit_;
    t = tx_start_ + cycles_to_time(tx_bit_, tx_baud_);
    if (!sched_.joins_run(t, caught_up)) return sched_.at(tx_edge_, t);
  }
}

}  // namespace vsim
