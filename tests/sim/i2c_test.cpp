// I2C1 master model with the accelerometer on the bus, driven through its registers only.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/vcd_writer.hpp"
#include "i2c_bench.hpp"
#include "parts/bus_jammer.hpp"
#include "scratch_dir.hpp"

namespace vsim {
namespace {

using i2c_bench::I2cBench;
using i2c_bench::kBit;
using i2c_bench::wire_text;
using Result = I2cBench::Result;
using Kind = I2cWireEvent::Kind;

constexpr Time kStart = us(100);  // when the tests begin a transfer, well after reset

bool has_violation(const ViolationLog& log, const std::string& text) {
  for (const Violation& v : log.all())
    if (v.what.find(text) != std::string::npos) return true;
  return false;
}

std::string all_violations(const ViolationLog& log) {
  std::string s;
  for (const Violation& v : log.all()) s += format(v) + "\n";
  return s;
}

// From the START request to BTF after one byte written to the accelerometer, with SCL held.
void write_to_btf(I2cBench& b, std::uint8_t byte) {
  b.init();
  b.run_for(kStart);
  b.set_cr1(i2c::CR1_ACK | i2c::CR1_START);
  ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_SB));
  b.wr(i2c::DR, 0xD4);
  ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_ADDR));
  b.rd(i2c::SR2);
  b.wr(i2c::DR, byte);
  ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_BTF));
}

TEST(I2c, RegistersComeOutOfResetAndSwrstWithTheirResetValues) {
  I2cBench b;
  const std::pair<std::uint32_t, std::uint32_t> expected[] = {
      {i2c::CR1, 0}, {i2c::CR2, 0}, {i2c::OAR1, 0}, {i2c::OAR2, 0},  {i2c::DR, 0},
      {i2c::SR1, 0}, {i2c::SR2, 0}, {i2c::CCR, 0},  {i2c::TRISE, 2}, {i2c::FLTR, 0},
  };
  for (auto [reg, value] : expected) EXPECT_EQ(b.rd(reg), value) << "offset " << reg;

  // Programmed and in the middle of a transfer, SWRST brings every register back.
  b.init();
  b.wr(i2c::FLTR, 0x13);
  b.run_for(kStart);
  b.set_cr1(i2c::CR1_START);
  ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_SB));
  b.wr(i2c::CR1, i2c::CR1_SWRST);
  b.wr(i2c::CR1, 0);
  for (auto [reg, value] : expected) EXPECT_EQ(b.rd(reg), value) << "offset " << reg << " after SWRST";
}

// The one-byte register read, step by step as the reference manual orders it, with the flags
// and the wire at each step. 10 us per bit at CCR 210 and PCLK1 42 MHz.
TEST(I2c, OneByteRegisterReadFollowsTheManualsSequenceWithExactTiming) {
  I2cBench b;
  b.init();
  b.run_for(kStart);
  const Time t0 = b.sched.now();

  b.set_cr1(i2c::CR1_ACK | i2c::CR1_START);
  EXPECT_EQ(b.rd(i2c::SR1), 0u) << "SB comes only once the start condition is complete";
  ASSERT_EQ(b.wait_for(i2c::SR1, i2c::SR1_SB), i2c::SR1_SB);
  EXPECT_EQ(b.sched.now(), t0 + us(5));
  EXPECT_EQ(b.rd(i2c::SR2), i2c::SR2_MSL | i2c::SR2_BUSY);
  EXPECT_FALSE(b.scl.level()) << "SCL held low until the address is written";

  b.wr(i2c::DR, 0xD4);  // after the SR1 read: clears SB, address goes out
  EXPECT_EQ(b.rd(i2c::SR1), 0u);
  ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_ADDR));
  EXPECT_EQ(b.sched.now(), t0 + us(5) + 9 * kBit);
  EXPECT_EQ(b.rd(i2c::SR1), i2c::SR1_ADDR | i2c::SR1_TXE);
  EXPECT_EQ(b.rd(i2c::SR2), i2c::SR2_MSL | i2c::SR2_BUSY | i2c::SR2_TRA);  // clears ADDR
  EXPECT_EQ(b.rd(i2c::SR1), i2c::SR1_TXE);

  b.wr(i2c::DR, 0x0F);
  EXPECT_EQ(b.rd(i2c::SR1), i2c::SR1_TXE) << "the register byte went straight to the shift register";
  b.set_cr1(i2c::CR1_START);  // repeated start after the byte on the wire
  ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_SB));
  EXPECT_EQ(b.sched.now(), t0 + us(200));
  EXPECT_EQ(b.rd(i2c::SR2), i2c::SR2_MSL | i2c::SR2_BUSY) << "TRA cleared by the repeated start";

  b.wr(i2c::DR, 0xD5);
  ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_ADDR));
  EXPECT_EQ(b.sched.now(), t0 + us(290));
  b.clear_cr1(i2c::CR1_ACK);  // the single byte gets a NACK
  EXPECT_EQ(b.rd(i2c::SR1), i2c::SR1_ADDR);
  EXPECT_EQ(b.rd(i2c::SR2), i2c::SR2_MSL | i2c::SR2_BUSY);  // clears ADDR: reception starts
  b.set_cr1(i2c::CR1_STOP);

  ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_RXNE));
  EXPECT_EQ(b.sched.now(), t0 + us(380));
  EXPECT_EQ(b.rd(i2c::DR), 0x22u);
  EXPECT_EQ(b.rd(i2c::SR1), 0u);
  EXPECT_EQ(b.rd(i2c::SR2), i2c::SR2_MSL | i2c::SR2_BUSY) << "stop condition still on the wire";
  b.run_for(us(10));
  EXPECT_EQ(b.rd(i2c::SR2), 0u);
  EXPECT_EQ(b.rd(i2c::CR1), i2c::CR1_PE) << "STOP cleared by hardware";
  EXPECT_TRUE(b.scl.level() && b.sda.level());

  const std::vector<I2cWireEvent> wire = {
      {Kind::Start, t0},
      {Kind::Byte, t0 + us(95), 0xD4, false, true},
      {Kind::Byte, t0 + us(185), 0x0F, false, true},
      {Kind::RepeatedStart, t0 + us(195)},
      {Kind::Byte, t0 + us(290), 0xD5, false, true},
      {Kind::Byte, t0 + us(380), 0x22, true, false},
      {Kind::Stop, t0 + us(390)},
  };
  EXPECT_EQ(b.bus.events(), wire) << wire_text(b.bus.events());
  EXPECT_TRUE(b.violations.empty()) << all_violations(b.violations);
}

TEST(I2c, RegisterWriteDoubleBuffersDrAndStopsAfterTheLastByte) {
  I2cBench b;
  b.init();
  b.run_for(kStart);
  const Time t0 = b.sched.now();
  b.set_cr1(i2c::CR1_START);
  ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_SB));
  b.wr(i2c::DR, 0xD4);
  ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_ADDR));
  b.rd(i2c::SR2);

  b.wr(i2c::DR, 0x10);
  b.wr(i2c::DR, 0x50);  // TxE was 1: waits in DR behind the register byte
  EXPECT_EQ(b.rd(i2c::SR1), 0u);
  ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_TXE));
  EXPECT_EQ(b.sched.now(), t0 + us(185)) << "DR empties when the register byte is acknowledged";
  ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_BTF));
  EXPECT_EQ(b.sched.now(), t0 + us(275));
  EXPECT_FALSE(b.scl.level()) << "BTF holds SCL low";
  b.set_cr1(i2c::CR1_STOP);
  b.run_for(us(10));
  EXPECT_EQ(b.rd(i2c::SR1), 0u) << "the stop clears TxE and BTF";
  EXPECT_EQ(b.rd(i2c::SR2), 0u);

  EXPECT_EQ(wire_text(b.bus.events()), "S d4+ 10+ 50+ P");
  EXPECT_EQ(b.bus.events().back().time, t0 + us(285));
  const std::vector<Accelerometer::RegisterWrite> writes = {{t0 + us(265), 0x10, 0x50}};
  EXPECT_EQ(b.accel.writes(), writes);
  EXPECT_TRUE(b.violations.empty()) << all_violations(b.violations);
}

TEST(I2c, AddrClearsOnlyWhenSr1IsReadAndThenSr2) {
  struct Case {
    const char* reads;
    std::vector<std::uint32_t> sequence;
    bool cleared;
  };
  const Case cases[] = {
      {"SR2 alone", {i2c::SR2, i2c::SR2}, false},
      {"SR1 alone", {i2c::SR1, i2c::SR1}, false},
      {"SR2 then SR1", {i2c::SR2, i2c::SR1}, false},
      {"SR1 then SR2", {i2c::SR1, i2c::SR2}, true},
  };
  for (const Case& c : cases) {
    I2cBench b;
    b.init();
    b.run_for(kStart);
    b.set_cr1(i2c::CR1_START);
    ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_SB));
    b.wr(i2c::DR, 0xD5);
    b.run_for(9 * kBit);  // to ADDR, without reading SR1 on the way
    for (std::uint32_t reg : c.sequence) b.rd(reg);
    b.run_for(ms(1));
    // Without STOP the master goes on after the NACKed byte and clocks one more, until DR
    // and the shift register are both full.
    EXPECT_EQ(wire_text(b.bus.events()), c.cleared ? "S d5+ r00- rff-" : "S d5+")
        << c.reads << ": the reception starts only once ADDR is cleared";
    EXPECT_EQ((b.rd(i2c::SR1) & i2c::SR1_ADDR) != 0, !c.cleared) << c.reads;
  }
}

TEST(I2c, FirmwareMistakesAreViolations) {
  // Up to the point where the master waits with SB set, without reading SR1.
  const auto to_sb = [](I2cBench& b) {
    b.init();
    b.run_for(kStart);
    b.set_cr1(i2c::CR1_START);
    b.run_for(us(10));
  };
  const auto to_addr = [to_sb](I2cBench& b, std::uint8_t address) {
    to_sb(b);
    b.rd(i2c::SR1);
    b.wr(i2c::DR, address);
    b.run_for(9 * kBit);
    b.rd(i2c::SR1);
    b.rd(i2c::SR2);
  };
  struct Case {
    std::function<void(I2cBench&)> mistake;
    const char* violation;
  };
  const Case cases[] = {
      {[&](I2cBench& b) { to_sb(b); b.rd(i2c::SR1); b.wr(i2c::DR, 0xD4); b.wr(i2c::DR, 0x0F); },
       "DR written with 0x0f while TxE=0"},
      {[&](I2cBench& b) { to_addr(b, 0xD5); b.wr(i2c::DR, 0x00); }, "receiver mode"},
      {[&](I2cBench& b) { to_sb(b); b.wr(i2c::DR, 0xD4); }, "SB=1 without the SR1 read first"},
      {[&](I2cBench& b) { to_addr(b, 0xD4); b.wr(i2c::DR, 0x0F); b.run_for(9 * kBit); b.wr(i2c::DR, 0x50); },
       "BTF=1 without the SR1 read first"},
      {[](I2cBench& b) { b.wr(i2c::CR1, i2c::CR1_START); }, "START set with PE=0"},
      {[](I2cBench& b) { b.init(); b.wr(i2c::CCR, 211); }, "CCR changed from 0x00d2 to 0x00d3 while PE=1"},
      {[](I2cBench& b) { b.init(); b.wr(i2c::TRISE, 44); }, "TRISE changed"},
      {[](I2cBench& b) { b.init(1, 210, 2); }, "FREQ=1 outside 2..50"},
      {[](I2cBench& b) { b.init(16, 80, 17); }, "FREQ=16 does not match PCLK1"},
      {[](I2cBench& b) { b.init(42, 3, 43); }, "CCR=3 below the minimum of 4"},
      {[](I2cBench& b) { b.init(42, 100, 43); }, "above the standard-mode limit"},
      {[](I2cBench& b) { b.init(42, 210, 42); }, "TRISE=42, expected 43"},
      {[&](I2cBench& b) { to_sb(b); b.wr(i2c::CR1, 0); }, "PE cleared during a transfer"},
      {[](I2cBench& b) { b.i2c.write(i2c::CR1, 1, 1); }, "byte write"},
  };
  for (const Case& c : cases) {
    I2cBench b;
    c.mistake(b);
    EXPECT_TRUE(has_violation(b.violations, c.violation))
        << "expected '" << c.violation << "', got:\n" << all_violations(b.violations);
  }
}

TEST(I2c, SbStaysSetWhenDrIsWrittenWithoutReadingSr1) {
  I2cBench b;
  b.init();
  b.run_for(kStart);
  b.set_cr1(i2c::CR1_START);
  b.run_for(us(10));
  b.wr(i2c::DR, 0xD4);
  b.run_for(ms(1));
  EXPECT_EQ(b.rd(i2c::SR1), i2c::SR1_SB);
  EXPECT_EQ(wire_text(b.bus.events()), "S") << "no address went out";
}

TEST(I2c, SclPeriodFollowsCcrInStandardAndFastMode) {
  struct Case {
    std::uint32_t ccr, trise;
    std::uint64_t low_cycles, high_cycles;  // PCLK1 cycles
  };
  const Case cases[] = {
      {210, 43, 210, 210},                               // standard: 5 us + 5 us, 100 kHz
      {i2c::CCR_FS | 35, 13, 70, 35},                   // fast: low 2xCCR, high CCR, 400 kHz
      {i2c::CCR_FS | i2c::CCR_DUTY | 5, 13, 80, 45},   // fast, DUTY: 16:9
  };
  for (const Case& c : cases) {
    I2cBench b;
    b.init(42, c.ccr, c.trise);
    b.run_for(kStart);
    const Time t0 = b.sched.now();
    const Time high = cycles_to_time(c.high_cycles, i2c_bench::kPclk1Hz);
    const Time period = cycles_to_time(c.low_cycles, i2c_bench::kPclk1Hz) + high;
    b.set_cr1(i2c::CR1_START);
    ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_SB));
    EXPECT_EQ(b.sched.now() - t0, high) << "CCR 0x" << std::hex << c.ccr;
    const Time w = b.sched.now();
    b.wr(i2c::DR, 0xD4);
    ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_ADDR));
    EXPECT_EQ(b.sched.now() - w, 9 * period) << "CCR 0x" << std::hex << c.ccr;
    EXPECT_TRUE(b.violations.empty()) << all_violations(b.violations);
  }
}

// The driver's one-byte read and write against each way the accelerometer can refuse a byte.
TEST(I2c, RefusedBytesGiveAfAndTheDriversStopEndsTheTransfer) {
  using Point = Accelerometer::NackPoint;
  struct Case {
    const char* name;
    std::function<void(Accelerometer&)> fault;
    bool write;
    Result result;
    const char* wire;
    Time last_event;  // the stop, from the START request
  };
  const Case cases[] = {
      {"no fault, read", [](Accelerometer&) {}, false, Result::Ok, "S d4+ 0f+ Sr d5+ r22- P", us(390)},
      {"absent", [](Accelerometer& a) { a.set_absent(true); }, false, Result::Nack, "S d4- P", us(105)},
      {"write address", [](Accelerometer& a) { a.nack(Point::WriteAddress); }, true, Result::Nack, "S d4- P",
       us(105)},
      {"register byte", [](Accelerometer& a) { a.nack(Point::RegisterByte, {0x0F, {}}); }, false, Result::Nack,
       "S d4+ 0f- P", us(195)},
      {"read address", [](Accelerometer& a) { a.nack(Point::ReadAddress); }, false, Result::Nack,
       "S d4+ 0f+ Sr d5- P", us(300)},
      {"data byte", [](Accelerometer& a) { a.nack(Point::DataByte, {0x0F, {}}); }, true, Result::Nack,
       "S d4+ 0f+ 50- P", us(285)},
  };
  for (const Case& c : cases) {
    I2cBench b;
    c.fault(b.accel);
    b.init();
    b.run_for(kStart);
    const Time t0 = b.sched.now();
    std::uint8_t value = 0xEE;
    const Result r = c.write ? b.write_reg(0x0F, 0x50) : b.read_reg(0x0F, value);
    b.run_for(us(20));
    EXPECT_EQ(r, c.result) << c.name;
    EXPECT_EQ(wire_text(b.bus.events()), c.wire) << c.name;
    EXPECT_EQ(b.bus.events().back().time - t0, c.last_event) << c.name;
    EXPECT_EQ(b.rd(i2c::SR1), 0u) << c.name << ": AF cleared by the driver";
    EXPECT_EQ(b.rd(i2c::SR2), 0u) << c.name << ": bus free again";
    if (!c.write) {
      EXPECT_EQ(value, c.result == Result::Ok ? 0x22 : 0xEE) << c.name << ": destination written only on success";
    }
    EXPECT_TRUE(b.violations.empty()) << c.name << "\n" << all_violations(b.violations);
  }
}

TEST(I2c, UnroutedPinsKeepTheTransferOffTheBus) {
  I2cBench b;
  b.pins.route(true, false);
  b.init();
  b.run_for(kStart);
  std::uint8_t value = 0;
  EXPECT_EQ(b.read_reg(0x0F, value), Result::Nack) << "nobody acknowledges an address that is never on the wire";
  b.run_for(us(20));
  EXPECT_TRUE(has_violation(b.violations, "not routed")) << all_violations(b.violations);
  EXPECT_EQ(wire_text(b.bus.events()), "");
  EXPECT_EQ(b.accel.transactions(), 0u);
  // The stop never shows on the wire, so the master never sees it done.
  EXPECT_EQ(b.rd(i2c::SR2), i2c::SR2_MSL | i2c::SR2_BUSY);
  EXPECT_EQ(b.rd(i2c::CR1) & i2c::CR1_STOP, i2c::CR1_STOP);
}

TEST(I2c, TargetStretchingTheClockDelaysTheByteByTheStretch) {
  I2cBench b;
  b.accel.stretch_reads(us(500));
  b.init();
  b.run_for(kStart);
  const Time t0 = b.sched.now();
  std::uint8_t value = 0;
  ASSERT_EQ(b.read_reg(0x0F, value), Result::Ok);
  EXPECT_EQ(value, 0x22);
  // The target holds SCL from the end of the read address (t0+290 us); the master's first
  // release comes 5 us later, so every later edge moves by 495 us.
  EXPECT_EQ(b.sched.now(), t0 + us(380) + us(495));
  b.run_for(us(20));
  EXPECT_EQ(wire_text(b.bus.events()), "S d4+ 0f+ Sr d5+ r22- P");
}

TEST(I2c, SclHeldLowStallsTheTransferForEver) {
  struct Case {
    const char* name;
    std::function<void(Accelerometer&)> fault;
    const char* wire;
  };
  const Case cases[] = {
      {"held from inside the address byte", [](Accelerometer& a) { a.hold_scl_low_from(kStart + us(50)); }, "S"},
      {"stretched without end", [](Accelerometer& a) { a.stretch_reads(kNever); }, "S d4+ 0f+ Sr d5+"},
  };
  for (const Case& c : cases) {
    I2cBench b;
    c.fault(b.accel);
    b.init();
    b.run_for(kStart);
    std::uint8_t value = 0xEE;
    EXPECT_EQ(b.read_reg(0x0F, value), Result::Timeout) << c.name;
    b.run_for(seconds(5));
    EXPECT_EQ(wire_text(b.bus.events()), c.wire) << c.name;
    EXPECT_EQ(value, 0xEE) << c.name;
    EXPECT_FALSE(b.scl.level()) << c.name;
    EXPECT_EQ(b.rd(i2c::SR2) & i2c::SR2_BUSY, i2c::SR2_BUSY) << c.name;
    EXPECT_EQ(b.rd(i2c::SR1) & (i2c::SR1_RXNE | i2c::SR1_ADDR | i2c::SR1_BTF), 0u) << c.name;
    // A new transaction finds the bus busy.
    EXPECT_EQ(b.read_reg(0x0F, value), Result::Busy) << c.name;
  }
}

TEST(I2c, SdaHeldLowKeepsBusySetAndTheStartWaiting) {
  I2cBench b;
  BusJammer jammer(b.sched, b.sda);
  b.init();
  jammer.hold_low(us(50));
  b.run_for(kStart);
  EXPECT_EQ(b.rd(i2c::SR2), i2c::SR2_BUSY);
  std::uint8_t value = 0;
  EXPECT_EQ(b.read_reg(0x0F, value), Result::Busy);

  b.set_cr1(i2c::CR1_START);  // starting anyway: the start waits for a stop that never comes
  b.run_for(seconds(1));
  EXPECT_EQ(b.rd(i2c::SR1), 0u);
  EXPECT_EQ(b.rd(i2c::CR1) & i2c::CR1_START, i2c::CR1_START);
  b.wr(i2c::CR1, i2c::CR1_SWRST);
  b.wr(i2c::CR1, 0);
  EXPECT_EQ(b.rd(i2c::SR2), i2c::SR2_BUSY) << "a line still held low is busy after a reset too";
  EXPECT_EQ(wire_text(b.bus.events()), "S") << "the jammer's pull, seen as a start";
}

// The analog filter erratum: once locked, BUSY stays set with both lines high, through SWRST
// and the RCC reset, and a start never leaves the block.
TEST(I2c, LockedBusyFlagSurvivesSwrstAndKeepsTheStartOffTheWire) {
  I2cBench b;
  b.init();
  b.i2c.lock_busy_from(b.sched.now() + us(20));
  EXPECT_EQ(b.rd(i2c::SR2), 0u) << "not before the glitch";
  b.run_for(us(50));
  EXPECT_TRUE(b.scl.level() && b.sda.level());
  EXPECT_EQ(b.rd(i2c::SR2), i2c::SR2_BUSY);
  b.wr(i2c::CR1, i2c::CR1_SWRST);
  b.wr(i2c::CR1, 0);
  EXPECT_EQ(b.rd(i2c::SR2), i2c::SR2_BUSY) << "after SWRST";
  b.i2c.reset();
  b.init();
  EXPECT_EQ(b.rd(i2c::SR2), i2c::SR2_BUSY) << "after the RCC reset";
  std::uint8_t value = 0;
  EXPECT_EQ(b.read_reg(0x0F, value), Result::Busy);
  b.set_cr1(i2c::CR1_START);
  b.run_for(ms(1));
  EXPECT_EQ(b.rd(i2c::SR1), 0u) << "no SB";
  EXPECT_EQ(wire_text(b.bus.events()), "");
}

TEST(I2c, StartWaitsForTheBusAndGoesOutOneLowPeriodAfterTheStop) {
  I2cBench b;
  BusJammer jammer(b.sched, b.sda);
  b.init();
  jammer.hold_low(us(50), us(300));
  b.run_for(kStart);
  b.set_cr1(i2c::CR1_START);
  ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_SB));
  EXPECT_EQ(b.sched.now(), us(300) + us(5) + us(5));
  EXPECT_EQ(wire_text(b.bus.events()), "S P S");
}

// STOPF is a slave-mode flag: a stop made by a bystander while the master receives is a
// misplaced condition, BERR, and the reception goes on.
TEST(I2c, BystanderStopDuringAReadGivesBerrNotStopf) {
  I2cBench b;
  BusJammer jammer(b.sched, b.sda);
  b.accel.set_identity(0xFF);  // the target leaves SDA high in every data bit
  b.init();
  b.run_for(kStart);
  const Time t0 = b.sched.now();
  // The read byte starts at t0+290 us; bit 2 has SCL high from t0+315 to t0+320.
  jammer.hold_low(t0 + us(316), t0 + us(318));
  std::uint8_t value = 0;
  EXPECT_EQ(b.read_reg(0x0F, value), Result::Ok);
  EXPECT_EQ(b.rd(i2c::SR1) & (i2c::SR1_BERR | i2c::SR1_STOPF), i2c::SR1_BERR);
  EXPECT_EQ(value, 0xFF);
}

// The manual's two-byte reception: POS and ACK set before ADDR is cleared, ACK cleared after;
// the first byte is acknowledged, the second is not, and both wait in DR and the shift register
// with BTF set.
TEST(I2c, TwoByteReadWithPosAcknowledgesTheFirstByteOnly) {
  I2cBench b;
  b.accel.set_constant({0x1234, 0, 0});
  write_to_btf(b, 0x28);
  b.set_cr1(i2c::CR1_START);
  ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_SB));
  b.wr(i2c::DR, 0xD5);
  b.set_cr1(i2c::CR1_POS);
  ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_ADDR));
  b.rd(i2c::SR2);
  b.clear_cr1(i2c::CR1_ACK);
  ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_BTF));
  EXPECT_EQ(b.rd(i2c::SR1), i2c::SR1_RXNE | i2c::SR1_BTF);
  EXPECT_FALSE(b.scl.level()) << "SCL held low while DR and the shift register are full";
  b.set_cr1(i2c::CR1_STOP);
  EXPECT_EQ(b.rd(i2c::DR), 0x34u);
  EXPECT_EQ(b.rd(i2c::DR), 0x12u);
  b.run_for(us(20));
  EXPECT_EQ(wire_text(b.bus.events()), "S d4+ 28+ Sr d5+ r34+ r12- P");
  EXPECT_EQ(b.rd(i2c::SR2), 0u);
  EXPECT_TRUE(b.violations.empty()) << all_violations(b.violations);
}

// The manual's ending for three bytes or more: wait for BTF with two bytes held, clear ACK,
// read one (reception resumes and the last byte gets the NACK), wait for BTF, STOP, read two.
TEST(I2c, ThreeByteReadResumesWhenDrIsReadAndNacksTheLastByte) {
  I2cBench b;
  b.accel.set_constant({0x1234, static_cast<std::int16_t>(0xBEAB), 0});
  write_to_btf(b, 0x28);
  b.set_cr1(i2c::CR1_START);
  ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_SB));
  b.wr(i2c::DR, 0xD5);
  ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_ADDR));
  b.rd(i2c::SR2);
  ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_BTF));
  b.clear_cr1(i2c::CR1_ACK);
  EXPECT_EQ(b.rd(i2c::DR), 0x34u);
  ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_BTF));
  b.set_cr1(i2c::CR1_STOP);
  EXPECT_EQ(b.rd(i2c::DR), 0x12u);
  ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_RXNE));
  EXPECT_EQ(b.rd(i2c::DR), 0xABu);
  b.run_for(us(20));
  EXPECT_EQ(wire_text(b.bus.events()), "S d4+ 28+ Sr d5+ r34+ r12+ rab- P");
  EXPECT_EQ(b.rd(i2c::SR1), 0u);
  EXPECT_EQ(b.rd(i2c::SR2), 0u);
  EXPECT_TRUE(b.violations.empty()) << all_violations(b.violations);
}

// The one-byte reception with STOP set only once RxNE shows the byte: the NACK has already
// gone out, so the master clocks a second byte nobody sends before the stop.
TEST(I2c, StopSetAfterTheOnlyByteGivesAPhantomByteOnTheWire) {
  I2cBench b;
  write_to_btf(b, 0x0F);
  b.set_cr1(i2c::CR1_START);
  ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_SB));
  b.wr(i2c::DR, 0xD5);
  ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_ADDR));
  b.clear_cr1(i2c::CR1_ACK);
  b.rd(i2c::SR1);
  b.rd(i2c::SR2);
  ASSERT_TRUE(b.wait_for(i2c::SR1, i2c::SR1_RXNE));
  const Time late = b.sched.now();
  b.set_cr1(i2c::CR1_STOP);
  EXPECT_EQ(b.rd(i2c::DR), 0x22u);
  b.run_for(ms(1));
  EXPECT_EQ(wire_text(b.bus.events()), "S d4+ 0f+ Sr d5+ r22- rff- P");
  EXPECT_EQ(b.bus.events()[6].time, late + 9 * kBit) << "the phantom byte is a full nine clocks";
  EXPECT_TRUE(has_violation(b.violations, "STOP was set too late")) << all_violations(b.violations);
  EXPECT_EQ(b.rd(i2c::SR2), 0u);
}

// The stop is done when the wire shows it: with SDA held low by another party, STOP and MSL
// stay set, and they clear at the moment the party lets go (that release is the stop).
TEST(I2c, StopAndMslClearOnlyWhenTheStopConditionIsOnTheWire) {
  I2cBench b;
  BusJammer jammer(b.sched, b.sda);
  write_to_btf(b, 0x10);
  const Time release = b.sched.now() + us(200);
  jammer.hold_low(b.sched.now(), release);
  b.set_cr1(i2c::CR1_STOP);
  b.run_for(us(100));
  EXPECT_EQ(b.rd(i2c::CR1) & i2c::CR1_STOP, i2c::CR1_STOP);
  EXPECT_EQ(b.rd(i2c::SR2) & (i2c::SR2_MSL | i2c::SR2_BUSY), i2c::SR2_MSL | i2c::SR2_BUSY);
  EXPECT_TRUE(b.scl.level()) << "the master has played its stop: SCL released";
  b.run_for(us(150));
  EXPECT_EQ(b.rd(i2c::CR1) & i2c::CR1_STOP, 0u);
  EXPECT_EQ(b.rd(i2c::SR2), 0u);
  EXPECT_EQ(wire_text(b.bus.events()), "S d4+ 10+ P");
  EXPECT_EQ(b.bus.events().back().time, release);
  EXPECT_TRUE(b.violations.empty()) << all_violations(b.violations);
}

// Requests that meet a plan of edges already running: one plan at a time, in the order the
// silicon gives, and the firmware's part of it a violation.
TEST(I2c, OverlappingRequestsKeepOnePlanOfEdges) {
  const auto to_btf = [](I2cBench& b) { write_to_btf(b, 0x10); };
  struct Case {
    const char* name;
    std::function<void(I2cBench&)> requests;
    const char* wire;
    const char* violation;  // null: none
  };
  const Case cases[] = {
      {"STOP instead of the address, then the address written",
       [](I2cBench& b) {
         b.init();
         b.run_for(kStart);
         b.set_cr1(i2c::CR1_START);
         b.wait_for(i2c::SR1, i2c::SR1_SB);
         b.set_cr1(i2c::CR1_STOP);
         b.rd(i2c::SR1);
         b.wr(i2c::DR, 0xD4);
       },
       "S P", "DR written with 0xd4 while a stop is pending"},
      {"data written during the stop",
       [&](I2cBench& b) { to_btf(b); b.set_cr1(i2c::CR1_STOP); b.run_for(us(2)); b.rd(i2c::SR1); b.wr(i2c::DR, 0x55); },
       "S d4+ 10+ P", "DR written with 0x55 while a stop is pending"},
      {"a second STOP during the stop",
       [&](I2cBench& b) { to_btf(b); b.set_cr1(i2c::CR1_STOP); b.run_for(us(2)); b.set_cr1(i2c::CR1_STOP); },
       "S d4+ 10+ P", "CR1 written with 0x0601 while STOP is pending"},
      {"START and STOP in one write", [&](I2cBench& b) { to_btf(b); b.set_cr1(i2c::CR1_START | i2c::CR1_STOP); },
       "S d4+ 10+ Sr P", nullptr},
      {"ACK set while the repeated start waits for the byte",
       [&](I2cBench& b) {
         to_btf(b);
         b.wr(i2c::DR, 0x20);
         b.set_cr1(i2c::CR1_START);
         b.set_cr1(i2c::CR1_ACK);
         b.wait_for(i2c::SR1, i2c::SR1_SB);
         b.set_cr1(i2c::CR1_STOP);
       },
       "S d4+ 10+ 20+ Sr P", "CR1 written with 0x0501 while START is pending"},
  };
  for (const Case& c : cases) {
    I2cBench b;
    c.requests(b);
    b.run_for(ms(1));
    EXPECT_EQ(wire_text(b.bus.events()), c.wire) << c.name;
    EXPECT_EQ(b.rd(i2c::SR2), 0u) << c.name << ": the stop ended master mode";
    EXPECT_EQ(b.rd(i2c::SR1) & ~i2c::SR1_TXE, 0u) << c.name;
    if (c.violation) {
      EXPECT_TRUE(has_violation(b.violations, c.violation)) << c.name << "\n" << all_violations(b.violations);
      EXPECT_EQ(b.violations.all().size(), 1u) << c.name << "\n" << all_violations(b.violations);
    } else {
      EXPECT_TRUE(b.violations.empty()) << c.name << "\n" << all_violations(b.violations);
    }
  }
}

// The waveform as a viewer would show it: each change of SCL and SDA in nanoseconds.
struct Change {
  std::int64_t ns;
  char line;  // 'C' SCL, 'D' SDA
  bool level;
};

std::vector<Change> record_waveform(I2cBench& b, const std::function<void()>& transfers) {
  const std::string path = scratch::path("i2c_waveform.vcd");
  {
    VcdWriter vcd(path);
    vcd.add(b.scl, "SCL");
    vcd.add(b.sda, "SDA");
    transfers();
    vcd.close(b.sched.now());
  }
  std::ifstream in(path);
  std::map<std::string, char> ids;
  std::vector<Change> changes;
  std::int64_t t = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "$var") {
      std::string type, width, id, name;
      words >> type >> width >> id >> name;
      ids[id] = name == "SCL" ? 'C' : 'D';
    } else if (first.size() > 1 && first[0] == '#') {
      t = std::stoll(first.substr(1));
    } else if (t > 0 && first.size() > 1 && (first[0] == '0' || first[0] == '1') && ids.count(first.substr(1))) {
      changes.push_back({t, ids[first.substr(1)], first[0] == '1'});
    }
  }
  return changes;
}

// Every SDA change while SCL is low, by the master or the target, comes at least the data
// hold time after SCL fell, so no decoder can take it for a start or a stop.
TEST(I2c, SdaChangesHoldForThreeHundredNanosecondsAfterSclFalls) {
  I2cBench b;
  b.init();
  b.run_for(kStart);
  const std::vector<Change> wave = record_waveform(b, [&] {
    std::uint8_t value = 0;
    ASSERT_EQ(b.read_reg(0x0F, value), Result::Ok);
    ASSERT_EQ(b.write_reg(0x10, 0x50), Result::Ok);
    b.run_for(us(50));
  });
  std::int64_t last_fall = -1;
  bool scl_high = true;
  unsigned data_changes = 0;
  for (const Change& c : wave) {
    if (c.line == 'C') {
      scl_high = c.level;
      if (!c.level) last_fall = c.ns;
    } else if (!scl_high && last_fall >= 0) {
      ++data_changes;
      EXPECT_GE(c.ns - last_fall, 300) << "SDA to " << c.level << " at " << c.ns << " ns";
    }
  }
  EXPECT_GT(data_changes, 40u) << "the read and the write change SDA in most of their clocks";
  EXPECT_EQ(wire_text(b.bus.events()), "S d4+ 0f+ Sr d5+ r22- P S d4+ 10+ 50+ P");
}

// With the board's 4.7 kOhm and 100 pF, SCL reads high 566 ns after each release. TRISE 43
// allows 1024 ns for that, so the high period still counts from the release and the bus runs
// at its 100 kHz; TRISE 2 allows 48 ns, so every high period counts from when SCL reads high.
TEST(I2c, TriseAndTheRiseTimeSetTheRealSclPeriod) {
  struct Case {
    std::uint32_t trise;
    std::int64_t period_ns, high_ns;  // as the waveform shows them
  };
  const Case cases[] = {{43, 10'000, 4'434}, {2, 10'566, 5'000}};
  for (const Case& c : cases) {
    I2cBench b;
    b.scl.set_pull_up_rc(b.sched, 4700, 100);
    b.sda.set_pull_up_rc(b.sched, 4700, 100);
    b.init(42, 210, c.trise);
    b.run_for(kStart);
    const std::vector<Change> wave = record_waveform(b, [&] {
      std::uint8_t value = 0;
      ASSERT_EQ(b.read_reg(0x0F, value), Result::Ok);
      b.run_for(us(50));
    });
    std::vector<std::int64_t> falls, highs;
    std::int64_t rise = -1;
    for (const Change& c2 : wave) {
      if (c2.line != 'C') continue;
      if (c2.level) {
        rise = c2.ns;
      } else {
        if (rise >= 0) highs.push_back(c2.ns - rise);
        falls.push_back(c2.ns);
      }
    }
    unsigned clocks = 0;
    for (std::size_t i = 1; i < falls.size(); ++i) {
      const std::int64_t period = falls[i] - falls[i - 1];
      if (period > 12'000) continue;  // a repeated start, or SCL held between bytes
      ++clocks;
      EXPECT_NEAR(period, c.period_ns, 1) << "TRISE " << c.trise << ", clock ending at " << falls[i] << " ns";
    }
    EXPECT_GT(clocks, 30u) << "TRISE " << c.trise;
    for (std::int64_t h : highs) {
      if (h < 7'000) {  // data clocks only
        EXPECT_NEAR(h, c.high_ns, 1) << "TRISE " << c.trise;
      }
    }
    EXPECT_EQ(wire_text(b.bus.events()), "S d4+ 0f+ Sr d5+ r22- P") << "TRISE " << c.trise;
  }
}

// A party pulling SCL low while the line still rises from the master's release (here in the
// acknowledge clock of the first byte, for longer than the high period) holds the clock as a
// stretch does: the byte's last edge waits until SCL reads high, and every later edge moves.
TEST(I2c, SclPulledLowDuringItsRiseHoldsTheClockLikeAStretch) {
  constexpr Time kPullAfter = ns(100), kHold = us(20);
  Time rise = 0;
  auto read_end = [&](bool pull) {
    I2cBench b;
    b.scl.set_pull_up_rc(b.sched, 4700, 100);
    b.sda.set_pull_up_rc(b.sched, 4700, 100);
    rise = b.scl.threshold_delay();
    const int other = b.scl.add_driver("a target");
    Event press{[&b, other](Time) { b.scl.drive(other, Drive::Low, b.sched.now()); }};
    Event let_go{[&b, other](Time) { b.scl.drive(other, Drive::Release, b.sched.now()); }};
    unsigned releases = 0;
    b.i2c.scl_out().on_change([&](Time t) {
      if (pull && b.i2c.scl_out().level() && ++releases == 9) {
        b.sched.at(press, t + kPullAfter);
        b.sched.at(let_go, t + kPullAfter + kHold);
      }
    });
    b.init();
    b.run_for(kStart);
    std::uint8_t value = 0;
    EXPECT_EQ(b.read_reg(0x0F, value), Result::Ok);
    EXPECT_EQ(value, 0x22);
    const Time end = b.sched.now();
    b.run_for(us(20));
    EXPECT_EQ(wire_text(b.bus.events()), "S d4+ 0f+ Sr d5+ r22- P") << (pull ? "pulled" : "free");
    return end;
  };
  const Time free_end = read_end(false);
  EXPECT_EQ(read_end(true), free_end + kPullAfter + kHold + rise);
}

TEST(I2c, EnabledInterruptsRaiseTheEventAndErrorLines) {
  I2cBench b;
  b.accel.set_absent(true);
  b.init();
  b.wr(i2c::CR2, 42 | i2c::CR2_ITEVTEN | i2c::CR2_ITERREN);
  b.run_for(kStart);
  b.set_cr1(i2c::CR1_START);
  b.run_for(us(10));
  EXPECT_EQ(b.irq.raised, std::vector<unsigned>{chip_instances().i2c1.irq(I2c::kEventOutput)}) << "SB";
  b.rd(i2c::SR1);
  b.wr(i2c::DR, 0xD4);
  b.run_for(9 * kBit);
  ASSERT_FALSE(b.irq.raised.empty());
  EXPECT_EQ(b.irq.raised.back(), chip_instances().i2c1.irq(I2c::kErrorOutput)) << "AF";
}

}  // namespace
}  // namespace vsim
