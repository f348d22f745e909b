// The board folds the edges inside an I2C byte (the core neither ends a slice nor stops an idle
// skip at them) only while the master's bits reach the bus and nothing but its target takes
// part. The routing that decides it is looked up once per reconfiguration, not per edge: a
// change in the middle of a byte must end the folding at that instant.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <tuple>
#include <vector>

#include "board/board.hpp"
#include "i2c_bench.hpp"

namespace {

using namespace vsim;

// I2C1 on PB8/PB9 (AF4, open-drain) at 100 kHz from the clock out of reset (HSI, PCLK1 at
// 16 MHz: FREQ 16, CCR 80, TRISE 17), programmed through the models' registers with no image.
void route_and_enable_i2c1(Board& board, std::uint32_t cr1) {
  GpioPort& pb = board.gpio('B');
  I2c& i2c = board.i2c1();
  pb.write(gpio::OTYPER, (1u << 8) | (1u << 9), 4);
  pb.write(gpio::AFRH, 0x44, 4);
  pb.write(gpio::MODER, pb.read(gpio::MODER, 4) | (2u << 16) | (2u << 18), 4);
  i2c.write(i2c::CR2, 16, 4);
  i2c.write(i2c::CCR, 80, 4);
  i2c.write(i2c::TRISE, 17, 4);
  i2c.write(i2c::CR1, cr1, 4);
}

// A few bits into the address byte of a write to the accelerometer.
struct ByteOnTheWire {
  Board board;
  GpioPort& pb = board.gpio('B');
  I2c& i2c = board.i2c1();
  Scheduler& sched = board.scheduler();

  ByteOnTheWire() {
    route_and_enable_i2c1(board, i2c::CR1_PE);
    i2c.write(i2c::CR1, i2c::CR1_PE | i2c::CR1_START, 4);
    sched.advance_to(sched.now() + us(20));
    i2c.read(i2c::SR1, 4);
    i2c.write(i2c::DR, 0xD4, 4);
    sched.advance_to(sched.now() + us(32));
  }

  // The earliest pending event is one the core may pass over.
  bool folded() const { return sched.next_unfolded() != sched.next(); }
};

TEST(I2cWireFold, EndsTheMomentThePinsLeaveTheBus) {
  struct Case {
    const char* name;
    std::function<void(ByteOnTheWire&)> change;
    bool still_folded;
  };
  const Case cases[] = {
      {"SDA switched to input", [](ByteOnTheWire& b) { b.pb.write(gpio::MODER, b.pb.read(gpio::MODER, 4) & ~(3u << 18), 4); },
       false},
      {"SCL switched to AF5", [](ByteOnTheWire& b) { b.pb.write(gpio::AFRH, 0x45, 4); }, false},
      {"GPIOB reset by the RCC", [](ByteOnTheWire& b) {
         b.board.rcc().write(rcc::AHB1RSTR, 1u << 1, 4);
         b.board.rcc().write(rcc::AHB1RSTR, 0, 4);
       },
       false},
      // A write that leaves the routing as it was keeps the byte folded.
      {"SCL and SDA written with their own AF again", [](ByteOnTheWire& b) { b.pb.write(gpio::AFRH, 0x44, 4); },
       true},
  };
  for (const Case& c : cases) {
    ByteOnTheWire b;
    ASSERT_EQ(b.i2c.peek(i2c::SR2, 4) & i2c::SR2_MSL, i2c::SR2_MSL) << c.name << ": the master holds the bus";
    ASSERT_TRUE(b.folded()) << c.name << ": the byte's edges fold while its pins are routed";
    const Time before = b.sched.now();
    c.change(b);
    EXPECT_EQ(b.sched.now(), before);
    EXPECT_EQ(b.folded(), c.still_folded) << c.name;
  }
}

// A whole register read (write phase, repeated start, a byte the target sends, stop) by a
// driver that polls the flags as the core does, and everything the wire showed meanwhile: each
// level change of SCL and SDA with its time, and the bus's decoded events. Between two polls the
// clock moves to the next event (`every_event`: every edge runs at its own time) or to the next
// one that the core may not pass over (the folded edges of a byte are caught up late, in one go).
struct WireRecord {
  std::vector<std::tuple<Time, char, bool>> edges;
  std::vector<I2cWireEvent> events;
};

WireRecord register_read(bool every_event) {
  Board board;
  I2c& i2c = board.i2c1();
  Scheduler& sched = board.scheduler();
  WireRecord r;
  board.net("PB8").on_change([&r](bool level, Time t) { r.edges.emplace_back(t, 'C', level); });
  board.net("PB9").on_change([&r](bool level, Time t) { r.edges.emplace_back(t, 'D', level); });
  route_and_enable_i2c1(board, i2c::CR1_PE | i2c::CR1_ACK);
  const auto await = [&](std::uint32_t reg, std::uint32_t mask) {
    while (!(i2c.read(reg, 4) & mask)) {
      const std::optional<Time> next = every_event ? sched.next() : sched.next_unfolded_wake();
      if (!next) return false;
      sched.advance_to(*next);
    }
    return true;
  };
  const auto cr1 = [&](std::uint32_t set, std::uint32_t clear) {
    i2c.write(i2c::CR1, (i2c.read(i2c::CR1, 4) | set) & ~clear, 4);
  };
  cr1(i2c::CR1_START, 0);
  EXPECT_TRUE(await(i2c::SR1, i2c::SR1_SB));
  i2c.write(i2c::DR, 0xD4, 4);
  EXPECT_TRUE(await(i2c::SR1, i2c::SR1_ADDR));
  i2c.read(i2c::SR2, 4);
  i2c.write(i2c::DR, Accelerometer::kWhoAmI, 4);
  EXPECT_TRUE(await(i2c::SR1, i2c::SR1_BTF));
  cr1(i2c::CR1_START, 0);
  EXPECT_TRUE(await(i2c::SR1, i2c::SR1_SB));
  i2c.write(i2c::DR, 0xD5, 4);
  EXPECT_TRUE(await(i2c::SR1, i2c::SR1_ADDR));
  cr1(0, i2c::CR1_ACK);
  i2c.read(i2c::SR2, 4);
  cr1(i2c::CR1_STOP, 0);
  EXPECT_TRUE(await(i2c::SR1, i2c::SR1_RXNE));
  EXPECT_EQ(i2c.read(i2c::DR, 4), Accelerometer::kIdentity);
  sched.advance_to(sched.now() + us(50));
  r.events = board.i2c_bus().events();
  return r;
}

// Each byte's edges, the rises of its lines through the pull-ups included, caught up late in one
// go show on the wire at the times and in the order they have when every one runs on time.
TEST(I2cWireFold, EdgesCaughtUpLateAreTheEdgesPlayedOnTime) {
  const WireRecord on_time = register_read(true);
  ASSERT_EQ(i2c_bench::wire_text(on_time.events), "S d4+ 0f+ Sr d5+ r22- P");
  const WireRecord late = register_read(false);
  EXPECT_EQ(late.edges, on_time.edges);
  EXPECT_EQ(late.events, on_time.events);
}

}  // namespace
