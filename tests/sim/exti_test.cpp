// SYSCFG line routing, EXTI edge detection and pending flags, and the user button, wired as on
// the board: B1 on PC13 with its pull-up.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board/instances.hpp"
#include "core/irq.hpp"
#include "core/net.hpp"
#include "core/scheduler.hpp"
#include "core/violations.hpp"
#include "parts/button.hpp"
#include "periph/exti.hpp"
#include "periph/gpio.hpp"
#include "periph/syscfg.hpp"

#include "model_stubs.hpp"

namespace vsim {
namespace {

using stubs::RecordingIrq;

// Presses a simulated button and writes registers, then checks which EXTI lines become pending and
// which interrupts or events follow. An edge travels from the Button to its net, through the GPIO
// port's input level, to Exti, which asks Syscfg which port feeds the line and applies its edge
// and mask registers. Scheduled presses take effect only when the scheduler is advanced, so the
// tests configure first, schedule a press, then move time and read the results. The last two tests
// check the routing tables and the button alone, without the shared fixture.
constexpr unsigned kLine = 13;
constexpr std::uint32_t kBit = 1u << kLine;
constexpr std::uint32_t kExticr4PortC = 2u << 4;  // line 13 -> GPIOC
constexpr unsigned kExti15_10Irq = 40;

struct ButtonParts {
  // Declaration order matters: sched and violations must exist before syscfg's initializer uses
  // them, and they are destroyed after the parts built on them.
  Scheduler sched;
  ViolationLog violations;
  RecordingIrq irq;
  std::vector<std::unique_ptr<Net>> nets;
  std::unique_ptr<GpioPort> porta, portc;
  Syscfg syscfg{chip_instances().syscfg, sched, violations};
  std::unique_ptr<Exti> exti;
  std::unique_ptr<Button> button;

  ButtonParts() {
    // Port A has to be made first: pc13() finds its net by creation order, at index 16 + 13 = 29.
    porta = make_port(chip_instances().gpioa);
    portc = make_port(chip_instances().gpioc);
    exti = std::make_unique<Exti>(chip_instances().exti, sched, violations, irq, syscfg,
                                  std::vector<GpioPort*>{porta.get(), portc.get()});
    button = std::make_unique<Button>(pc13(), sched);
  }
  std::unique_ptr<GpioPort> make_port(const Instance& row) {
    const char letter = row.name.back();
    std::vector<Net*> pins;
    for (unsigned i = 0; i < 16; ++i) {
      // Each Net is allocated separately so that the raw pointers in pins stay valid while the
      // vector grows.
      nets.push_back(std::make_unique<Net>(std::string("P") + letter + std::to_string(i), true));
      pins.push_back(nets.back().get());
    }
    return std::make_unique<GpioPort>(row, pins, sched, violations);
  }
  Net& pc13() { return *nets[16 + kLine]; }
  void configure(std::uint32_t exticr4, std::uint32_t imr, std::uint32_t emr, std::uint32_t rtsr,
                 std::uint32_t ftsr) {
    syscfg.write(syscfg::EXTICR4, exticr4, 4);
    exti->write(exti::IMR, imr, 4);
    exti->write(exti::EMR, emr, 4);
    exti->write(exti::RTSR, rtsr, 4);
    exti->write(exti::FTSR, ftsr, 4);
  }
  std::uint32_t pr() { return exti->read(exti::PR, 4); }
};

struct ExtiModel : ::testing::Test, ButtonParts {};

TEST_F(ExtiModel, ButtonPressSetsPendingAndRaisesTheIrqOnlyWhenSelected) {
  struct Case {
    const char* name;
    std::uint32_t exticr4, imr, rtsr, ftsr;
    std::uint32_t pending_while_held, pending_after_release;
    // Counted over press and release together. With both edges selected, the release raises a
    // second request although the pending bit is still set from the press.
    std::size_t irqs;
  };
  const Case cases[] = {
      {"firmware: port C, falling, unmasked", kExticr4PortC, kBit, 0, kBit, kBit, kBit, 1},
      {"masked line latches nothing", kExticr4PortC, 0, 0, kBit, 0, 0, 0},
      {"line routed to port A", 0, kBit, 0, kBit, 0, 0, 0},
      {"rising edge only: the release", kExticr4PortC, kBit, kBit, 0, 0, kBit, 1},
      {"both edges", kExticr4PortC, kBit, kBit, kBit, kBit, kBit, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // PR and the recorded interrupts accumulate, so each row gets fresh parts instead of the
    // fixture's.
    ButtonParts b;
    b.configure(c.exticr4, c.imr, 0, c.rtsr, c.ftsr);
    b.button->press_at(ms(1), ms(20));
    b.sched.advance_to(ms(1) - 1);
    EXPECT_EQ(b.pr(), 0u);
    b.sched.advance_to(ms(1));
    EXPECT_TRUE(b.button->pressed());
    EXPECT_FALSE(b.portc->input_level(kLine)) << "pressed pulls PC13 low";
    EXPECT_EQ(b.pr(), c.pending_while_held);
    b.sched.advance_to(ms(30));
    EXPECT_TRUE(b.portc->input_level(kLine));
    EXPECT_EQ(b.pr(), c.pending_after_release) << "nothing clears PR but software";
    // The parentheses build c.irqs copies of 40; braces would mean a two-element list.
    EXPECT_EQ(b.irq.raised, std::vector<unsigned>(c.irqs, kExti15_10Irq));
    EXPECT_TRUE(b.violations.empty());
  }
}

TEST_F(ExtiModel, PendingIsWriteOneToClearAndUnmaskingAPendingLineRaisesIt) {
  configure(kExticr4PortC, kBit, 0, 0, kBit);
  button->press_at(ms(1), ms(1));
  sched.advance_to(ms(5));
  ASSERT_EQ(pr(), kBit);
  exti->write(exti::PR, 0, 4);
  EXPECT_EQ(pr(), kBit) << "writing 0 leaves it";

  // The press already raised the interrupt once. PR stays set while the line is masked, so
  // unmasking it raises a second one without a new edge.
  exti->write(exti::IMR, 0, 4);
  exti->write(exti::IMR, kBit, 4);
  EXPECT_EQ(irq.raised, (std::vector<unsigned>{kExti15_10Irq, kExti15_10Irq}));

  exti->write(exti::PR, kBit, 4);
  EXPECT_EQ(pr(), 0u);
}

TEST_F(ExtiModel, SoftwareTriggerFollowsTheMask) {
  exti->write(exti::SWIER, 1u << 0, 4);
  EXPECT_EQ(pr(), 0u) << "line 0 masked: no pending";
  EXPECT_TRUE(irq.raised.empty());
  exti->write(exti::PR, 1u << 0, 4);  // clears the SWIER bit too

  exti->write(exti::IMR, (1u << 0) | (1u << 7), 4);
  exti->write(exti::SWIER, (1u << 0) | (1u << 7), 4);
  EXPECT_EQ(pr(), (1u << 0) | (1u << 7));
  EXPECT_EQ(irq.raised, (std::vector<unsigned>{6, 23}));
  exti->write(exti::SWIER, (1u << 0) | (1u << 7), 4);
  EXPECT_EQ(irq.raised.size(), 2u) << "a bit already set is no new request";

  exti->write(exti::PR, 1u << 0, 4);
  EXPECT_EQ(exti->read(exti::SWIER, 4), 1u << 7);
}

TEST_F(ExtiModel, EventRequestsFollowEmr) {
  std::vector<unsigned> events;
  exti->on_event([&](unsigned line) { events.push_back(line); });
  // IMR is 0 and only EMR has the line, so the edge must reach the callback without touching PR or
  // the interrupt.
  configure(kExticr4PortC, 0, kBit, 0, kBit);
  button->press_at(ms(1), ms(1));
  sched.advance_to(ms(5));
  EXPECT_EQ(events, std::vector<unsigned>{kLine});
  EXPECT_EQ(pr(), 0u);
  EXPECT_TRUE(irq.raised.empty());
}

TEST_F(ExtiModel, AnalogPinFeedsNoEdges) {
  // Mode 3 is analog, in bits 27:26 for pin 13. It is set before any edge is selected, so the
  // switch itself cannot count as one.
  portc->write(gpio::MODER, 3u << (2 * kLine), 4);
  configure(kExticr4PortC, kBit, 0, kBit, kBit);
  button->press_at(ms(1), ms(1));
  sched.advance_to(ms(5));
  EXPECT_EQ(pr(), 0u);
}

TEST(ExtiLines, NvicLinesAndRoutingCodes) {
  const std::pair<unsigned, unsigned> irqs[] = {{0, 6},   {4, 10},  {5, 23},  {9, 23}, {10, 40},
                                                {15, 40}, {16, 1},  {17, 41}, {18, 42}, {21, 2},
                                                {22, 3}};
  for (auto [line, irq] : irqs) EXPECT_EQ(chip_instances().exti.irq(line), irq) << "line " << line;

  Scheduler s;
  ViolationLog log;
  Syscfg sys(chip_instances().syscfg, s, log);
  sys.write(syscfg::EXTICR1, 0x7521, 4);  // line 0: B, 1: C, 2: (5) none, 3: H
  EXPECT_EQ(sys.exti_port(0), 'B');
  EXPECT_EQ(sys.exti_port(1), 'C');
  EXPECT_EQ(sys.exti_port(2), 0);
  EXPECT_EQ(sys.exti_port(3), 'H');
  EXPECT_EQ(sys.exti_port(4), 'A');

  sys.write(syscfg::EXTICR4, 0x20, 1);
  EXPECT_EQ(sys.exti_port(13), 'A') << "narrow write ignored";
  ASSERT_EQ(log.all().size(), 1u);
  EXPECT_EQ(log.all()[0].source, "SYSCFG");
}

TEST(ButtonPart, OverlappingPressesHoldTheNetUntilTheLastRelease) {
  Scheduler s;
  Net pc13("PC13", true);
  Button b(pc13, s);
  std::vector<std::pair<bool, Time>> edges;
  pc13.on_change([&](bool level, Time t) { edges.emplace_back(level, t); });
  s.advance_to(ms(2));
  b.press_at(ms(1), ms(3));  // in the past: starts now
  b.press_at(ms(3), ms(4));
  EXPECT_EQ(s.next_wake(), ms(2)) << "presses wake an idle core";
  s.advance_to(ms(10));
  // The first press runs from 2 to 5 ms and the second from 3 to 7 ms, so the release at 5 ms
  // makes no edge.
  EXPECT_EQ(edges, (std::vector<std::pair<bool, Time>>{{false, ms(2)}, {true, ms(7)}}));
  EXPECT_EQ(b.presses(), 2u);
  EXPECT_FALSE(b.pressed());
  EXPECT_EQ(s.next_wake(), std::nullopt);
}

}  // namespace
}  // namespace vsim
