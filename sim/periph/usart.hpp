// USART register model (STM32F401 USART1/2/6 register interface, asynchronous mode).
//
// Transmitter: the data register (TDR) in front of a shift register, exactly as the chip
// pairs them. A DR write while the shift register is idle goes straight into it (TXE reads 1
// again at once); a write while a frame is on the wire waits in TDR (TXE=0) until that frame's
// stop bit ends. TC rises at the end of a data frame that finds TDR empty and is cleared only
// by software: reading SR (with TC=1) and then writing DR, or writing 0 to it. Enabling the
// transmitter (UE and TE both set) first sends an idle frame, which holds the shift register
// busy for one frame time with the line high.
//
// The frame (start bit, 8 or 9 data bits LSB first with the parity bit in place of the MSB
// when PCE=1, 0.5/1/1.5/2 stop bits) is drawn on the TX signal by one quiet event that knows
// the frame's edge times and plays each at its own time, as many at once as the clock has
// passed (folded while the board allows); only the end of a frame, where SR changes, wakes
// the CPU. Bit time is
// BRR PCLK cycles with OVER8=0 (USARTDIV x 16) and mantissa x 8 + BRR[2:0] with OVER8=1,
// taken from the clock of the bus the instance's RCC gate sits on (PCLK1 for APB1, PCLK2 for
// APB2).
//
// Receiver: the RX pin's level as the pin multiplexer passes it (idle high unless the pin is in
// alternate-function mode with this USART's AF), sampled as the chip samples it. While UE and
// RE are set, a falling edge on the idle line starts a frame; each bit, the start bit included,
// is sampled three times at its centre (the 8th, 9th and 10th of 16 samples with OVER8=0, the
// 4th, 5th and 6th of 8 with OVER8=1) and the majority taken; samples that disagree set NF,
// unless CR3.ONEBIT selects a single centre sample. A start bit whose samples read high was
// noise: the receiver goes back to waiting for a falling edge. At the first stop bit's samples
// the frame lands:
// - RXNE clear: the word goes into DR and RXNE rises, together with FE (stop bit read low), NF
//   and PE (parity mismatch with PCE=1; the parity bit reads in the word's MSB);
// - RXNE still set: ORE rises, DR keeps the unread word and the new one is lost.
// RXNE clears by a DR read or by writing 0 to it; ORE, FE, NF, PE and IDLE by an SR read (with
// the flag set) followed by a DR read. IDLE rises when the line has stayed high for a whole
// frame after a received frame. RXNEIE requests the interrupt for RXNE and ORE, IDLEIE for
// IDLE, PEIE for PE. Clearing RE or UE abandons a frame being received.
//
// Firmware mistakes the chip would not tolerate are logged as violations and then handled as
// the silicon handles them (see usart.cpp for each).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/af_output.hpp"
#include "core/clock_tree.hpp"
#include "core/irq.hpp"
#include "core/listeners.hpp"
#include "core/mmio.hpp"
#include "core/net.hpp"
#include "core/pin_mux.hpp"
#include "core/scheduler.hpp"
#include "core/time.hpp"
#include "core/violations.hpp"

namespace vsim {

// One data frame that left the shift register complete.
struct UsartFrame {
  std::uint16_t data;  // the data bits as sent (parity bit included when PCE=1)
  Time start;          // falling edge of the start bit
  Time end;            // end of the last stop bit
};

namespace usart {
// Register offsets within the block.
inline constexpr std::uint32_t SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C,
                               CR2 = 0x10, CR3 = 0x14, GTPR = 0x18;

// SR bits.
inline constexpr std::uint32_t SR_PE = 1u << 0, SR_FE = 1u << 1, SR_NF = 1u << 2,
                               SR_ORE = 1u << 3, SR_IDLE = 1u << 4, SR_RXNE = 1u << 5,
                               SR_TC = 1u << 6, SR_TXE = 1u << 7, SR_LBD = 1u << 8,
                               SR_CTS = 1u << 9;
// CR1 bits.
inline constexpr std::uint32_t CR1_SBK = 1u << 0, CR1_RWU = 1u << 1, CR1_RE = 1u << 2,
                               CR1_TE = 1u << 3, CR1_IDLEIE = 1u << 4,
                               CR1_RXNEIE = 1u << 5, CR1_TCIE = 1u << 6,
                               CR1_TXEIE = 1u << 7, CR1_PEIE = 1u << 8, CR1_PS = 1u << 9,
                               CR1_PCE = 1u << 10, CR1_WAKE = 1u << 11, CR1_M = 1u << 12,
                               CR1_UE = 1u << 13, CR1_OVER8 = 1u << 15;
// CR3 bits.
inline constexpr std::uint32_t CR3_ONEBIT = 1u << 11;
// CR2 STOP field.
inline constexpr unsigned CR2_STOP_Pos = 12;
inline constexpr std::uint32_t CR2_STOP = 3u << CR2_STOP_Pos;

inline constexpr std::uint32_t SR_RESET = SR_TXE | SR_TC;

// The bits a write to each register stores; the rest are reserved and read 0.
inline constexpr std::uint32_t DR_WRITABLE = 0x1FF;
inline constexpr std::uint32_t BRR_WRITABLE = 0xFFFF;
inline constexpr std::uint32_t CR1_WRITABLE = 0xBFFF;  // bit 14 is reserved
inline constexpr std::uint32_t CR2_WRITABLE = 0x7F6F;
inline constexpr std::uint32_t CR3_WRITABLE = 0x0FFF;
inline constexpr std::uint32_t GTPR_WRITABLE = 0xFFFF;
// rc_w0 bits: writing 0 clears, writing 1 leaves them. The other SR bits are read-only.
inline constexpr std::uint32_t SR_WRITABLE = SR_RXNE | SR_TC | SR_LBD | SR_CTS;
// Error and idle flags, cleared by reading SR and then DR.
inline constexpr std::uint32_t SR_CLEARED_BY_DR_READ = SR_PE | SR_FE | SR_NF | SR_ORE | SR_IDLE;
}  // namespace usart

class Usart : public MmioDevice {
 public:
  // `instance` gives the NVIC line, the RCC gate (whose bus clocks the bit timing) and the RX
  // route. Throws std::invalid_argument for a row without them.
  Usart(const Instance& instance, Scheduler& sched, ViolationLog& violations, const ClockTree& clocks,
        IrqSink& irq);

  std::uint32_t serve_read(std::uint32_t offset, unsigned size) override;
  std::uint32_t serve_peek(std::uint32_t offset, unsigned size) override;
  void serve_write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

  // The RCC reset of the block: every register to its reset value, transmitter and receiver
  // stopped, the TX signal back to idle high. The timeline is kept.
  void reset() override;

  // The TX signal; the GPIO port puts it on the instance's TX pin while that selects its AF.
  AfOutput& tx_out() noexcept { return tx_out_; }

  // The RX signal: the receiver listens on `rx`, the net of the instance's RX pin, while `mux`
  // routes that pin to it.
  void connect_rx(Net& rx, const PinMux& mux);

  // The edges inside a frame change only the TX signal: they may run late while `c` holds
  // (Scheduler: folded events). The frame's end, which moves TXE and TC, never does.
  void fold_edges_while(const FoldCondition* c) noexcept { segment_edge_.fold_while(c); }

  // The receiver hunts for a start bit: enabled, routed to its pin and not inside a frame. An
  // RX edge then starts a frame; inside one it is only recorded for the samples.
  bool rx_hunting() const noexcept;

  // Observation: every data frame sent, in order.
  const std::vector<UsartFrame>& transmitted() const noexcept { return transmitted_; }
  void clear_transmitted() { transmitted_.clear(); }
  // Called as each data frame completes (after it is appended to transmitted()).
  void on_transmitted(std::function<void(const UsartFrame&)> cb) { frame_listeners_.add(std::move(cb)); }

  // Level of the interrupt request the block presents to the NVIC. raise_irq() is called on
  // each rise of it.
  bool irq_asserted() const noexcept;

  // PCLK cycles per bit as BRR and OVER8 program them now (0 when USARTDIV < 1).
  std::uint32_t cycles_per_bit() const noexcept;

 private:
  enum class Shift : std::uint8_t { Idle, Preamble, Data };
  // The longest frame: start bit, 9 data bits and 2 stop bits, in half bits.
  static constexpr unsigned kLongestFrameHalfBits = 2 * (1 + 9) + 4;

  std::uint32_t stored(std::uint32_t reg) const noexcept;
  std::uint32_t read_register(std::uint32_t reg);
  void write_register(std::uint32_t reg, std::uint32_t value);
  void write_sr(std::uint32_t value);
  void write_dr(std::uint32_t value);
  std::uint32_t read_dr();
  void write_cr1(std::uint32_t value);
  void write_brr(std::uint32_t value);

  bool transmitter_enabled() const noexcept;
  void start_next_frame();
  void start_frame(Shift kind);
  void schedule_next_segment();
  void on_segment_boundary(Time late);
  void on_frame_end();
  void abort_frame();
  void on_idle_line();
  Time half_bits_to_time(unsigned half_bits) const {
    return base_time_ + half_bit_offsets_[half_bits - base_half_bit_];
  }
  // Takes `cycles` per bit at `hz` as the timing base from half bit `half_bit` at `at` on.
  void set_timing_base(unsigned half_bit, Time at, std::uint32_t cycles, std::uint32_t hz);
  bool segment_level(unsigned segment) const noexcept { return first_level_ != ((segment & 1u) != 0); }
  std::uint32_t effective_cycles_per_bit() const noexcept;
  std::uint32_t bus_hz() const;
  Time frame_time() const;
  unsigned data_bits() const noexcept;
  unsigned stop_half_bits() const noexcept;
  std::uint16_t with_parity(std::uint16_t data) const noexcept;
  void retime_if_divider_changed(unsigned half_bit, Time at);
  void check_divider();
  void update_irq();

  bool receiver_enabled() const noexcept;
  void on_rx_change(bool level, Time t);
  // The time of sample `offset` (-1, 0, +1 around the centre) of bit `bit` of the frame.
  Time rx_sample_time(unsigned bit, int offset) const;
  // Majority of the samples of `bit`; sets `noise` when they disagree.
  bool rx_sample(unsigned bit, bool& noise) const;
  bool rx_level_at(Time t) const;
  void rx_check_start();
  void rx_frame_end();
  void rx_abandon();

  Scheduler& sched_;
  const ClockTree& clocks_;
  bool on_apb2_;
  IrqSink& irq_;
  unsigned irqn_;
  AfOutput tx_out_{true};

  std::uint32_t sr_ = usart::SR_RESET;
  std::uint16_t tdr_ = 0, rdr_ = 0;
  std::uint32_t brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;

  // Flags seen set by the last SR read, which the next DR access may clear.
  std::uint32_t sr_seen_for_dr_write_ = 0;
  std::uint32_t sr_seen_for_dr_read_ = 0;

  bool preamble_pending_ = false;
  bool divider_reported_ = false;
  bool irq_level_ = false;

  // The frame in the shift register, as segments of one level between its edges: runs of
  // equal bits merged, so the levels alternate from the first segment's.
  Shift shift_ = Shift::Idle;
  std::uint16_t shift_data_ = 0;
  bool first_level_ = true;
  std::uint8_t segment_ends_[kLongestFrameHalfBits / 2] = {};  // in half bits from the frame start
  unsigned segment_count_ = 0;
  unsigned next_segment_ = 0;
  Time frame_start_ = 0;
  // Timing base: bit boundaries are computed from here so rounding never accumulates.
  Time base_time_ = 0;
  unsigned base_half_bit_ = 0;
  std::uint32_t base_cycles_ = 0;
  std::uint32_t base_hz_ = 0;
  // Time of each half bit counted from the base at its divider and clock: a 128-bit division
  // each, worked out again only when the divider or the clock changes, not at every edge.
  Time half_bit_offsets_[kLongestFrameHalfBits + 1] = {};
  std::uint32_t offsets_cycles_ = 0;
  std::uint32_t offsets_hz_ = 0;
  Event segment_edge_{[this](Time late) { on_segment_boundary(late); }};
  Event frame_end_{[this](Time) { on_frame_end(); }};
  Event idle_line_{[this](Time) { on_idle_line(); }};

  // The receiver.
  const PinMux* rx_mux_ = nullptr;
  PinRoute rx_where_;
  enum class Receive : std::uint8_t { Idle, Start, Data };
  Receive receive_ = Receive::Idle;
  Time rx_start_ = 0;                // falling edge of the start bit
  std::uint32_t rx_cycles_ = 0;      // PCLK cycles per bit at the frame's start
  std::uint32_t rx_hz_ = 0;
  unsigned rx_oversampling_ = 16;
  bool rx_one_sample_ = false;
  unsigned rx_data_bits_ = 8;
  std::vector<std::pair<Time, bool>> rx_edges_;  // RX level changes since the start edge
  Event rx_start_check_{[this](Time) { rx_check_start(); }};  // the start bit's last sample
  Event rx_frame_end_{[this](Time) { rx_frame_end(); }};      // the first stop bit's last sample

  std::vector<UsartFrame> transmitted_;
  Listeners<const UsartFrame&> frame_listeners_;
};

}  // namespace vsim
