// Streaming with the expected identity: the bus traffic of each pass, the greeting, the
// sample lines composed from the raw output registers, a failed read, the LED and the pace.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "firmware_board.hpp"

namespace board_test {
namespace {

using Raw = std::array<std::uint8_t, 6>;

constexpr char kGreeting[] = "Hello World !!!\r\n";
constexpr std::uint8_t kFirstOutput = 0x28;

// At 42 MHz / BRR 0x016C a character (start, 8 data, stop) takes 3640 PCLK1 cycles.
constexpr Time kCharTime = vsim::cycles_to_time(10 * 364, 42'000'000);

class Streaming : public FirmwareBoard {
 protected:
  void set_outputs(const Raw& raw) {
    for (std::uint8_t i = 0; i < raw.size(); ++i)
      board().accelerometer().set_raw(static_cast<std::uint8_t>(kFirstOutput + i), raw[i]);
  }
  static std::vector<std::string> pass_shapes(const Raw& raw) {
    std::vector<std::string> out;
    for (std::uint8_t i = 0; i < raw.size(); ++i) out.push_back(read_shape(static_cast<std::uint8_t>(kFirstOutput + i), raw[i]));
    return out;
  }
};

TEST_F(Streaming, BusCarriesIdentityConfigurationThenSixReadsPerPass) {
  const Raw raw = {0x10, 0x00, 0xFD, 0xFF, 0xFF, 0x03};
  boot(constant_samples_scenario(raw));
  ASSERT_TRUE(run_to_lines(4, ms(200)));  // greeting and three sample lines

  std::vector<std::string> expected = {read_shape(0x0F, 0x22), write_shape(0x10, 0x50)};
  for (int pass = 0; pass < 3; ++pass)
    for (const std::string& s : pass_shapes(raw)) expected.push_back(s);
  std::vector<std::string> shapes;
  for (const BusTransaction& t : transactions()) shapes.push_back(t.shape);
  shapes.resize(std::min(shapes.size(), expected.size()));
  EXPECT_EQ(shapes, expected);

  ASSERT_EQ(board().accelerometer().writes().size(), 1u);
  EXPECT_EQ(board().accelerometer().writes()[0].reg, 0x10);
  EXPECT_EQ(board().accelerometer().writes()[0].value, 0x50);
}

TEST_F(Streaming, GreetsOnceAfterTheConfigurationAndBeforeTheFirstSample) {
  ASSERT_TRUE(run_to_lines(6, ms(200)));
  const std::vector<std::string> all = lines();
  EXPECT_EQ(all[0], kGreeting);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_NE(all[i], kGreeting) << "line " << i;

  const auto& terminal = board().terminal().lines();
  const std::vector<BusTransaction> bus = transactions();
  ASSERT_GE(bus.size(), 3u);
  EXPECT_GT(terminal[0].time, bus[1].end) << "greeting before the configuration write ended";
  EXPECT_LT(terminal[0].time, bus[2].start) << "first sample read before the greeting was sent";
  EXPECT_EQ(board().terminal().bytes().front().value, 'H') << "bytes before the greeting";
  // The line runs 0.16 % fast; a receiver at exactly 115200 baud must still decode it.
  EXPECT_TRUE(board().terminal().framing_errors().empty());
}

struct LineCase {
  const char* what;
  Raw raw;  // X low, X high, Y low, Y high, Z low, Z high
  const char* line;
  std::size_t length;
};

TEST_F(Streaming, SampleLineIsComposedFromTheRawBytes) {
  const LineCase cases[] = {
      {"all zero", {0, 0, 0, 0, 0, 0}, " 0 ,  0 ,  0 , \r\n", 17},
      {"16, -3, 1023", {0x10, 0x00, 0xFD, 0xFF, 0xFF, 0x03}, " 16 ,  -3 ,  1023 , \r\n", 22},
      {"sign bit and extremes", {0x00, 0x80, 0xFF, 0x7F, 0xFF, 0xFF}, " -32768 ,  32767 ,  -1 , \r\n", 27},
      {"low byte first", {0x34, 0x12, 0x00, 0x01, 0x01, 0x00}, " 4660 ,  256 ,  1 , \r\n", 22},
      {"min, 0, max", {0x00, 0x80, 0x00, 0x00, 0xFF, 0x7F}, " -32768 ,  0 ,  32767 , \r\n", 26},
      {"longest", {0x00, 0x80, 0x00, 0x80, 0x00, 0x80}, " -32768 ,  -32768 ,  -32768 , \r\n", 32},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.what);
    boot(constant_samples_scenario(c.raw));
    ASSERT_TRUE(run_to_lines(2, ms(100)));
    const std::string line = lines()[1];
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(line.size(), c.length);
    EXPECT_EQ(sym<std::int16_t>("acc_x"), static_cast<std::int16_t>(c.raw[0] | c.raw[1] << 8));
    EXPECT_TRUE(no_violations());
  }
}

TEST_F(Streaming, FailedReadKeepsThePreviousByteAndTheOthersAreFresh) {
  // Transactions: 1 identity, 2 configuration, 3-8 the first pass, 9-14 the second, in which
  // 10 is the read of the X high byte.
  const Raw first = {0x34, 0x12, 0x01, 0x00, 0x02, 0x00};
  const Raw second = {0x78, 0x56, 0x03, 0x00, 0x04, 0x00};
  boot(with_faults(constant_samples_scenario(first), {"nack-register=0x29@10"}));
  ASSERT_TRUE(run_to_lines(2, ms(100)));
  EXPECT_EQ(lines()[1], " 4660 ,  1 ,  2 , \r\n");
  set_outputs(second);

  ASSERT_TRUE(run_to_lines(2, ms(100)));
  EXPECT_EQ(lines()[2], " 4728 ,  3 ,  4 , \r\n") << "0x12 kept as X high byte, 0x78 fresh";
  EXPECT_EQ(lines()[3], " 22136 ,  3 ,  4 , \r\n") << "the next pass reads X whole again";

  const std::vector<BusTransaction> bus = transactions();
  ASSERT_GE(bus.size(), 11u);
  EXPECT_EQ(bus[9].shape, "S d4+ 29- P");
  EXPECT_EQ(bus[10].shape, read_shape(0x2A, 0x03)) << "the pass goes on after the failure";
}

TEST_F(Streaming, LedTogglesOncePerPass) {
  ASSERT_TRUE(run_to_lines(1, ms(100)));  // the greeting; no pass yet
  EXPECT_FALSE(board().led().on());
  EXPECT_EQ(board().led().toggle_count(), 0u);
  for (std::size_t pass = 1; pass <= 4; ++pass) {
    ASSERT_TRUE(run_to_lines(1, ms(100)));
    EXPECT_EQ(board().led().on(), pass % 2 == 1) << "after pass " << pass;
    EXPECT_EQ(board().led().toggle_count(), pass);
  }
  // Each toggle falls between the start of the pass's last read and its line. (The read
  // returns with its byte while the stop condition is still being generated, so the toggle
  // may come before the stop shows on the wire.)
  const auto& edges = board().led().edges();
  const auto& terminal = board().terminal().lines();
  const std::vector<BusTransaction> bus = transactions();
  for (std::size_t pass = 1; pass <= 4; ++pass) {
    const BusTransaction& last_read = bus[1 + 6 * pass];
    EXPECT_GT(edges[pass - 1].time, last_read.start) << "pass " << pass;
    EXPECT_LT(edges[pass - 1].time, terminal[pass].time) << "pass " << pass;
  }
}

TEST_F(Streaming, PassLastsAtLeastItsBusAndLineTimeAndLittleMore) {
  constexpr Time kSclPeriod = us(10);
  ASSERT_TRUE(run_to_lines(5, ms(200)));
  const auto& terminal = board().terminal().lines();
  const std::vector<BusTransaction> bus = transactions();

  for (std::size_t pass = 2; pass <= 4; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    const Time begin = terminal[pass - 1].time, end = terminal[pass].time;
    Time bus_time = 0;
    for (std::size_t i = 0; i < 6; ++i) {
      const BusTransaction& t = bus[2 + 6 * (pass - 1) + i];
      EXPECT_GT(t.start, begin);
      EXPECT_LT(t.end, end);
      // Four bytes of nine clocks each at 100 kHz.
      EXPECT_GE(t.end - t.start, 36 * kSclPeriod) << t.shape;
      bus_time += t.end - t.start;
    }
    const Time line_time = terminal[pass].text.size() * kCharTime;
    const Time period = end - begin;
    EXPECT_GT(period, bus_time + line_time);
    // The busy wait and the polling cost a fraction of a millisecond at 84 MHz.
    EXPECT_LT(period, bus_time + line_time + ms(1)) << "period " << vsim::format_time(period);
  }

  // Bytes within a transaction follow each other no faster than nine SCL periods.
  const auto& events = board().i2c_bus().events();
  for (std::size_t i = 1; i < events.size(); ++i) {
    if (events[i].kind != vsim::I2cWireEvent::Kind::Byte || events[i - 1].kind != vsim::I2cWireEvent::Kind::Byte)
      continue;
    EXPECT_GE(events[i].time - events[i - 1].time, 9 * kSclPeriod - us(1)) << "event " << i;
  }
}

}  // namespace
}  // namespace board_test
