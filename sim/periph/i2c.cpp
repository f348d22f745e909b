#include "i2c.hpp"

#include <algorithm>
#include <cstdio>

namespace vsim {

namespace {

std::string format(const char* fmt, auto... args) {
  char buf[200];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

}  // namespace

I2c::I2c(const Instance& instance, Scheduler& sched, ViolationLog& violations, const ClockTree& clocks,
         const PinMux& pins, IrqSink& irq, Net& scl, Net& sda)
    : MmioDevice(instance, {AccessRules::kHalfWords | AccessRules::kWords}, violations, sched),
      sched_(sched),
      clocks_(clocks),
      pins_(pins),
      irq_(irq),
      scl_(scl),
      sda_(sda),
      scl_route_(instance.pin("SCL")),
      sda_route_(instance.pin("SDA")),
      event_irq_(instance.irq(kEventOutput)),
      error_irq_(instance.irq(kErrorOutput)) {
  busy_ = !scl_.level() || !sda_.level();
  scl_.on_change([this](bool high, Time t) { scl_net_changed(high, t); });
  sda_.on_change([this](bool high, Time t) { sda_net_changed(high, t); });
}


// ---------------------------------------------------------------------------------------------
// Register interface

std::uint32_t I2c::serve_read(std::uint32_t offset, unsigned size) {
  // Each register is 16 bits wide in a 32-bit slot; the upper half word reads 0.
  if (size == 2 && (offset & 2)) return 0;
  const std::uint32_t word = read_register(offset & ~3u);
  if (size == 1) return (word >> (8 * (offset & 3))) & 0xFF;
  return word;
}

// SR1 read arms the ADDR clearing sequence, SR2 read completes it and DR read pops the
// received byte; the debugger's view does none of that.
std::uint32_t I2c::serve_peek(std::uint32_t offset, unsigned size) {
  if (size == 2 && (offset & 2)) return 0;
  std::uint32_t word;
  switch (offset & ~3u) {
    case i2c::DR: word = dr_; break;
    case i2c::SR1: word = sr1_; break;
    case i2c::SR2: word = (msl_ ? i2c::SR2_MSL : 0) | (busy_ ? i2c::SR2_BUSY : 0) | (tra_ ? i2c::SR2_TRA : 0); break;
    default: word = read_register(offset & ~3u); break;
  }
  if (size == 1) return (word >> (8 * (offset & 3))) & 0xFF;
  return word;
}

void I2c::serve_write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (size == 2 && (offset & 2)) return;
  write_register(offset & ~3u, value & 0xFFFF);
}

std::uint32_t I2c::read_register(std::uint32_t reg) {
  switch (reg) {
    case i2c::CR1: return cr1_;
    case i2c::CR2: return cr2_;
    case i2c::OAR1: return oar1_;
    case i2c::OAR2: return oar2_;
    case i2c::DR: return read_dr();
    case i2c::SR1: return read_sr1();
    case i2c::SR2: return read_sr2();
    case i2c::CCR: return ccr_;
    case i2c::TRISE: return trise_;
    case i2c::FLTR: return fltr_;
    default: return 0;
  }
}

void I2c::write_register(std::uint32_t reg, std::uint32_t value) {
  // While SWRST is set the block is held in reset: only CR1 (to release it) is written.
  if ((cr1_ & i2c::CR1_SWRST) && reg != i2c::CR1) return;
  switch (reg) {
    case i2c::CR1: write_cr1(value); break;
    case i2c::CR2:
      cr2_ = value & i2c::CR2_WRITABLE;
      touch();
      update_irq();
      break;
    case i2c::OAR1: oar1_ = value & i2c::OAR1_WRITABLE; touch(); break;
    case i2c::OAR2: oar2_ = value & i2c::OAR2_WRITABLE; touch(); break;
    case i2c::DR: write_dr(value); break;
    case i2c::SR1: write_sr1(value); break;
    case i2c::CCR: write_config(ccr_, value, i2c::CCR_WRITABLE, "CCR"); break;
    case i2c::TRISE: write_config(trise_, value, i2c::TRISE_WRITABLE, "TRISE"); break;
    case i2c::FLTR: write_config(fltr_, value, i2c::FLTR_WRITABLE, "FLTR"); break;
    default: break;  // SR2 is read-only; the rest of the block is reserved
  }
}

void I2c::write_config(std::uint32_t& reg, std::uint32_t value, std::uint32_t mask, const char* what) {
  value &= mask;
  // The manual allows CCR, TRISE and FLTR to be programmed only with the block disabled.
  if ((cr1_ & i2c::CR1_PE) && value != reg)
    violation(format("%s changed from 0x%04x to 0x%04x while PE=1", what, reg, value));
  reg = value;
  touch();
}

void I2c::write_cr1(std::uint32_t value) {
  value &= i2c::CR1_WRITABLE;
  if (value & i2c::CR1_SWRST) {
    reset();
    cr1_ = i2c::CR1_SWRST;
    return;
  }
  const std::uint32_t old = cr1_ & ~i2c::CR1_SWRST;
  const bool start_request = (value & i2c::CR1_START) && !(old & i2c::CR1_START);
  // The manual forbids any CR1 write until hardware has cleared a pending START or STOP: the
  // write may set a second request. Clearing PE or setting SWRST drops the requests instead.
  if ((old & (i2c::CR1_START | i2c::CR1_STOP)) && (value & i2c::CR1_PE))
    violation(format("CR1 written with 0x%04x while %s is pending", value,
                     (old & i2c::CR1_START) ? ((old & i2c::CR1_STOP) ? "START and STOP" : "START") : "STOP"));
  touch();
  if (!(value & i2c::CR1_PE)) {
    if (start_request) violation("START set with PE=0: no start condition is generated");
    // PE=0 clears START, STOP, ACK and POS in hardware.
    cr1_ = value & ~(i2c::CR1_START | i2c::CR1_STOP | i2c::CR1_ACK | i2c::CR1_POS);
    if (old & i2c::CR1_PE) disable(true);
    return;
  }
  cr1_ = value;
  if (!(old & i2c::CR1_PE)) check_configuration();
  if (start_request) {
    check_configuration();
    if (pins_routed()) {
      unrouted_reported_ = false;
    } else if (!unrouted_reported_) {
      unrouted_reported_ = true;
      const std::string scl = scl_route_.net(), sda = sda_route_.net();
      violation(scl_route_.af == sda_route_.af
                    ? format("START set with SCL (%s) or SDA (%s) not routed to AF%u: the transfer "
                             "never reaches the bus",
                             scl.c_str(), sda.c_str(), scl_route_.af)
                    : format("START set with SCL (%s, AF%u) or SDA (%s, AF%u) not routed: the "
                             "transfer never reaches the bus",
                             scl.c_str(), scl_route_.af, sda.c_str(), sda_route_.af));
    }
  }
  if (!(cr1_ & i2c::CR1_START) && mode_ == Mode::Idle)
    sched_.cancel(start_retry_);  // software withdrew a start that was waiting for the bus
  act_on_requests();
}

std::uint32_t I2c::read_sr1() {
  const std::uint32_t seen = sr1_ & i2c::SR1_LATCHED;
  if (seen != sr1_seen_) {
    sr1_seen_ = seen;
    touch();
  }
  return sr1_;
}

std::uint32_t I2c::read_sr2() {
  const std::uint32_t value = (msl_ ? i2c::SR2_MSL : 0) | (busy_ ? i2c::SR2_BUSY : 0) | (tra_ ? i2c::SR2_TRA : 0);
  // ADDR clears only when this read follows an SR1 read that saw it set.
  if ((sr1_ & i2c::SR1_ADDR) && (sr1_seen_ & i2c::SR1_ADDR)) {
    sr1_seen_ &= ~i2c::SR1_ADDR;
    clear_flags(i2c::SR1_ADDR);
    if (receiving_) {
      begin_byte_rx();
    } else if (dr_full_) {
      dr_full_ = false;
      set_flags(i2c::SR1_TXE);
      begin_byte_tx(dr_, false);
    } else {
      mode_ = Mode::TxHold;
      act_on_requests();
    }
    update_irq();
  }
  return value;
}

void I2c::write_sr1(std::uint32_t value) {
  const std::uint32_t cleared = ~value & i2c::SR1_ERRORS & sr1_;
  if (!cleared) return;
  sr1_ &= ~cleared;
  touch();
  update_irq();
}

std::uint32_t I2c::read_dr() {
  const std::uint32_t value = dr_;
  if (rx_in_shift_) {
    if (!(sr1_seen_ & i2c::SR1_BTF)) violation("DR read with BTF=1 without the SR1 read first");
    // The byte waiting in the shift register moves up; RxNE stays set for it.
    dr_ = rx_held_;
    rx_in_shift_ = false;
    clear_flags(i2c::SR1_BTF);
    if (mode_ == Mode::RxHold) {
      if (cr1_ & (i2c::CR1_STOP | i2c::CR1_START))
        act_on_requests();
      else
        begin_byte_rx();
    }
    update_irq();
  } else if (sr1_ & i2c::SR1_RXNE) {
    clear_flags(i2c::SR1_RXNE);
    update_irq();
  }
  return value;
}

void I2c::write_dr(std::uint32_t value) {
  const auto byte = static_cast<std::uint8_t>(value);
  touch();
  if (mode_ == Mode::Stopping || (cr1_ & i2c::CR1_STOP)) {
    // The master has one plan of edges at a time: the stop is on the wire or next in line.
    violation(format("DR written with 0x%02x while a stop is pending: the byte is never sent", byte));
    return;
  }
  if (sr1_ & i2c::SR1_SB) {
    if (!(sr1_seen_ & i2c::SR1_SB)) {
      violation("DR written while SB=1 without the SR1 read first: SB stays set, nothing is sent");
      dr_ = byte;
      return;
    }
    sr1_seen_ &= ~i2c::SR1_SB;
    clear_flags(i2c::SR1_SB);
    dr_ = byte;
    receiving_ = (byte & 1) != 0;
    begin_byte_tx(byte, true);
    update_irq();
    return;
  }
  const bool in_receiver = receiving_ && ((mode_ == Mode::Byte && !shift_is_address_) ||
                                          mode_ == Mode::RxHold || mode_ == Mode::AddrWait);
  if (in_receiver) {
    violation(format("DR written with 0x%02x in receiver mode: ignored", byte));
    return;
  }
  if (!(sr1_ & i2c::SR1_TXE))
    violation(format("DR written with 0x%02x while TxE=0%s", byte, dr_full_ ? ": the waiting byte is lost" : ""));
  dr_ = byte;
  if (mode_ == Mode::TxHold) {
    if (sr1_ & i2c::SR1_BTF) {
      if (!(sr1_seen_ & i2c::SR1_BTF)) violation("DR written with BTF=1 without the SR1 read first");
      sr1_seen_ &= ~i2c::SR1_BTF;
      clear_flags(i2c::SR1_BTF);
    }
    // The shift register is empty: the byte goes straight into it and TxE stays set.
    begin_byte_tx(byte, false);
  } else {
    dr_full_ = true;
    clear_flags(i2c::SR1_TXE);
  }
  update_irq();
}

// ---------------------------------------------------------------------------------------------
// Configuration

std::uint64_t I2c::scl_cycles(bool high) const {
  const std::uint64_t c = std::max<std::uint32_t>(ccr_ & i2c::CCR_CCR, 1);
  if (!(ccr_ & i2c::CCR_FS)) return c;
  if (ccr_ & i2c::CCR_DUTY) return high ? 9 * c : 16 * c;
  return high ? c : 2 * c;
}

// The times are asked at every SCL rise and every plan, and CCR, TRISE and PCLK1 change
// rarely: they are divided out again only when one of the three differs from the last time.
void I2c::retime() const {
  const std::uint32_t hz = clocks_.pclk1_hz();
  timing_ = {hz, ccr_, trise_, 0, 0, 0};
  if (hz) {
    timing_.low = cycles_to_time(scl_cycles(false), hz);
    timing_.high = cycles_to_time(scl_cycles(true), hz);
    timing_.allowance = cycles_to_time(trise_, hz);
  }
}

Time I2c::scl_low_time() const { return timing().low; }
Time I2c::rise_allowance() const { return timing().allowance; }
Time I2c::scl_high_time() const { return timing().high; }

void I2c::check_configuration() {
  // FREQ and CCR are worked out from the clock the firmware's designer planned on; an erred
  // oscillator moves the bus's real timing, not what the configuration is judged by.
  const std::uint32_t pclk = clocks_.nominal().pclk1;
  const std::array<std::uint32_t, 4> now{cr2_ & i2c::CR2_FREQ, ccr_, trise_, pclk};
  if (config_checked_ && now == checked_config_) return;
  config_checked_ = true;
  checked_config_ = now;

  const std::uint32_t freq = cr2_ & i2c::CR2_FREQ;
  const bool fast = ccr_ & i2c::CCR_FS;
  const bool duty = ccr_ & i2c::CCR_DUTY;
  if (freq < 2 || freq > 50)
    violation(format("CR2 FREQ=%u outside 2..50 MHz", freq));
  else if (freq != pclk / 1'000'000)
    violation(format("CR2 FREQ=%u does not match PCLK1 (%u Hz)", freq, pclk));

  const std::uint32_t ccr = ccr_ & i2c::CCR_CCR;
  const std::uint32_t min_ccr = fast && duty ? 1 : 4;
  if (ccr < min_ccr) violation(format("CCR=%u below the minimum of %u", ccr, min_ccr));

  const std::uint64_t period_cycles = scl_cycles(false) + scl_cycles(true);
  const std::uint64_t limit_hz = fast ? 400'000 : 100'000;
  if (pclk > limit_hz * period_cycles)
    violation(format("SCL at %llu Hz is above the %s-mode limit",
                     static_cast<unsigned long long>(pclk / period_cycles), fast ? "fast" : "standard"));

  // TRISE is the maximum SCL rise time in PCLK1 cycles plus one: 1000 ns in standard mode,
  // 300 ns in fast mode.
  const std::uint32_t expected = fast ? freq * 300 / 1000 + 1 : freq + 1;
  if (trise_ != expected)
    violation(format("TRISE=%u, expected %u for FREQ=%u in %s mode", trise_, expected, freq,
                     fast ? "fast" : "standard"));
}

void I2c::look_up_routes() const {
  routed_ = pins_.routed(scl_route_.port, scl_route_.pin, scl_route_.af) &&
            pins_.routed(sda_route_.port, sda_route_.pin, sda_route_.af);
  routes_seen_ = pins_.routing_generation();
}

void I2c::disable(bool by_pe_clear) {
  if (by_pe_clear && msl_) violation("PE cleared during a transfer: the master leaves the bus at once");
  abort_plan();
  sched_.cancel(start_retry_);
  // Let go of SCL first, so that an SDA held low is released as a stop condition.
  scl_out_.set(true, sched_.now());
  sda_out_.set(true, sched_.now());
  sr1_ = 0;
  sr1_seen_ = 0;
  msl_ = tra_ = false;
  dr_full_ = false;
  rx_in_shift_ = false;
  last_rx_nacked_ = false;
  receiving_ = false;
  shift_is_address_ = false;
  mode_ = Mode::Idle;
  touch();
  update_irq();
}

void I2c::reset() {
  disable(false);
  cr1_ = cr2_ = oar1_ = oar2_ = ccr_ = fltr_ = 0;
  trise_ = i2c::TRISE_RESET;
  dr_ = 0;
  config_checked_ = false;
  unrouted_reported_ = false;
  busy_ = busy_locked_ || !scl_.level() || !sda_.level();
  touch();
}

// ---------------------------------------------------------------------------------------------
// Master state machine

void I2c::act_on_requests() {
  switch (mode_) {
    case Mode::Idle:
      if (cr1_ & i2c::CR1_START) try_start();
      return;
    case Mode::SbWait:
      if (cr1_ & i2c::CR1_STOP) {
        mode_ = Mode::Stopping;
        run_plan(Plan::Stop);
      }
      return;
    case Mode::TxHold:
    case Mode::RxHold:
    case Mode::NackHold:
      // With both requested the start goes first: STOP acts after the current byte or after
      // the current start condition.
      if (cr1_ & i2c::CR1_START) {
        mode_ = Mode::Starting;
        run_plan(Plan::RepeatedStart);
      } else if (cr1_ & i2c::CR1_STOP) {
        mode_ = Mode::Stopping;
        run_plan(Plan::Stop);
      }
      return;
    default:  // a byte or a condition is on the wire: requests wait for its end
      return;
  }
}

void I2c::try_start() {
  if (start_retry_.armed()) return;  // already waiting for the bus-free time
  if (mode_ != Mode::Idle || !(cr1_ & i2c::CR1_PE) || !(cr1_ & i2c::CR1_START) || busy_) return;
  // The bus-free time between a stop and the next start: one SCL low period.
  const Time earliest = stopped_once_ ? last_stop_ + scl_low_time() : 0;
  if (sched_.now() < earliest) {
    sched_.at(start_retry_, earliest);
    return;
  }
  mode_ = Mode::Starting;
  set_busy(true);
  run_plan(Plan::Start);
}

void I2c::begin_byte_tx(std::uint8_t byte, bool address) {
  shift_ = byte;
  shift_is_address_ = address;
  shifting_out_ = true;
  mode_ = Mode::Byte;
  run_plan(Plan::Byte);
}

void I2c::begin_byte_rx() {
  // After a NACK the target has let go of SDA: the master clocks a byte of ones that nobody
  // sends. STOP (or START) had to be set before the NACKed byte ended.
  if (last_rx_nacked_)
    violation("another byte clocked after a NACKed one: STOP was set too late for the last byte");
  shift_ = 0;
  shift_is_address_ = false;
  shifting_out_ = false;
  pos_ack_ = cr1_ & i2c::CR1_ACK;
  mode_ = Mode::Byte;
  run_plan(Plan::Byte);
}

void I2c::start_done() {
  cr1_ &= ~i2c::CR1_START;
  last_rx_nacked_ = false;
  if (plan_ == Plan::RepeatedStart) tra_ = false;
  msl_ = true;
  set_busy(true);
  // A start clears TxE and BTF; a byte left waiting in DR is dropped.
  clear_flags(i2c::SR1_TXE | (rx_in_shift_ ? 0 : i2c::SR1_BTF));
  dr_full_ = false;
  set_flags(i2c::SR1_SB);
  mode_ = Mode::SbWait;
  act_on_requests();
  update_irq();
}

void I2c::byte_done() {
  touch();
  if (shift_is_address_) {
    if (acked_) {
      tra_ = !receiving_;
      set_flags(i2c::SR1_ADDR | (tra_ ? i2c::SR1_TXE : 0));
      mode_ = Mode::AddrWait;
    } else {
      set_flags(i2c::SR1_AF);
      mode_ = Mode::NackHold;
      act_on_requests();
    }
  } else if (shifting_out_) {
    if (!acked_) {
      // TxE is not set after a NACK: a byte waiting in DR stays there.
      set_flags(i2c::SR1_AF);
      mode_ = Mode::NackHold;
      act_on_requests();
    } else if (dr_full_ && !(cr1_ & (i2c::CR1_STOP | i2c::CR1_START))) {
      dr_full_ = false;
      set_flags(i2c::SR1_TXE);
      begin_byte_tx(dr_, false);
    } else {
      if (!dr_full_) set_flags(i2c::SR1_BTF);
      mode_ = Mode::TxHold;
      act_on_requests();
    }
  } else {
    last_rx_nacked_ = !acked_;
    if (sr1_ & i2c::SR1_RXNE) {
      rx_in_shift_ = true;
      rx_held_ = shift_;
      set_flags(i2c::SR1_BTF);
    } else {
      dr_ = shift_;
      set_flags(i2c::SR1_RXNE);
    }
    if (cr1_ & (i2c::CR1_STOP | i2c::CR1_START)) {
      mode_ = Mode::RxHold;
      act_on_requests();
    } else if (rx_in_shift_) {
      mode_ = Mode::RxHold;
      // After an ACK the target puts the next byte's first bit on SDA: the line is its now.
      sda_out_.set(true, sched_.now());
    } else {
      begin_byte_rx();
    }
  }
  update_irq();
}

void I2c::stop_done() {
  abort_plan();
  cr1_ &= ~i2c::CR1_STOP;
  msl_ = tra_ = false;
  // A stop requested in place of the address leaves master mode with SB: it clears too.
  sr1_seen_ &= ~i2c::SR1_SB;
  sr1_ &= ~i2c::SR1_SB;
  // A received byte still in the shift register stays readable (BTF with it).
  clear_flags(i2c::SR1_TXE | (rx_in_shift_ ? 0 : i2c::SR1_BTF));
  dr_full_ = false;
  receiving_ = false;
  mode_ = Mode::Idle;
  last_stop_ = sched_.now();
  stopped_once_ = true;
  set_busy(false);
  touch();
  act_on_requests();
  update_irq();
}

void I2c::arbitration_lost(Time t) {
  abort_plan();
  scl_out_.set(true, t);
  sda_out_.set(true, t);
  msl_ = tra_ = false;
  dr_full_ = false;
  mode_ = Mode::Idle;
  set_flags(i2c::SR1_ARLO);
  update_irq();
}

// ---------------------------------------------------------------------------------------------
// Edges on the wire

// The four plans' edges depend only on the SCL half periods: each is worked out again only
// when those differ from the last time it was played.
void I2c::build_plan(PlanSteps& p, Plan plan, Time tl, Time th) {
  p.tl = tl;
  p.th = th;
  p.built = true;
  p.count = 0;
  auto add = [&p](Time offset, Line scl, Sda sda, bool sample = false, std::uint8_t bit = 0) {
    p.steps[p.count++] = Step{offset, scl, sda, sample, bit};
  };
  switch (plan) {
    case Plan::Start:
      add(0, Line::Keep, Sda::Low);
      add(th, Line::Low, Sda::Keep);
      break;
    // SDA never changes within the data hold time after SCL falls: a plan that begins with
    // SCL low may begin at the very instant it fell.
    case Plan::RepeatedStart:
      add(kDataHold, Line::Keep, Sda::Release);
      add(tl, Line::Release, Sda::Keep);
      add(tl + th, Line::Keep, Sda::Low);
      add(tl + 2 * th, Line::Low, Sda::Keep);
      break;
    case Plan::Byte:
      for (std::uint8_t i = 0; i < 9; ++i) {
        const Time bit_start = i * (tl + th);
        if (i > 0) add(bit_start, Line::Low, Sda::Keep);
        add(bit_start + kDataHold, Line::Keep, i < 8 ? Sda::DataBit : Sda::AckBit, false, i);
        add(bit_start + tl, Line::Release, Sda::Keep, true, i);
      }
      add(9 * (tl + th), Line::Low, Sda::Keep);
      break;
    case Plan::Stop:
      add(kDataHold, Line::Keep, Sda::Low);
      add(tl, Line::Release, Sda::Keep);
      add(tl + th, Line::Keep, Sda::Release);
      break;
  }
}

void I2c::run_plan(Plan plan) {
  const Time tl = scl_low_time();
  const Time th = scl_high_time();
  plan_ = plan;
  PlanSteps& p = plans_[static_cast<std::size_t>(plan)];
  if (!p.built || p.tl != tl || p.th != th) build_plan(p, plan, tl, th);
  steps_ = p.steps.data();
  step_count_ = p.count;
  plan_base_ = sched_.now();
  cursor_ = 0;
  stalled_ = false;
  awaiting_rise_ = false;
  // Every SDA change, made a hold time after SCL falls, must read at its new level before SCL
  // is released, and SCL must read high before the master pulls it low again; otherwise SDA
  // can move while SCL is high, which this block sees as a start or a stop.
  plan_settles_ = tl > kDataHold + sda_.threshold_delay() && th > scl_.threshold_delay();
  // Without PCLK1 the block has no clock: the plan never advances.
  if (!tl || !th) return;
  // Only the last step changes what the CPU can read; it is scheduled now, at its expected
  // time, so an idle CPU is woken for it. The edges before it are quiet.
  sched_.at(final_edge_, plan_base_ + steps_[step_count_ - 1].offset);
  pass_idle_steps();
  Time t = plan_base_;
  if (steps_[cursor_].offset != 0)
    sched_.at_quiet(step_edge_, plan_base_ + steps_[cursor_].offset);
  else if (run_step(t, t))
    finish_step(t);
}

// A data bit equal to the one before it, or the release of SDA for the target's acknowledge
// after a 1, leaves the master's SDA where it is: nothing on the wire happens then, so no
// event is spent on it. What a data step drives is fixed when the byte begins (the byte
// sent, or a release while receiving); only the acknowledge of a received byte reads CR1 at
// its own time, and that step is always played.
void I2c::pass_unchanged_sda_steps() {
  for (; cursor_ + 1 < step_count_; ++cursor_) {
    const Step& s = steps_[cursor_];
    if (s.scl != Line::Keep || s.sample) return;
    bool level;
    if (s.sda == Sda::DataBit)
      level = !shifting_out_ || ((shift_ >> (7 - s.bit)) & 1);
    else if (s.sda == Sda::AckBit && shifting_out_)
      level = true;
    else
      return;
    if (level != sda_out_.level()) return;
  }
}

// run_step() and complete_step() are the body of play_steps()'s loop, where almost every step
// is played: kept inline there.
//
// A line this step releases rises through its pull-up. When the clock is being caught up past
// the moment it reads high and nothing else on the board is due before then, the rise is
// played here, at its own time, instead of as an event of its own: every listener sees the
// same edge at the same time and in the same order among the board's events. An SDA rise is
// played so only while SCL is low (a data change, which the listeners only record) and before
// the plan's next edge; an SCL rise completes the step at the moment SCL reads high (`t`).
[[gnu::always_inline]] inline bool I2c::run_step(Time& t, Time caught_up) {
  const Step& s = steps_[cursor_];
  if (s.scl == Line::Low) scl_out_.set(false, t);
  if (s.sda != Sda::Keep) {
    sda_.hold_rises(true);
    apply_sda(s.sda, s.bit, t);
    sda_.hold_rises(false);
    const Time rise = sda_.held_rise();
    if (rise != kNever) {
      if (rise <= plan_base_ + steps_[cursor_ + 1].offset && !scl_.level() && sched_.joins_run(rise, caught_up))
        sda_.play_held_rise();
      else
        sda_.schedule_held_rise();
    }
  }
  if (s.scl == Line::Release) {
    scl_.hold_rises(true);
    scl_out_.set(true, t);
    scl_.hold_rises(false);
    const Time rise = scl_.held_rise();
    if (rise != kNever) {
      if (sched_.joins_run(rise, caught_up)) {
        scl_.play_held_rise();
        t = rise;
        scl_read_high(t);
        return true;
      }
      scl_.schedule_held_rise();
    }
    if (scl_.rising()) {
      // Nobody holds SCL: the line charges through the pull-up and the step completes when
      // it reads high. The plan's last edge stays where it is meanwhile.
      awaiting_rise_ = true;
      return false;
    }
    if (!scl_.level()) {
      // Someone else holds SCL low (clock stretching): wait for it to let go.
      stalled_ = true;
      sched_.cancel(final_edge_);
      return false;
    }
  }
  return true;
}

[[gnu::always_inline]] inline bool I2c::complete_step(Time t) {
  const Step& s = steps_[cursor_];
  if (s.sample) {
    const bool level = sda_.level();
    if (s.bit == 8) {
      acked_ = !level;
    } else if (shifting_out_) {
      if (((shift_ >> (7 - s.bit)) & 1) && !level) {
        arbitration_lost(t);
        return false;
      }
    } else {
      shift_ = static_cast<std::uint8_t>((shift_ << 1) | (level ? 1 : 0));
    }
  }
  ++cursor_;
  pass_idle_steps();
  return cursor_ + 1 < step_count_;
}

// Plays the quiet steps due by the time the clock is being caught up to, each at its own time,
// and stops short of any other event, so the edges keep their order with the rest of the
// board (the targets' SDA changes, the lines' rises): one event for the run of steps between
// two such events instead of one per step. The scheduler's clock stays at the run's first
// step, so every step and every reaction to it on the wire takes its time from `t`.
void I2c::play_steps(Time late) {
  const Time caught_up = sched_.now() + late;
  Time t = sched_.now();
  while (run_step(t, caught_up) && complete_step(t)) {
    const Time next = plan_base_ + steps_[cursor_].offset;
    if (!sched_.joins_run(next, caught_up)) {
      sched_.at_quiet(step_edge_, next);
      return;
    }
    t = next;
  }
}

void I2c::finish_step(Time t) {
  if (complete_step(t)) sched_.at_quiet(step_edge_, plan_base_ + steps_[cursor_].offset);
}

void I2c::final_step() {
  if (awaiting_rise_) {
    // Someone pulled SCL low again during its rise: the plan waits for it as for a stretch.
    awaiting_rise_ = false;
    stalled_ = true;
    return;
  }
  cursor_ = step_count_ - 1;
  const Step& s = steps_[cursor_];
  if (s.scl == Line::Low) scl_out_.set(false, sched_.now());
  apply_sda(s.sda, s.bit, sched_.now());
  switch (plan_) {
    case Plan::Start:
    case Plan::RepeatedStart: start_done(); break;
    case Plan::Byte: byte_done(); break;
    // The stop is done when the wire shows it (sda_net_changed): a party holding SDA low, or
    // pins that do not reach the bus, keep STOP and MSL set.
    case Plan::Stop: break;
  }
}

void I2c::apply_sda(Sda what, std::uint8_t bit, Time now) {
  switch (what) {
    case Sda::Keep: return;
    case Sda::Low: sda_out_.set(false, now); return;
    case Sda::Release: sda_out_.set(true, now); return;
    case Sda::DataBit:
      sda_out_.set(!shifting_out_ || ((shift_ >> (7 - bit)) & 1), now);
      return;
    case Sda::AckBit: {
      // POS=1: the ACK bit as it was when this byte began; POS=0: as it is now.
      const bool ack = (cr1_ & i2c::CR1_POS) ? pos_ack_ : (cr1_ & i2c::CR1_ACK) != 0;
      sda_out_.set(shifting_out_ || !ack, now);
      return;
    }
  }
}

void I2c::abort_plan() {
  sched_.cancel(step_edge_);
  sched_.cancel(final_edge_);
  stalled_ = false;
  awaiting_rise_ = false;
}

void I2c::scl_net_changed(bool high, Time t) {
  if (!high) {
    set_busy(true);
    return;
  }
  if (!stalled_ && !awaiting_rise_) return;
  stalled_ = awaiting_rise_ = false;
  scl_read_high(t);
  finish_step(t);
}

// SCL reads high some time after the release: the line's rise, or a target's stretch. The
// high period counts from the release when SCL reads high within TRISE PCLK1 cycles (the most
// the manual lets the SCL feedback loop take, so the bus frequency does not depend on the
// rise); later than that, it counts from `t` and every later edge moves by the delay.
void I2c::scl_read_high(Time t) {
  const Time late = t - (plan_base_ + steps_[cursor_].offset);
  if (late > rise_allowance()) plan_base_ += late;
  sched_.at(final_edge_, plan_base_ + steps_[step_count_ - 1].offset);
}

void I2c::sda_net_changed(bool high, Time t) {
  if (!high) set_busy(true);
  if (!scl_.level()) return;
  // SDA moving while SCL is high: a start or stop condition. The master's own conditions are
  // made outside bytes; one in the middle of a byte comes from someone else.
  if (mode_ == Mode::Byte) set_flags(i2c::SR1_BERR);
  if (high) {
    // A stop condition frees the bus. The master's own stop ends here, when its SDA release
    // reaches the wire; when not master it also ends a STOP request.
    if (mode_ == Mode::Stopping) {
      stop_done();
      update_irq();
      return;
    }
    if (!msl_) cr1_ &= ~i2c::CR1_STOP;
    last_stop_ = t;
    stopped_once_ = true;
    set_busy(false);
    // try_start() waits out the bus-free time, so it never drives SDA from inside this
    // listener (the other listeners of the net have not seen this edge yet).
    if (mode_ == Mode::Idle && (cr1_ & i2c::CR1_START)) try_start();
  }
  update_irq();
}

void I2c::lock_busy_from(Time t) { sched_.at(busy_lock_, std::max(t, sched_.now())); }

void I2c::set_busy(bool busy) {
  busy = busy || busy_locked_;
  if (busy_ == busy) return;
  busy_ = busy;
  touch();
}

// ---------------------------------------------------------------------------------------------
// Flags and interrupts

void I2c::set_flags(std::uint32_t bits) {
  sr1_ |= bits;
  touch();
}

void I2c::clear_flags(std::uint32_t bits) {
  sr1_ &= ~bits;
  sr1_seen_ &= ~bits;
  touch();
}

void I2c::update_irq() {
  const std::uint32_t events = i2c::SR1_SB | i2c::SR1_ADDR | i2c::SR1_BTF | i2c::SR1_ADD10 | i2c::SR1_STOPF;
  const std::uint32_t buffer = i2c::SR1_TXE | i2c::SR1_RXNE;
  if ((cr2_ & i2c::CR2_ITEVTEN) && ((sr1_ & events) || ((cr2_ & i2c::CR2_ITBUFEN) && (sr1_ & buffer))))
    irq_.raise_irq(event_irq_);
  if ((cr2_ & i2c::CR2_ITERREN) && (sr1_ & i2c::SR1_ERRORS)) irq_.raise_irq(error_irq_);
}

}  // namespace vsim
