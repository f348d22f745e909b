// The board folds the edges inside an I2C byte (the core neither ends a slice nor stops an idle
// skip at them) only while the master's bits reach the bus and nothing but its target takes
// part. The routing that decides it is looked up once per reconfiguration, not per edge: a
// change in the middle of a byte must end the folding at that instant.
#include <gtest/gtest.h>

#include <functional>

#include "board/board.hpp"

namespace {

using namespace vsim;

// I2C1 on PB8/PB9 (AF4, open-drain) at 100 kHz from the clock out of reset (HSI, PCLK1 at
// 16 MHz: FREQ 16, CCR 80, TRISE 17), programmed through the models' registers with no image,
// a few bits into the address byte of a write to the accelerometer.
struct ByteOnTheWire {
  Board board;
  GpioPort& pb = board.gpio('B');
  I2c& i2c = board.i2c1();
  Scheduler& sched = board.scheduler();

  ByteOnTheWire() {
    pb.write(gpio::OTYPER, (1u << 8) | (1u << 9), 4);
    pb.write(gpio::AFRH, 0x44, 4);
    pb.write(gpio::MODER, pb.read(gpio::MODER, 4) | (2u << 16) | (2u << 18), 4);
    i2c.write(i2c::CR2, 16, 4);
    i2c.write(i2c::CCR, 80, 4);
    i2c.write(i2c::TRISE, 17, 4);
    i2c.write(i2c::CR1, i2c::CR1_PE, 4);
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

}  // namespace
