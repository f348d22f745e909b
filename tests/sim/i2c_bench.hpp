// I2C1 with the accelerometer on its bus and nothing else: PCLK1 fixed at 42 MHz, the two
// AfOutputs put on the PB8/PB9 nets as open-drain pins when the pin mux says they are routed
// (what the GPIO port does on the board), interrupt requests recorded. A polled driver drives
// the registers the way firmware does, without a CPU.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/instances.hpp"
#include "core/clock_tree.hpp"
#include "core/irq.hpp"
#include "core/net.hpp"
#include "core/pin_mux.hpp"
#include "core/scheduler.hpp"
#include "core/time.hpp"
#include "core/violations.hpp"
#include "parts/accelerometer.hpp"
#include "periph/i2c.hpp"
#include "model_stubs.hpp"
#include "periph/i2c_bus.hpp"

namespace vsim::i2c_bench {

inline constexpr std::uint32_t kPclk1Hz = stubs::FixedClocks::kPclk1Hz;
inline constexpr Time kBit = us(10);  // one SCL period at CCR 210, 42 MHz


// PB8 and PB9 switched to AF4 or not.
struct SwitchablePins : PinMux {
  bool scl_routed = true, sda_routed = true;
  bool routed(char port, unsigned pin, unsigned af) const override {
    return port == 'B' && af == 4 && ((pin == 8 && scl_routed) || (pin == 9 && sda_routed));
  }
  void route(bool scl, bool sda) {
    scl_routed = scl;
    sda_routed = sda;
    routing_changed();
  }
};

// The events' wire tokens joined by spaces, e.g. "S d4+ 0f+ Sr d5+ r22- P".
inline std::string wire_text(const std::vector<I2cWireEvent>& events) {
  std::string s;
  for (const I2cWireEvent& e : events) {
    if (!s.empty()) s += ' ';
    s += wire_token(e);
  }
  return s;
}

struct I2cBench {
  enum class Result { Ok, Nack, Busy, Timeout };

  Scheduler sched;
  ViolationLog violations;
  stubs::FixedClocks clocks;
  stubs::RecordingIrq irq;
  SwitchablePins pins;
  Net scl{"PB8"};
  Net sda{"PB9"};
  I2cBus bus{sched, scl, sda};
  I2c i2c{chip_instances().i2c1, sched, violations, clocks, pins, irq, scl, sda};
  Accelerometer accel{sched};
  int scl_pin = scl.add_driver();
  int sda_pin = sda.add_driver();

  I2cBench() {
    i2c.scl_out().on_change([this](Time t) { put_on_pin(scl, scl_pin, i2c.scl_out(), pins.scl_routed, t); });
    i2c.sda_out().on_change([this](Time t) { put_on_pin(sda, sda_pin, i2c.sda_out(), pins.sda_routed, t); });
    bus.attach(Accelerometer::kAddress, accel);
  }

  static void put_on_pin(Net& net, int driver, const AfOutput& out, bool routed, Time t) {
    net.drive(driver, routed && !out.level() ? Drive::Low : Drive::Release, t);
  }

  std::uint32_t rd(std::uint32_t reg) { return i2c.read(reg, 4); }
  void wr(std::uint32_t reg, std::uint32_t value) { i2c.write(reg, value, 4); }
  void set_cr1(std::uint32_t bits) { wr(i2c::CR1, rd(i2c::CR1) | bits); }
  void clear_cr1(std::uint32_t bits) { wr(i2c::CR1, rd(i2c::CR1) & ~bits); }

  // The set-up of the board: FREQ 42, CCR 210 (100 kHz standard mode), TRISE 43, then PE.
  void init(std::uint32_t freq = 42, std::uint32_t ccr = 210, std::uint32_t trise = 43) {
    wr(i2c::CR2, freq);
    wr(i2c::CCR, ccr);
    wr(i2c::TRISE, trise);
    wr(i2c::OAR1, 0x4000);
    wr(i2c::CR1, i2c::CR1_PE);
  }

  // Polls `reg` as a core would, moving time to each next waking event, until one of `mask`
  // reads set; gives up (returns 0) when nothing is scheduled or `limit` has passed.
  std::uint32_t wait_for(std::uint32_t reg, std::uint32_t mask, Time limit = ms(30)) {
    const Time deadline = sched.now() + limit;
    for (;;) {
      if (const std::uint32_t v = rd(reg) & mask) return v;
      const auto next = sched.next_wake();
      if (!next || *next > deadline) {
        sched.advance_to(deadline);
        return rd(reg) & mask;
      }
      sched.advance_to(*next);
    }
  }
  void run_for(Time d) { sched.advance_to(sched.now() + d); }

  // A polled driver's one-byte register read: write phase, repeated start, read phase with
  // the single byte answered by NACK and STOP requested as soon as ADDR is cleared. A refused
  // byte ends with STOP; a step that does not complete leaves the bus as it is.
  Result read_reg(std::uint8_t reg, std::uint8_t& out, std::uint8_t address7 = Accelerometer::kAddress) {
    if (const Result r = write_phase(address7, reg); r != Result::Ok) return r;
    set_cr1(i2c::CR1_START);
    if (!wait_for(i2c::SR1, i2c::SR1_SB)) return Result::Timeout;
    wr(i2c::DR, (address7 << 1) | 1u);
    if (const Result r = wait_address(); r != Result::Ok) return r;
    clear_cr1(i2c::CR1_ACK);
    rd(i2c::SR1);
    rd(i2c::SR2);
    set_cr1(i2c::CR1_STOP);
    if (!wait_for(i2c::SR1, i2c::SR1_RXNE)) return Result::Timeout;
    out = static_cast<std::uint8_t>(rd(i2c::DR));
    return Result::Ok;
  }

  Result write_reg(std::uint8_t reg, std::uint8_t value, std::uint8_t address7 = Accelerometer::kAddress) {
    if (const Result r = write_phase(address7, reg); r != Result::Ok) return r;
    wr(i2c::DR, value);
    if (const Result r = wait_byte(); r != Result::Ok) return r;
    set_cr1(i2c::CR1_STOP);
    return Result::Ok;
  }

 private:
  Result write_phase(std::uint8_t address7, std::uint8_t reg) {
    // A free bus first, for at most 25 ms.
    const Time deadline = sched.now() + ms(25);
    while (rd(i2c::SR2) & i2c::SR2_BUSY) {
      const auto next = sched.next_wake();
      if (!next || *next > deadline) {
        sched.advance_to(deadline);
        if (rd(i2c::SR2) & i2c::SR2_BUSY) return Result::Busy;
        break;
      }
      sched.advance_to(*next);
    }
    set_cr1(i2c::CR1_ACK | i2c::CR1_START);
    if (!wait_for(i2c::SR1, i2c::SR1_SB)) return Result::Timeout;
    wr(i2c::DR, address7 << 1);
    if (const Result r = wait_address(); r != Result::Ok) return r;
    rd(i2c::SR1);
    rd(i2c::SR2);
    wr(i2c::DR, reg);
    return wait_byte();
  }

  Result wait_address() { return refused_or(wait_for(i2c::SR1, i2c::SR1_ADDR | i2c::SR1_AF)); }
  // TxE is set as soon as the byte moves into the shift register; BTF only once it has been
  // acknowledged, so that is what tells a refused byte.
  Result wait_byte() { return refused_or(wait_for(i2c::SR1, i2c::SR1_BTF | i2c::SR1_AF)); }

  Result refused_or(std::uint32_t flags) {
    if (flags & i2c::SR1_AF) {
      set_cr1(i2c::CR1_STOP);
      wr(i2c::SR1, ~i2c::SR1_AF);
      return Result::Nack;
    }
    return flags ? Result::Ok : Result::Timeout;
  }
};

}  // namespace vsim::i2c_bench
