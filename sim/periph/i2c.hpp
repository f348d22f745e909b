// I2C register model as bus master (STM32F401 I2C register interface, 7-bit addressing).
//
// The master drives the bus only through its two AfOutputs (the GPIO port puts them on the
// instance's SCL and SDA pins when those select its AF, open-drain) and reads the bus only from the SCL and SDA
// nets, so what it sees is what is on the wire: an acknowledge is SDA low in the 9th clock,
// a target stretching the clock holds the net low and the master waits for it, and with the
// pins not routed its own bits never reach the wire (nothing answers: the address reads as
// not acknowledged).
//
// Status flags follow the silicon's set and clear sequences:
// - START with the bus free: start condition, then SB, MSL and BUSY. With the bus busy the
//   start waits for a stop on the bus. SB clears by reading SR1 and then writing DR (the
//   address byte, which starts at once).
// - Address acknowledged: ADDR, with TRA from the R/W bit (and TxE when transmitting). SCL is
//   held low while ADDR is set. ADDR clears only by reading SR1 and then SR2.
// - Not acknowledged (address or data byte): AF; SCL is held low until the software asks for
//   a stop or a repeated start. AF clears by writing 0 to it.
// - Transmitting: DR and the shift register are a pair. A DR write with the shift register
//   empty goes straight into it, so TxE reads 1 again at once; a write while a byte is on the
//   wire waits in DR (TxE=0) until that byte is acknowledged. A byte that ends with DR empty
//   sets BTF and holds SCL low until DR is written.
// - Receiving: starts when ADDR is cleared. After each byte the master answers with ACK or
//   NACK as CR1.ACK says at the acknowledge slot (with POS=1: as it said when the byte
//   began), then sets RxNE; a second byte complete while RxNE is still set waits in the shift
//   register with BTF set and SCL held low until DR is read. BTF clears by reading SR1 and
//   then accessing DR.
// - STOP or START requested during a byte acts at the end of that byte (after its ACK bit);
//   requested while the master holds SCL low between bytes, at once; both at once give the
//   start first, then the stop. The master plays one plan of edges at a time: a DR write
//   with a stop pending sends nothing. The stop clears STOP, MSL, TRA, TxE, BTF (and SB, for
//   a stop in place of the address) when the stop condition shows on the wire, SDA rising
//   with SCL high: a party holding SDA low, or pins that do not reach the bus, keep them set.
// - Receiving, a byte answered with NACK and no STOP or START by its end: the master clocks
//   another byte, which the released SDA fills with ones.
// - BUSY follows the nets: set on SDA or SCL low, cleared on a stop, also with PE=0 (a party
//   holding SDA low keeps it set). The master's own start sets it too, so it reads 1 during
//   a transfer even when the pins are not routed.
// - A 1 sent but 0 read back on SDA during an address or data bit is arbitration lost: ARLO,
//   MSL and TRA cleared, both lines released. A start or stop that another party makes on
//   the bus in the middle of a byte sets BERR; the transfer goes on, as in master mode on
//   the chip.
// - STOPF, ADD10, OVR and the SMBus flags belong to slave, 10-bit and SMBus operation, which
//   are not modelled: they read 0. With OAR1 at 0x4000 (address 0, general call off) the
//   block can never be addressed as a slave, so on this board STOPF cannot be produced;
//   a stop that a bystander makes while the master waits for a byte gives BERR instead.
// - PE=0 clears every flag, START, STOP, ACK and POS, and drops the master off the bus
//   (clearing it in mid-transfer is logged). SWRST puts every register back to reset.
//
// Timing, from the registers at the moment each step begins: SCL low for CCR PCLK1 cycles
// and high for CCR cycles in standard mode (210 at 42 MHz: 5 us + 5 us, 10 us per bit);
// fast mode is modelled too (low 2xCCR, high CCR; with DUTY low 16xCCR, high 9xCCR). A byte
// is 9 clocks from the DR write that starts it (or the ADDR clear that starts a reception).
// Start: SDA falls when START is set (no sooner than one low period after the last stop, the
// bus-free time), SCL falls one high period later, and SB is set then. Repeated start: SDA
// released, SCL released one low period later, SDA falls one high period after that, SCL
// falls one more high period later with SB. Stop: SDA pulled low, SCL released one low period
// later, SDA released one high period after that. SDA changes that follow a falling SCL wait
// the 300 ns data hold time (within the low period, so the bit time is unchanged).
// The high period includes the SCL rise (the manual: thigh = tr(SCL) + tw(SCLH)) as long as
// SCL reads high within TRISE PCLK1 cycles of the release, the maximum rise time plus one that
// the firmware programs, so the frequency does not depend on the line. When SCL reads high
// later (a TRISE too small for the bus's rise time, or a target stretching the clock), the
// high period counts from when it does, and every later edge moves by the delay: the bus runs
// slower. The nets model the rise (net.hpp); on an ideal net SCL reads high at the release.
// Edges are drawn with quiet events; only the steps that change a register wake the CPU.
//
// Violations: DR written while TxE=0 outside the SB and ADDR phases (the new byte replaces
// the waiting one), in receiver mode, or while SB=1 without the SR1 read first (nothing is
// sent); START with PE=0; CCR, TRISE or FLTR changed while PE=1; FREQ outside 2..50 or not
// PCLK1 in MHz, CCR below its minimum (4, or 1 in fast mode with DUTY), TRISE not FREQ+1
// (standard mode) or FREQx300/1000+1 (fast mode), checked when PE is set and at each START;
// SCL or SDA not routed to its pin when a START is requested; BTF accessed through DR without
// the SR1 read first (BTF clears all the same); PE cleared during a transfer; byte accesses
// (the registers take half words and words; a byte write is ignored); CR1 written while START
// or STOP is pending (the manual's warning: the write may set a second request; clearing PE
// and SWRST are exempt); DR written with a stop pending; a byte clocked after a NACKed one
// (STOP set too late for the last byte of a reception).
//
// Interrupts: ITEVTEN raises the event interrupt on SB, ADDR or BTF, and with ITBUFEN also on
// TxE or RxNE; ITERREN raises the error interrupt on BERR, ARLO or AF. Raised on every change of state while
// the condition holds; the NVIC latches the pending bit.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/af_output.hpp"
#include "core/clock_tree.hpp"
#include "core/irq.hpp"
#include "core/mmio.hpp"
#include "core/net.hpp"
#include "core/pin_mux.hpp"
#include "core/scheduler.hpp"
#include "core/time.hpp"
#include "core/violations.hpp"

namespace vsim {

namespace i2c {
// Register offsets within the block.
inline constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, OAR1 = 0x08, OAR2 = 0x0C,
                               DR = 0x10, SR1 = 0x14, SR2 = 0x18, CCR = 0x1C,
                               TRISE = 0x20, FLTR = 0x24;

// CR1 bits.
inline constexpr std::uint32_t CR1_PE = 1u << 0, CR1_SMBUS = 1u << 1, CR1_SMBTYPE = 1u << 3,
                               CR1_ENARP = 1u << 4, CR1_ENPEC = 1u << 5, CR1_ENGC = 1u << 6,
                               CR1_NOSTRETCH = 1u << 7, CR1_START = 1u << 8,
                               CR1_STOP = 1u << 9, CR1_ACK = 1u << 10, CR1_POS = 1u << 11,
                               CR1_PEC = 1u << 12, CR1_ALERT = 1u << 13,
                               CR1_SWRST = 1u << 15;
// CR2 fields.
inline constexpr std::uint32_t CR2_FREQ = 0x3Fu, CR2_ITERREN = 1u << 8,
                               CR2_ITEVTEN = 1u << 9, CR2_ITBUFEN = 1u << 10,
                               CR2_DMAEN = 1u << 11, CR2_LAST = 1u << 12;
// SR1 bits.
inline constexpr std::uint32_t SR1_SB = 1u << 0, SR1_ADDR = 1u << 1, SR1_BTF = 1u << 2,
                               SR1_ADD10 = 1u << 3, SR1_STOPF = 1u << 4,
                               SR1_RXNE = 1u << 6, SR1_TXE = 1u << 7, SR1_BERR = 1u << 8,
                               SR1_ARLO = 1u << 9, SR1_AF = 1u << 10, SR1_OVR = 1u << 11,
                               SR1_PECERR = 1u << 12, SR1_TIMEOUT = 1u << 14,
                               SR1_SMBALERT = 1u << 15;
// SR2 bits.
inline constexpr std::uint32_t SR2_MSL = 1u << 0, SR2_BUSY = 1u << 1, SR2_TRA = 1u << 2;
// CCR fields.
inline constexpr std::uint32_t CCR_CCR = 0xFFFu, CCR_DUTY = 1u << 14, CCR_FS = 1u << 15;

inline constexpr std::uint32_t TRISE_RESET = 0x0002;

// The bits a write to each register stores; the rest are reserved and read 0.
inline constexpr std::uint32_t CR1_WRITABLE = 0xBFFB;  // bits 2 and 14 reserved
inline constexpr std::uint32_t CR2_WRITABLE = 0x1F3F;
inline constexpr std::uint32_t OAR1_WRITABLE = 0xC3FF;
inline constexpr std::uint32_t OAR2_WRITABLE = 0x00FF;
inline constexpr std::uint32_t CCR_WRITABLE = 0xCFFF;
inline constexpr std::uint32_t TRISE_WRITABLE = 0x003F;
inline constexpr std::uint32_t FLTR_WRITABLE = 0x001F;
// SR1 error flags, cleared by writing 0 (rc_w0); every other SR1 bit is read-only.
inline constexpr std::uint32_t SR1_ERRORS = SR1_BERR | SR1_ARLO | SR1_AF | SR1_OVR |
                                            SR1_PECERR | SR1_TIMEOUT | SR1_SMBALERT;
// Flags whose clearing sequence starts with an SR1 read.
inline constexpr std::uint32_t SR1_LATCHED = SR1_SB | SR1_ADDR | SR1_BTF;
}  // namespace i2c

class I2c : public MmioDevice {
 public:
  // Interrupt outputs, in the order of the instance row's NVIC lines.
  static constexpr unsigned kEventOutput = 0, kErrorOutput = 1;

  // `instance` gives the two NVIC lines and the SCL and SDA routes, which must select the
  // block's AF for its bits to reach the bus. `scl` and `sda` are the board nets of those
  // pins; the model listens to them (BUSY, acknowledge, clock stretching) and never drives
  // them itself.
  I2c(const Instance& instance, Scheduler& sched, ViolationLog& violations, const ClockTree& clocks,
      const PinMux& pins, IrqSink& irq, Net& scl, Net& sda);
  I2c(const I2c&) = delete;
  I2c& operator=(const I2c&) = delete;

  std::uint32_t serve_read(std::uint32_t offset, unsigned size) override;
  std::uint32_t serve_peek(std::uint32_t offset, unsigned size) override;
  void serve_write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

  // The RCC reset of the block (APB1RSTR): as SWRST.
  void reset() override;

  // The device erratum of the analog noise filter: after a glitch on the lines the filter
  // can hand the block a wrong level, and BUSY is set and stays set whatever the nets do.
  // SWRST and the RCC reset do not clear it. (The errata's recovery, driving both lines as
  // GPIO before SWRST, is not modelled: the lock lasts for the run.)
  void lock_busy_from(Time t);
  bool busy_locked() const noexcept { return busy_locked_; }

  // The signals the GPIO port puts on the instance's SCL and SDA pins.
  AfOutput& scl_out() noexcept { return scl_out_; }
  AfOutput& sda_out() noexcept { return sda_out_; }

  // SCL half periods as the registers program them now (0 without PCLK1).
  Time scl_low_time() const;
  Time scl_high_time() const;
  // How long SCL may take to read high after a release before the high period is counted
  // from when it does: TRISE PCLK1 cycles.
  Time rise_allowance() const;

  // Whether the edges of the current plan, and every reaction to them on this bus, change
  // nothing the core can see but the pins' levels: the master plays a byte or a start on
  // pins routed open-drain, without interrupts, nobody else but a target takes part, and the
  // lines settle well within each half period. Then no flag of this block moves before the
  // plan's last edge, so the edges before it can be folded (Scheduler).
  // Asked whenever the scheduler looks for the next unfolded event: what it reads is at hand
  // (the routes as last looked up, see pins_routed()).
  bool wire_predictable() const {
    // Stopping: the stop shows on the wire as SDA rising after the plan's last edge, which
    // clears STOP and MSL; the edges before it are like a byte's. Idle: a condition someone
    // else makes is a bus event. Stalled: the plan resumes when the other party lets go, and
    // the last edge is scheduled then.
    if (mode_ == Mode::Idle || stalled_) return false;
    if (mode_ == Mode::Stopping && cursor_ + 1 >= step_count_) return false;
    // With interrupts enabled, every edge re-raises the event interrupt while its flags hold.
    if (cr2_ & (i2c::CR2_ITEVTEN | i2c::CR2_ITERREN)) return false;
    // A push-pull pin drives high against the target (contention, a violation), and a
    // bystander on either line turns the master's bits into an arbitration loss or a bus
    // error.
    if (!plan_settles_ || scl_.driven_high() || sda_.driven_high() || scl_.bystander_low() ||
        sda_.bystander_low())
      return false;
    return pins_routed();
  }
  // The plan's edges before its last one may run late while `c` holds.
  void fold_edges_while(const FoldCondition* c) noexcept { step_edge_.fold_while(c); }

  // The master changes SDA no sooner than this after SCL falls (the I2C data hold time that
  // bridges the undefined region of the falling SCL edge).
  static constexpr Time kDataHold = ns(300);

 private:
  // What the master is doing on the bus.
  enum class Mode : std::uint8_t {
    Idle,         // not master (or waiting for the bus to become free with START set)
    Starting,     // start or repeated start condition on the wire
    SbWait,       // start sent, SB set, SCL held low until the address is written
    Byte,         // a byte (address or data) on the wire
    AddrWait,     // address acknowledged, ADDR set, SCL held low
    TxHold,       // transmitting, shift register empty, SCL held low (BTF, or no data yet)
    RxHold,       // receiving, DR and shift register full (BTF), SCL held low
    NackHold,     // byte not acknowledged (AF), SCL held low
    Stopping,     // stop condition on the wire
  };
  enum class Plan : std::uint8_t { Start, RepeatedStart, Byte, Stop };
  enum class Line : std::int8_t { Keep, Low, Release };
  enum class Sda : std::int8_t { Keep, Low, Release, DataBit, AckBit };
  struct Step {
    Time offset;  // from the start of the plan
    Line scl;
    Sda sda;
    bool sample;       // sample SDA once SCL is high
    std::uint8_t bit;  // Byte plan: which of the 9 clocks (8 = acknowledge)
  };

  std::uint32_t read_register(std::uint32_t reg);
  void write_register(std::uint32_t reg, std::uint32_t value);
  void write_cr1(std::uint32_t value);
  void write_dr(std::uint32_t value);
  std::uint32_t read_dr();
  std::uint32_t read_sr1();
  std::uint32_t read_sr2();
  void write_sr1(std::uint32_t value);
  void write_config(std::uint32_t& reg, std::uint32_t value, std::uint32_t mask, const char* what);

  std::uint64_t scl_cycles(bool high) const;
  // Drops the master off the bus and clears the flags; `by_pe_clear` logs a transfer cut.
  void disable(bool by_pe_clear);
  void check_configuration();
  // Whether SCL and SDA both select this block's AF, looked up again only after the pin mux
  // reports a routing change.
  bool pins_routed() const {
    if (routes_seen_ != pins_.routing_generation()) look_up_routes();
    return routed_;
  }
  void look_up_routes() const;
  void try_start();
  void act_on_requests();
  void begin_byte_tx(std::uint8_t byte, bool address);
  void begin_byte_rx();
  void byte_done();
  void stop_done();
  void start_done();
  void arbitration_lost(Time t);

  struct PlanSteps;
  void build_plan(PlanSteps& p, Plan plan, Time tl, Time th);
  void run_plan(Plan plan);
  void play_steps(Time late);
  // Plays the step at the cursor at `t`; false while it waits for SCL to read high. A rise
  // due by `caught_up` may be played with it; `t` is then when the step completed.
  bool run_step(Time& t, Time caught_up);
  // Takes the sample a played step makes and moves to the next step to play; true when that
  // is a quiet one (not the plan's last).
  bool complete_step(Time t);
  // Most steps move SCL or sample SDA and are never passed: that answer is given inline.
  void pass_idle_steps() {
    const Step& s = steps_[cursor_];
    if (s.scl == Line::Keep && !s.sample) pass_unchanged_sda_steps();
  }
  void pass_unchanged_sda_steps();
  void finish_step(Time t);
  void final_step();
  void apply_sda(Sda what, std::uint8_t bit, Time now);
  void abort_plan();
  void scl_net_changed(bool high, Time t);
  void scl_read_high(Time t);
  void sda_net_changed(bool high, Time t);
  void set_busy(bool busy);

  void set_flags(std::uint32_t sr1_bits);
  void clear_flags(std::uint32_t sr1_bits);
  void update_irq();

  Scheduler& sched_;
  const ClockTree& clocks_;
  const PinMux& pins_;
  IrqSink& irq_;
  Net& scl_;
  Net& sda_;
  PinRoute scl_route_, sda_route_;
  unsigned event_irq_, error_irq_;
  AfOutput scl_out_{true};
  AfOutput sda_out_{true};

  std::uint32_t cr1_ = 0, cr2_ = 0, oar1_ = 0, oar2_ = 0, ccr_ = 0,
                trise_ = i2c::TRISE_RESET, fltr_ = 0;
  std::uint32_t sr1_ = 0;
  bool msl_ = false, tra_ = false, busy_ = false;
  bool busy_locked_ = false;
  Event busy_lock_{[this](Time) {
    busy_locked_ = true;
    set_busy(true);
  }};
  std::uint8_t dr_ = 0;
  bool dr_full_ = false;  // transmitting: a byte waits in DR behind the shift register

  // Flags that the last SR1 read saw set, which the following SR2 read or DR access clears.
  std::uint32_t sr1_seen_ = 0;

  Mode mode_ = Mode::Idle;
  bool receiving_ = false;      // the current address phase named a read
  std::uint8_t shift_ = 0;      // the byte on the wire (sent, or sampled so far)
  bool shift_is_address_ = false;
  bool shifting_out_ = false;   // the master drives the data bits of the current byte
  bool acked_ = false;          // the 9th clock of the last byte had SDA low
  bool pos_ack_ = false;        // POS=1: the ACK bit latched when the byte began
  bool rx_in_shift_ = false;    // receiving: a complete byte waits in the shift register
  bool last_rx_nacked_ = false; // the last byte received was answered with NACK
  std::uint8_t rx_held_ = 0;    // that byte
  Time last_stop_ = 0;
  bool stopped_once_ = false;
  Event start_retry_{[this](Time) { try_start(); }};  // waiting for the bus-free time

  // The plan of edges the master is playing on its outputs.
  Plan plan_ = Plan::Start;
  struct PlanSteps {
    std::array<Step, 28> steps{};
    unsigned count = 0;
    Time tl = 0, th = 0;  // the SCL half periods they were worked out for
    bool built = false;
  };
  std::array<PlanSteps, 4> plans_{};  // by Plan
  const Step* steps_ = plans_[0].steps.data();
  unsigned step_count_ = 0;
  unsigned cursor_ = 0;
  Time plan_base_ = 0;
  bool stalled_ = false;  // waiting for another party to release SCL
  bool awaiting_rise_ = false;  // SCL released with nobody holding it: rising through the pull-up
  bool plan_settles_ = false;   // the lines settle within each half period of the plan's timing
  Event step_edge_{[this](Time late) { play_steps(late); }};
  Event final_edge_{[this](Time) { final_step(); }};

  // Configuration already checked (FREQ, CCR, TRISE, PCLK1), so a wrong set-up is logged once
  // and not at every transfer.
  std::array<std::uint32_t, 4> checked_config_{};
  bool config_checked_ = false;
  bool unrouted_reported_ = false;

  // The SCL half periods and the rise allowance for the PCLK1, CCR and TRISE they were
  // worked out from (see timing()).
  struct Timing {
    std::uint32_t hz, ccr, trise;
    Time low, high, allowance;
  };
  const Timing& timing() const {
    if (clocks_.pclk1_hz() != timing_.hz || ccr_ != timing_.ccr || trise_ != timing_.trise) retime();
    return timing_;
  }
  void retime() const;
  mutable Timing timing_{0, ~std::uint32_t{0}, ~std::uint32_t{0}, 0, 0, 0};

  // pins_routed() as of the pin mux's routing generation `routes_seen_`.
  mutable bool routed_ = false;
  mutable std::uint64_t routes_seen_ = ~std::uint64_t{0};
};

}  // namespace vsim
