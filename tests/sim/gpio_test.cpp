// GPIO ports, the pin multiplexer and the LED, driven through the port registers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board/instances.hpp"
#include "core/af_output.hpp"
#include "core/net.hpp"
#include "core/scheduler.hpp"
#include "core/violations.hpp"
#include "parts/led.hpp"
#include "periph/gpio.hpp"
#include "periph/pin_mux_table.hpp"

namespace vsim {
namespace {

constexpr std::uint32_t mode_bits(unsigned pin, PinMode m) {
  return static_cast<std::uint32_t>(m) << (2 * pin);
}

// One port with a net on every pin. Nets rest high (pull-up) except PA5, which the LED and
// its resistor hold low.
struct PortParts {
  Scheduler sched;
  ViolationLog violations;
  std::vector<std::unique_ptr<Net>> nets;
  std::unique_ptr<GpioPort> port;

  explicit PortParts(char letter = 'A') {
    std::vector<Net*> pins;
    for (unsigned i = 0; i < 16; ++i) {
      const std::string name = std::string("P") + letter + std::to_string(i);
      nets.push_back(std::make_unique<Net>(name, !(letter == 'A' && i == 5)));
      pins.push_back(nets.back().get());
    }
    port = std::make_unique<GpioPort>(Instance{std::string("GPIO") + letter}, pins, sched, violations);
  }
  Net& net(unsigned pin) { return *nets[pin]; }
  std::uint32_t rd(std::uint32_t reg) { return port->read(reg, 4); }
  void wr(std::uint32_t reg, std::uint32_t v) { port->write(reg, v, 4); }
  void set_mode(unsigned pin, PinMode m) {
    wr(gpio::MODER, (rd(gpio::MODER) & ~mode_bits(pin, PinMode::Analog)) | mode_bits(pin, m));
  }
  void set_af(unsigned pin, unsigned af) {
    const std::uint32_t reg = pin < 8 ? gpio::AFRL : gpio::AFRH;
    const unsigned shift = 4 * (pin % 8);
    wr(reg, (rd(reg) & ~(0xFu << shift)) | (af << shift));
  }
};

struct GpioModel : ::testing::Test, PortParts {};

TEST(GpioReset, EachPortHasItsOwnResetValues) {
  struct Case {
    char port;
    std::uint32_t moder, ospeedr, pupdr;
  };
  const Case cases[] = {{'A', 0xA800'0000, 0x0C00'0000, 0x6400'0000},
                        {'B', 0x0000'0280, 0x0000'00C0, 0x0000'0100},
                        {'C', 0, 0, 0},
                        {'H', 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.port));
    PortParts p(c.port);
    EXPECT_EQ(p.rd(gpio::MODER), c.moder);
    EXPECT_EQ(p.rd(gpio::OSPEEDR), c.ospeedr);
    EXPECT_EQ(p.rd(gpio::PUPDR), c.pupdr);
    for (std::uint32_t reg : {gpio::OTYPER, gpio::ODR, gpio::BSRR, gpio::LCKR,
                              gpio::AFRL, gpio::AFRH})
      EXPECT_EQ(p.rd(reg), 0u) << "offset " << reg;
    // Every net is pulled high except PA5; nothing is driven out of reset.
    EXPECT_EQ(p.rd(gpio::IDR), c.port == 'A' ? 0xFFDFu : 0xFFFFu);
  }
  EXPECT_EQ(chip_instances().gpioa.base, 0x4002'0000u);
  EXPECT_EQ(chip_instances().gpioc.base, 0x4002'0800u);
  EXPECT_EQ(chip_instances().gpioh.base, 0x4002'1C00u);
}

TEST_F(GpioModel, BsrrSetWinsAndOdrDrivesThePin) {
  Led led(net(5));
  // The firmware's order: latch low while still an input, then switch to output.
  sched.advance_to(us(1));
  port->write(gpio::BSRR, 1u << (16 + 5), 4);
  set_mode(5, PinMode::Output);
  EXPECT_FALSE(net(5).level());
  EXPECT_TRUE(led.edges().empty()) << "no pulse while becoming an output";

  sched.advance_to(us(2));
  wr(gpio::BSRR, (1u << 5) | (1u << 21));  // set and reset together: set wins
  EXPECT_TRUE(rd(gpio::ODR) & (1u << 5));
  EXPECT_TRUE(net(5).level());
  EXPECT_EQ(rd(gpio::BSRR), 0u) << "write-only";

  sched.advance_to(us(3));
  port->write(gpio::BSRR + 2, 1u << 5, 2);  // the reset half alone
  EXPECT_FALSE(net(5).level());

  sched.advance_to(us(4));
  wr(gpio::ODR, rd(gpio::ODR) ^ (1u << 5));  // toggle by read-modify-write
  sched.advance_to(us(5));
  wr(gpio::ODR, rd(gpio::ODR) ^ (1u << 5));
  const std::vector<LedEdge> expected = {{us(2), true}, {us(3), false}, {us(4), true}, {us(5), false}};
  EXPECT_EQ(led.edges(), expected);
  EXPECT_EQ(led.toggle_count(), 4u);
  EXPECT_FALSE(led.on());
}

TEST_F(GpioModel, OutputStageDrivesPushPullOrOpenDrain) {
  struct Case {
    bool open_drain, latch, other_driver_low;
    bool net_level;
  };
  const Case cases[] = {
      {false, true, false, true}, {false, false, false, false},
      {true, true, false, true},  // released: rests at the net's pull-up
      {true, false, false, false},
      {true, true, true, false},   // wired-AND with another driver
  };
  const unsigned pin = 7;
  const int other = net(pin).add_driver();
  set_mode(pin, PinMode::Output);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "od=" << c.open_drain << " latch=" << c.latch
                                      << " other_low=" << c.other_driver_low);
    wr(gpio::OTYPER, c.open_drain ? 1u << pin : 0u);
    wr(gpio::BSRR, c.latch ? 1u << pin : 1u << (pin + 16));
    net(pin).drive(other, c.other_driver_low ? Drive::Low : Drive::Release, sched.now());
    EXPECT_EQ(net(pin).level(), c.net_level);
    EXPECT_EQ(static_cast<bool>(rd(gpio::IDR) & (1u << pin)), c.net_level) << "IDR reads the net";
  }
}

// An I2C pin left push-pull drives its ones high against a target's acknowledge: each time
// the two meet is one contention violation; open drain only ever releases.
TEST(GpioContention, PushPullAlternateFunctionAgainstALowIsContention) {
  struct Case {
    bool open_drain;
    std::size_t violations;
  };
  const Case cases[] = {{true, 0}, {false, 2}};
  for (const Case& c : cases) {
    PortParts p('B');
    const unsigned pin = 9;
    AfOutput sda(true);
    p.port->attach_af(pin, 4, sda);
    p.net(pin).report_contention_to(p.violations);
    const int target = p.net(pin).add_driver("I2C target 0x6a");
    p.set_af(pin, 4);
    p.wr(gpio::OTYPER, c.open_drain ? 1u << pin : 0u);
    p.set_mode(pin, PinMode::Alternate);
    for (Time at : {us(1), us(3)}) {  // two acknowledges, the master's output high in both
      p.net(pin).drive(target, Drive::Low, at);
      p.net(pin).drive(target, Drive::Release, at + us(1));
    }
    // Both acknowledges are the same violation, counted twice.
    ASSERT_EQ(p.violations.total(), c.violations) << (c.open_drain ? "open drain" : "push-pull");
    for (const Violation& v : p.violations.all()) {
      EXPECT_EQ(v.source, "PB9");
      EXPECT_EQ(v.what, "GPIOB drives high (push-pull) against I2C target 0x6a pulling low: contention");
    }
    if (c.violations) {
      EXPECT_EQ(p.violations.all()[0].time, us(1));
      EXPECT_EQ(p.violations.all()[0].last_time, us(3));
    }
  }
}

TEST_F(GpioModel, AlternateFunctionReachesThePinOnlyWhenSelected) {
  AfOutput tx(true);
  const unsigned pin = 2;
  port->attach_af(pin, 7, tx);
  const PinMuxTable mux({port.get()});
  net(pin).set_pull(false, sched.now());  // make a released pin visible as low

  struct Step {
    PinMode mode;
    unsigned af;
    bool open_drain;
    bool tx_level;
    bool net_level;
    bool routed;
  };
  const Step steps[] = {
      {PinMode::Input, 7, false, true, false, false},      // not in AF mode
      {PinMode::Alternate, 4, false, true, false, false},  // another AF selected
      {PinMode::Alternate, 7, false, true, true, true},
      {PinMode::Alternate, 7, false, false, false, true},
      {PinMode::Alternate, 7, true, true, false, true},    // open-drain: high releases
      {PinMode::Output, 7, false, true, false, false},     // ODR (0) drives instead
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "mode=" << static_cast<int>(s.mode) << " af=" << s.af
                                      << " od=" << s.open_drain << " tx=" << s.tx_level);
    set_af(pin, s.af);
    wr(gpio::OTYPER, s.open_drain ? 1u << pin : 0u);
    set_mode(pin, s.mode);
    tx.set(s.tx_level, sched.now());
    EXPECT_EQ(net(pin).level(), s.net_level);
    EXPECT_EQ(mux.routed('A', pin, 7), s.routed);
  }
  EXPECT_FALSE(mux.routed('B', pin, 7)) << "a port the table does not hold";

  // Changes of the peripheral's signal reach the wire at the peripheral's own time.
  set_mode(pin, PinMode::Alternate);
  wr(gpio::OTYPER, 0);
  std::vector<Time> edges;
  net(pin).on_change([&](bool, Time t) { edges.push_back(t); });
  tx.set(false, us(7));
  tx.set(true, us(9));
  EXPECT_EQ(edges, (std::vector<Time>{us(7), us(9)}));
}

TEST_F(GpioModel, AnalogPinsReadZeroAndUnbondedPinsReadTheirPull) {
  set_mode(9, PinMode::Analog);
  EXPECT_FALSE(rd(gpio::IDR) & (1u << 9)) << "Schmitt trigger off in analog mode";
  EXPECT_TRUE(net(9).level());

  Scheduler s;
  ViolationLog log;
  GpioPort h(Instance{"GPIOH"}, {}, s, log);  // nothing bonded out
  EXPECT_EQ(h.read(gpio::IDR, 4), 0u);
  h.write(gpio::PUPDR, 1u << 2, 4);  // PH1 pull-up
  EXPECT_EQ(h.read(gpio::IDR, 4), 0x2u);
  h.write(gpio::MODER, mode_bits(0, PinMode::Output), 4);
  h.write(gpio::BSRR, 1, 4);
  EXPECT_EQ(h.read(gpio::IDR, 4), 0x3u) << "an output reads back its own level";
}

TEST_F(GpioModel, LockSequenceFreezesTheConfigurationOfLockedPins) {
  constexpr std::uint32_t LCKK = 1u << 16, pins = 1u << 5;
  // A broken sequence (the second write changes the key) does not lock.
  wr(gpio::LCKR, LCKK | pins);
  wr(gpio::LCKR, pins | 1);
  wr(gpio::LCKR, LCKK | pins);
  rd(gpio::LCKR);
  EXPECT_EQ(rd(gpio::LCKR) & LCKK, 0u);

  wr(gpio::LCKR, LCKK | pins);
  wr(gpio::LCKR, pins);
  wr(gpio::LCKR, LCKK | pins);
  rd(gpio::LCKR);
  EXPECT_TRUE(rd(gpio::LCKR) & LCKK);
  EXPECT_TRUE(port->locked(5));

  wr(gpio::MODER, mode_bits(5, PinMode::Output) | mode_bits(6, PinMode::Output));
  EXPECT_EQ(port->mode(5), PinMode::Input) << "locked pin keeps its mode";
  EXPECT_EQ(port->mode(6), PinMode::Output);
  ASSERT_EQ(violations.all().size(), 1u);
  EXPECT_NE(violations.all()[0].what.find("locked"), std::string::npos);

  wr(gpio::BSRR, 1u << 5);
  EXPECT_TRUE(rd(gpio::ODR) & (1u << 5)) << "the lock does not cover the output data";

  port->reset();
  EXPECT_FALSE(port->locked(5));
  EXPECT_EQ(rd(gpio::MODER), 0xA800'0000u);
}

TEST_F(GpioModel, ByteWritesReachOnlyTheirPins) {
  port->write(gpio::MODER + 1, 0x04, 1);  // bits 11:10: PA5 output
  EXPECT_EQ(rd(gpio::MODER), 0xA800'0000u | mode_bits(5, PinMode::Output));
  port->write(gpio::ODR + 1, 0xFF, 1);
  EXPECT_EQ(rd(gpio::ODR), 0xFF00u);
  EXPECT_EQ(port->read(gpio::IDR + 1, 1), 0xFFu);
}

}  // namespace
}  // namespace vsim
