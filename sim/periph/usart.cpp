#include "periph/usart.hpp"

#include <bit>
#include <cstdio>
#include <stdexcept>

#include "periph/register_lanes.hpp"

namespace vsim {
namespace {

bool gated_on_apb2(const Instance& instance) {
  if (!instance.gate)
    throw std::invalid_argument(instance.name + ": the instance row gives no RCC gate, so no bus clock");
  return instance.gate->reg == RccEnableRegister::APB2ENR;
}

}  // namespace

Usart::Usart(const Instance& instance, Scheduler& sched, ViolationLog& violations,
             const ClockTree& clocks, IrqSink& irq)
    : MmioDevice(instance, {}, violations, sched),
      sched_(sched),
      clocks_(clocks),
      on_apb2_(gated_on_apb2(instance)),
      irq_(irq),
      irqn_(instance.irq(0)),
      rx_where_(instance.pin("RX")) {}

void Usart::reset() {
  for (Event* e : {&segment_edge_, &frame_end_}) sched_.cancel(*e);
  rx_abandon();
  sr_ = usart::SR_RESET;
  tdr_ = rdr_ = 0;
  brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
  sr_seen_for_dr_write_ = sr_seen_for_dr_read_ = 0;
  preamble_pending_ = divider_reported_ = irq_level_ = false;
  shift_ = Shift::Idle;
  tx_out_.set(true, sched_.now());
  touch();
}

// --- register interface -------------------------------------------------------------------

std::uint32_t Usart::serve_read(std::uint32_t offset, unsigned size) {
  const LaneAccess a = lanes(offset, size);
  return a.extract(read_register(a.reg));
}

// SR read arms the flag clearing sequences and DR read clears RXNE; not so for the debugger.
std::uint32_t Usart::serve_peek(std::uint32_t offset, unsigned size) {
  const LaneAccess a = lanes(offset, size);
  return a.extract(stored(a.reg));
}

void Usart::serve_write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const LaneAccess a = lanes(offset, size);
  // Lanes a narrow store does not reach must not clear SR flags (rc_w0) or change a control
  // register; the DR lanes above the written byte keep the data already in TDR.
  std::uint32_t untouched;
  switch (a.reg) {
    case usart::SR: untouched = ~0u; break;
    case usart::DR: untouched = tdr_; break;
    default: untouched = stored(a.reg); break;
  }
  write_register(a.reg, a.merge(untouched, value));
}

std::uint32_t Usart::stored(std::uint32_t reg) const noexcept {
  switch (reg) {
    case usart::SR: return sr_;
    case usart::DR: return rdr_;
    case usart::BRR: return brr_;
    case usart::CR1: return cr1_;
    case usart::CR2: return cr2_;
    case usart::CR3: return cr3_;
    case usart::GTPR: return gtpr_;
    default: return 0;  // reserved space reads as zero
  }
}

std::uint32_t Usart::read_register(std::uint32_t reg) {
  if (reg == usart::DR) return read_dr();
  if (reg == usart::SR) {
    // The read arms the clearing sequences for the flags it saw set. Only a change of what is
    // armed is a change of state: a polling loop re-reading the same SR changes nothing.
    const std::uint32_t for_write = sr_ & usart::SR_TC;
    const std::uint32_t for_read = sr_ & usart::SR_CLEARED_BY_DR_READ;
    if (for_write != sr_seen_for_dr_write_ || for_read != sr_seen_for_dr_read_) {
      sr_seen_for_dr_write_ = for_write;
      sr_seen_for_dr_read_ = for_read;
      touch();
    }
  }
  return stored(reg);
}

void Usart::write_register(std::uint32_t reg, std::uint32_t value) {
  switch (reg) {
    case usart::SR: write_sr(value); return;
    case usart::DR: write_dr(value); return;
    case usart::BRR: write_brr(value); return;
    case usart::CR1: write_cr1(value); return;
    case usart::CR2: cr2_ = value & usart::CR2_WRITABLE; break;
    case usart::CR3: cr3_ = value & usart::CR3_WRITABLE; break;
    case usart::GTPR: gtpr_ = value & usart::GTPR_WRITABLE; break;
    default: return;  // reserved space ignores writes
  }
  touch();
}

void Usart::write_sr(std::uint32_t value) {
  sr_ &= ~(usart::SR_WRITABLE & ~value);
  update_irq();
  touch();
}

std::uint32_t Usart::read_dr() {
  const std::uint32_t value = rdr_;
  sr_ &= ~(usart::SR_RXNE | sr_seen_for_dr_read_);
  sr_seen_for_dr_read_ = 0;
  update_irq();
  touch();
  return value;
}

void Usart::write_dr(std::uint32_t value) {
  if (sr_seen_for_dr_write_ & usart::SR_TC) sr_ &= ~usart::SR_TC;
  sr_seen_for_dr_write_ = 0;
  if (!(cr1_ & usart::CR1_UE))
    violation("DR written while the USART is disabled (UE=0): the byte waits in the data register");
  else if (!(cr1_ & usart::CR1_TE))
    violation("DR written while the transmitter is off (TE=0): the byte waits in the data register");
  if (!(sr_ & usart::SR_TXE))
    violation("DR written while TXE=0: the byte waiting in the data register is overwritten");
  tdr_ = static_cast<std::uint16_t>(value & usart::DR_WRITABLE);
  sr_ &= ~usart::SR_TXE;
  if (transmitter_enabled() && shift_ == Shift::Idle) start_next_frame();
  update_irq();
  touch();
}

void Usart::write_brr(std::uint32_t value) {
  value &= usart::BRR_WRITABLE;
  // The baud counters reload from BRR as soon as it is written, so a running frame changes
  // speed part-way; here its remaining edges move to the new rate.
  if (value != brr_ && shift_ != Shift::Idle)
    violation("BRR changed while the transmitter was sending: the frame's remaining bits change speed");
  if (value != brr_) divider_reported_ = false;
  brr_ = value;
  touch();
}

void Usart::write_cr1(std::uint32_t value) {
  const std::uint32_t old = cr1_;
  const bool was_enabled = transmitter_enabled();
  cr1_ = value & usart::CR1_WRITABLE;

  // Clearing TE freezes the baud counters: the frame on the wire is lost.
  if ((old & usart::CR1_TE) && !(cr1_ & usart::CR1_TE) && shift_ != Shift::Idle) {
    if (shift_ == Shift::Data) violation("TE cleared while a frame was being sent: the frame is cut");
    abort_frame();
  }
  // Clearing UE stops the USART at the end of the current frame; TDR is not sent.
  if ((old & usart::CR1_UE) && !(cr1_ & usart::CR1_UE) && !(sr_ & usart::SR_TXE))
    violation("UE cleared with a byte waiting in the data register: it is not sent");

  const bool receiver_was_enabled = (old & usart::CR1_UE) && (old & usart::CR1_RE);
  if (receiver_was_enabled && !receiver_enabled()) rx_abandon();

  // Enabling the transmitter sends an idle frame (preamble) before the first data.
  if (!was_enabled && transmitter_enabled()) {
    preamble_pending_ = true;
    if (shift_ == Shift::Idle) start_next_frame();
  }
  update_irq();
  touch();
}

// --- transmitter --------------------------------------------------------------------------

bool Usart::transmitter_enabled() const noexcept {
  return (cr1_ & usart::CR1_UE) && (cr1_ & usart::CR1_TE);
}

std::uint32_t Usart::cycles_per_bit() const noexcept {
  const std::uint32_t mantissa = brr_ >> 4;
  if (mantissa == 0) return 0;
  // OVER8=1: USARTDIV = mantissa + BRR[2:0]/8, bit time 8 x USARTDIV; BRR[3] is unused.
  if (cr1_ & usart::CR1_OVER8) return mantissa * 8 + (brr_ & 7u);
  return brr_;  // 16 x (mantissa + fraction/16)
}

std::uint32_t Usart::effective_cycles_per_bit() const noexcept {
  const std::uint32_t cycles = cycles_per_bit();
  if (cycles != 0) return cycles;
  return (cr1_ & usart::CR1_OVER8) ? 8 : 16;  // a divider below 1 runs as USARTDIV = 1
}

std::uint32_t Usart::bus_hz() const {
  const std::uint32_t hz = on_apb2_ ? clocks_.pclk2_hz() : clocks_.pclk1_hz();
  return hz ? hz : 1;
}

unsigned Usart::data_bits() const noexcept { return (cr1_ & usart::CR1_M) ? 9 : 8; }

unsigned Usart::stop_half_bits() const noexcept {
  switch ((cr2_ & usart::CR2_STOP) >> usart::CR2_STOP_Pos) {
    case 1: return 1;  // 0.5 stop bit
    case 2: return 4;  // 2 stop bits
    case 3: return 3;  // 1.5 stop bits
    default: return 2;
  }
}

std::uint16_t Usart::with_parity(std::uint16_t data) const noexcept {
  const unsigned n = data_bits();
  const std::uint16_t mask = static_cast<std::uint16_t>((1u << n) - 1);
  data &= mask;
  if (!(cr1_ & usart::CR1_PCE)) return data;
  // The parity bit takes the place of the word's MSB: even parity (PS=0) makes the count of
  // ones in the word even, odd parity (PS=1) odd.
  const std::uint16_t msb = static_cast<std::uint16_t>(1u << (n - 1));
  const std::uint16_t payload = data & (msb - 1);
  const bool odd_ones = std::popcount(payload) & 1;
  const bool parity = (cr1_ & usart::CR1_PS) ? !odd_ones : odd_ones;
  return static_cast<std::uint16_t>(payload | (parity ? msb : 0));
}

Time Usart::frame_time() const {
  const unsigned half_bits = 2 * (1 + data_bits()) + stop_half_bits();
  return cycles_to_time(std::uint64_t{half_bits} * effective_cycles_per_bit(), 2 * bus_hz());
}

void Usart::check_divider() {
  if (cycles_per_bit() != 0 || divider_reported_) return;
  divider_reported_ = true;
  char what[96];
  std::snprintf(what, sizeof what, "BRR=0x%04x gives USARTDIV below 1: sent as if USARTDIV were 1",
                static_cast<unsigned>(brr_));
  violation(what);
}

void Usart::start_next_frame() {
  if (preamble_pending_) {
    preamble_pending_ = false;
    start_frame(Shift::Preamble);
  } else if (!(sr_ & usart::SR_TXE)) {
    shift_data_ = with_parity(tdr_);
    sr_ |= usart::SR_TXE;
    start_frame(Shift::Data);
  }
}

void Usart::start_frame(Shift kind) {
  const Time now = sched_.now();
  check_divider();
  shift_ = kind;
  frame_start_ = now;
  set_timing_base(0, now, effective_cycles_per_bit(), bus_hz());

  const unsigned n = data_bits();
  const unsigned frame_half_bits = 2 * (1 + n) + stop_half_bits();
  segment_count_ = 0;
  if (kind == Shift::Preamble) {
    first_level_ = true;
  } else {
    // The frame's bit levels, start bit (low) first, then the data LSB first and the stop
    // level; a set bit j of `changes` is an edge at the end of bit j.
    first_level_ = false;
    const std::uint32_t levels = (std::uint32_t{shift_data_} << 1) | (1u << (n + 1));
    for (std::uint32_t changes = (levels ^ (levels >> 1)) & ((1u << (n + 1)) - 1); changes != 0;
         changes &= changes - 1)
      segment_ends_[segment_count_++] = static_cast<std::uint8_t>(2 * (std::countr_zero(changes) + 1));
  }
  segment_ends_[segment_count_++] = static_cast<std::uint8_t>(frame_half_bits);
  tx_out_.set(first_level_, now);
  next_segment_ = 1;
  schedule_next_segment();
}

void Usart::set_timing_base(unsigned half_bit, Time at, std::uint32_t cycles, std::uint32_t hz) {
  base_time_ = at;
  base_half_bit_ = half_bit;
  base_cycles_ = cycles;
  base_hz_ = hz;
  if (cycles == offsets_cycles_ && hz == offsets_hz_) return;
  offsets_cycles_ = cycles;
  offsets_hz_ = hz;
  for (unsigned h = 0; h <= kLongestFrameHalfBits; ++h)
    half_bit_offsets_[h] = cycles_to_time(std::uint64_t{h} * cycles, 2 * hz);
}

void Usart::schedule_next_segment() {
  const Time t = half_bits_to_time(segment_ends_[next_segment_ - 1]);
  // Edges inside a frame change only the TX wire; the frame's end changes SR. The end is
  // armed from the frame's start, at the time the edges played so far give it: the edges may
  // run late (folded), and whoever waits for TXE or TC must still find the end in the queue
  // at its time. Armed again at the last edge, it keeps its place among events due with it.
  if (next_segment_ < segment_count_) {
    sched_.at_quiet(segment_edge_, t);
    const Time end = half_bits_to_time(segment_ends_[segment_count_ - 1]);
    if (!frame_end_.armed() || frame_end_.when() != end) sched_.at(frame_end_, end);
  } else {
    sched_.at(frame_end_, t);
  }
}

void Usart::retime_if_divider_changed(unsigned half_bit, Time at) {
  const std::uint32_t cycles = effective_cycles_per_bit();
  const std::uint32_t hz = bus_hz();
  if (cycles == base_cycles_ && hz == base_hz_) return;
  check_divider();
  set_timing_base(half_bit, at, cycles, hz);
}

// Plays the edges due by the time the clock is being caught up to, each at its own time, and
// stops short of any other event so the wire's changes keep their order with the rest of the
// board. A new divider or clock (written by an access, before which the clock was caught up)
// takes effect from the first edge played after it, as the baud counters reload there; no
// access falls between the edges of one run, so only its first edge can find one.
void Usart::on_segment_boundary(Time late) {
  const Time caught_up = sched_.now() + late;
  Time t = sched_.now();
  retime_if_divider_changed(segment_ends_[next_segment_ - 1], t);
  for (;;) {
    tx_out_.set(segment_level(next_segment_), t);
    ++next_segment_;
    if (next_segment_ == segment_count_) return schedule_next_segment();
    t = half_bits_to_time(segment_ends_[next_segment_ - 1]);
    if (!sched_.joins_run(t, caught_up)) return schedule_next_segment();
  }
}

void Usart::on_frame_end() {
  const bool was_data = shift_ == Shift::Data;
  const bool tdr_empty = sr_ & usart::SR_TXE;
  if (was_data) transmitted_.push_back(UsartFrame{shift_data_, frame_start_, sched_.now()});
  shift_ = Shift::Idle;
  if (transmitter_enabled()) start_next_frame();
  // TC: a data frame has ended and found nothing in TDR to follow it.
  if (was_data && tdr_empty) sr_ |= usart::SR_TC;
  update_irq();
  touch();
  if (was_data) frame_listeners_(transmitted_.back());
}

void Usart::abort_frame() {
  sched_.cancel(segment_edge_);
  sched_.cancel(frame_end_);
  shift_ = Shift::Idle;
  tx_out_.set(true, sched_.now());
}

// --- receiver -----------------------------------------------------------------------------

void Usart::connect_rx(Net& rx, const PinMux& mux) {
  rx_mux_ = &mux;
  rx.on_change([this](bool level, Time t) { on_rx_change(level, t); });
}

bool Usart::receiver_enabled() const noexcept { return (cr1_ & usart::CR1_UE) && (cr1_ & usart::CR1_RE); }

bool Usart::rx_hunting() const noexcept {
  return receive_ == Receive::Idle && receiver_enabled() && rx_mux_ &&
         rx_mux_->routed(rx_where_.port, rx_where_.pin, rx_where_.af);
}

void Usart::on_rx_change(bool level, Time t) {
  if (receive_ != Receive::Idle) {
    rx_edges_.emplace_back(t, level);
    return;
  }
  if (level || !receiver_enabled() || !rx_mux_->routed(rx_where_.port, rx_where_.pin, rx_where_.af)) return;
  // The baud counters, the sampling method and the word length in force at the start edge
  // time the whole frame.
  receive_ = Receive::Start;
  rx_start_ = t;
  rx_cycles_ = effective_cycles_per_bit();
  rx_hz_ = bus_hz();
  rx_oversampling_ = (cr1_ & usart::CR1_OVER8) ? 8 : 16;
  rx_one_sample_ = cr3_ & usart::CR3_ONEBIT;
  rx_data_bits_ = data_bits();
  rx_edges_.assign(1, {t, false});
  // A new frame on the line: the line was not idle for a whole frame.
  sched_.cancel(idle_line_);
  sched_.at_quiet(rx_start_check_, rx_sample_time(0, 1));
}

Time Usart::rx_sample_time(unsigned bit, int offset) const {
  const int per_bit = static_cast<int>(rx_oversampling_);
  const int centre = per_bit / 2;  // the 9th of 16, the 5th of 8 (counting the edge's as the 1st)
  const auto sample = static_cast<std::uint64_t>(static_cast<int>(bit) * per_bit + centre + (rx_one_sample_ ? 0 : offset));
  return rx_start_ + cycles_to_time(sample * rx_cycles_, rx_hz_ * rx_oversampling_);
}

bool Usart::rx_level_at(Time t) const {
  bool level = true;
  for (const auto& [when, lvl] : rx_edges_) {
    if (when > t) break;
    level = lvl;
  }
  return level;
}

bool Usart::rx_sample(unsigned bit, bool& noise) const {
  if (rx_one_sample_) return rx_level_at(rx_sample_time(bit, 0));
  unsigned ones = 0;
  for (int offset : {-1, 0, 1}) ones += rx_level_at(rx_sample_time(bit, offset));
  if (ones != 0 && ones != 3) noise = true;
  return ones >= 2;
}

void Usart::rx_check_start() {
  bool noise = false;
  if (rx_sample(0, noise)) {  // the start bit reads high: noise, not a frame
    receive_ = Receive::Idle;
    return;
  }
  receive_ = Receive::Data;
  sched_.at(rx_frame_end_, rx_sample_time(1 + rx_data_bits_, 1));
}

void Usart::rx_frame_end() {
  receive_ = Receive::Idle;
  bool noise = false;
  rx_sample(0, noise);
  std::uint16_t word = 0;
  for (unsigned i = 0; i < rx_data_bits_; ++i)
    if (rx_sample(1 + i, noise)) word = static_cast<std::uint16_t>(word | (1u << i));
  const bool stop_ok = rx_sample(1 + rx_data_bits_, noise);
  rx_edges_.clear();

  if (sr_ & usart::SR_RXNE) {
    sr_ |= usart::SR_ORE;
  } else {
    rdr_ = word;
    sr_ |= usart::SR_RXNE;
    if (!stop_ok) sr_ |= usart::SR_FE;
    if (noise) sr_ |= usart::SR_NF;
    if ((cr1_ & usart::CR1_PCE) && with_parity(word) != word) sr_ |= usart::SR_PE;
  }
  // IDLE: the line then stays high for a whole frame (from the stop bit's middle on, the rest
  // of the stop bit counting towards it).
  sched_.after(idle_line_, frame_time());
  update_irq();
  touch();
}

void Usart::rx_abandon() {
  for (Event* e : {&rx_start_check_, &rx_frame_end_, &idle_line_}) sched_.cancel(*e);
  receive_ = Receive::Idle;
  rx_edges_.clear();
}

// --- interrupt ----------------------------------------------------------------------------

bool Usart::irq_asserted() const noexcept {
  const std::uint32_t c = cr1_;
  return ((c & usart::CR1_TXEIE) && (sr_ & usart::SR_TXE)) || ((c & usart::CR1_TCIE) && (sr_ & usart::SR_TC)) ||
         ((c & usart::CR1_RXNEIE) && (sr_ & (usart::SR_RXNE | usart::SR_ORE))) ||
         ((c & usart::CR1_IDLEIE) && (sr_ & usart::SR_IDLE)) || ((c & usart::CR1_PEIE) && (sr_ & usart::SR_PE));
}

void Usart::on_idle_line() {
  sr_ |= usart::SR_IDLE;
  update_irq();
  touch();
}

void Usart::update_irq() {
  const bool level = irq_asserted();
  if (level && !irq_level_) irq_.raise_irq(irqn_);
  irq_level_ = level;
}

}  // namespace vsim
