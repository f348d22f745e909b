// A serial terminal on two wires: it listens on the board's USART2 TX (the PA2 net) with an 8N1
// receiver, and talks on USART2 RX (the PA3 net) with an 8N1 transmitter, both at its own baud
// rate.
//
// It works as a UART receiver does: a falling edge on the idle-high line starts a frame, and
// the line is sampled once in the middle of each bit counted from that edge, at the
// terminal's bit time, not the sender's. A start bit that reads high at its middle was a
// glitch and is dropped; a stop bit that reads low is a framing error. So a sender whose baud
// rate is off shows up as wrong bytes or framing errors, as on a real cable.
//
// The frame is decoded by one quiet event at the stop bit's middle, from the wire's edges
// recorded since the start edge; the sender draws its edges with quiet events too, so every
// level up to that moment is known when the event runs. It folds always: it may run late,
// when the clock is next caught up, but in time order with the edges and at its own time.
//
// The transmitter drives its wire high while idle, as a probe's UART output does from power-on.
// Bytes given to send() leave back to back, each a start bit, eight data bits LSB first and a
// stop bit; every edge is an ordinary (waking) event, since the chip can sense the pin (IDR,
// EXTI) and not only through the USART, unless the board folds it (see fold_edges_while).
//
// The terminal registers itself on the nets and the scheduler: it must outlive both's use.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/listeners.hpp"
#include "core/net.hpp"
#include "core/scheduler.hpp"
#include "core/time.hpp"

namespace vsim {

struct TerminalByte {
  std::uint8_t value;
  Time time;  // middle of the stop bit, when the byte is complete
};

struct TerminalLine {
  std::string text;  // up to and including the "\n"
  Time time;         // of the "\n"
};

class Terminal {
 public:
  static constexpr std::uint32_t kDefaultBaud = 115200;

  // `wire` is what it listens on, `tx_wire` what it drives.
  Terminal(Scheduler& sched, Net& wire, Net& tx_wire, std::uint32_t baud = kDefaultBaud);

  // Takes effect from the next start bit (of either direction).
  void set_baud(std::uint32_t baud);
  std::uint32_t baud() const noexcept { return baud_; }

  // Bytes received with a valid stop bit.
  const std::vector<TerminalByte>& bytes() const noexcept { return bytes_; }
  // Frames whose stop bit read low: the data bits as sampled, and the time of the stop sample.
  // They are not among bytes() and do not enter lines().
  const std::vector<TerminalByte>& framing_errors() const noexcept { return framing_errors_; }
  // Complete lines; text after the last "\n" is in partial_line(). A line keeps its first
  // kLongestLine bytes (a firmware that never ends its line would grow it for ever); the rest
  // is still in bytes() and reaches the byte listeners.
  static constexpr std::size_t kLongestLine = 4096;
  const std::vector<TerminalLine>& lines() const noexcept { return lines_; }
  const std::string& partial_line() const noexcept { return partial_; }
  // Every received byte as one string.
  std::string text() const;

  // Called as each valid byte completes.
  void on_byte(std::function<void(std::uint8_t, Time)> cb) { byte_listeners_.add(std::move(cb)); }
  // Called as each frame with a low stop bit completes, with its data bits as sampled.
  void on_framing_error(std::function<void(std::uint8_t, Time)> cb) { framing_listeners_.add(std::move(cb)); }

  void clear();

  // --- transmit side ---
  // Queues a byte to send; it starts at once when the line is idle, else after the bytes
  // queued before it.
  void send(std::uint8_t byte);
  // Bytes queued or on the wire.
  std::size_t sending() const noexcept { return tx_queue_.size(); }
  // The bit edges may run late while `c` holds (Scheduler: folded events); the board lets
  // them while the chip's receiver is inside a frame, where it only records them.
  void fold_edges_while(const FoldCondition* c) noexcept { tx_edge_.fold_while(c); }

 private:
  struct Edge {
    bool level;
    Time time;
  };

  void on_wire_change(bool level, Time t);
  void start_tx_frame();
  void next_tx_bit(Time late);
  void decode_frame();
  Time sample_time(unsigned bit) const;
  // A start edge at `t` opens a frame at the terminal's baud rate now.
  void begin_frame(Time t);

  static constexpr unsigned kDataBits = 8;
  static constexpr unsigned kStopBitIndex = 1 + kDataBits;

  Scheduler& sched_;
  std::uint32_t baud_;
  std::uint32_t frame_baud_ = 0;  // baud of the frame being received
  // The middle of each bit from the start edge at that baud (0 = start bit): worked out again
  // only when the baud rate changes.
  std::array<Time, 1 + kDataBits + 1> sample_offsets_{};
  bool receiving_ = false;
  Time frame_start_ = 0;
  std::vector<Edge> edges_;  // changes since the start edge, the start edge first
  Event decode_{[this](Time) { decode_frame(); }};  // at the stop bit's middle

  std::vector<TerminalByte> bytes_;
  std::vector<TerminalByte> framing_errors_;
  std::vector<TerminalLine> lines_;
  std::string partial_;
  Listeners<std::uint8_t, Time> byte_listeners_;
  Listeners<std::uint8_t, Time> framing_listeners_;

  Net& tx_wire_;
  int tx_driver_;
  std::deque<std::uint8_t> tx_queue_;  // the front byte is on the wire while tx_bit_ > 0
  unsigned tx_bit_ = 0;                // next bit of the front byte to drive; 0 while idle
  std::uint32_t tx_baud_ = 0;          // baud of the frame being sent
  Time tx_start_ = 0;
  Event tx_edge_{[this](Time late) { next_tx_bit(late); }};  // the next bit boundary
};

}  // namespace vsim
