// The harness's own mechanics on the real image: conditions, symbols, calls, warm reset and
// the trace. What the firmware does is the board suites' business; these tests check that the
// harness reports it faithfully.
#include "board/harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "board/trace.hpp"

namespace vsim {
namespace {

const std::string kImage = std::string(VORNAK_FIRMWARE_DIR) + "/vornak.elf";

// X = 0x1234, Y = -1, Z = 256.
Scenario constant_samples() {
  Scenario s;
  s.samples = SampleSource{SampleSource::Kind::Constant, {0x34, 0x12, 0xFF, 0xFF, 0x00, 0x01}, {}};
  return s;
}

class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kImage)) GTEST_SKIP() << kImage << " not built";
    h = std::make_unique<Harness>(kImage, constant_samples());
  }
  std::unique_ptr<Harness> h;
};

TEST_F(HarnessTest, ConsoleConditionsCountFromWhenTheyAreMade) {
  const Condition greeting = h->console_line("Hello World");
  const RunOutcome first = h->run_until(greeting, ms(500));
  ASSERT_TRUE(first.met) << first.describe(h->image());
  EXPECT_EQ(h->board().terminal().lines().back().text, "Hello World !!!\r\n");
  // Seen at the first check after the "\n" arrived: the next device access or waking event.
  const Time arrived = h->board().terminal().lines().back().time;
  EXPECT_GE(first.stop.time, arrived);
  EXPECT_LT(first.stop.time, arrived + ms(1));

  // The greeting comes once: a fresh condition for it is not met by the old line.
  const RunOutcome again = h->run_until(h->console_line("Hello World"), ms(50));
  EXPECT_FALSE(again.met);
  EXPECT_EQ(again.stop.reason, StopReason::TimeReached);
  // The budget ends with the block of instructions that crosses it.
  EXPECT_GE(again.stop.time, first.stop.time + ms(50));
  EXPECT_LT(again.stop.time, first.stop.time + ms(50) + us(1));

  const std::size_t before = h->board().terminal().lines().size();
  ASSERT_TRUE(h->run_until(h->console_lines(3), ms(100)).met);
  const auto& lines = h->board().terminal().lines();
  ASSERT_EQ(lines.size(), before + 3);
  EXPECT_EQ(lines.back().text, " 4660 ,  -1 ,  256 , \r\n");
  EXPECT_EQ(h->read_symbol<std::int16_t>("acc_x"), 0x1234);
  EXPECT_EQ(h->read_symbol<std::int16_t>("acc_y"), -1);
}

TEST_F(HarnessTest, ReachedStopsBeforeTheFunctionRunsAndAgainOnItsNextCall) {
  const RunOutcome first = h->run_until(h->reached("monitor_acc"), ms(500));
  ASSERT_TRUE(first.met) << first.describe(h->image());
  EXPECT_EQ(first.stop.pc, h->address_of("monitor_acc"));
  EXPECT_EQ(h->reg(Reg::PC), h->address_of("monitor_acc"));
  EXPECT_EQ(h->read_u8(h->address_of("s00")), 0);  // not read yet

  const RunOutcome second = h->run_until(h->reached("monitor_acc"), ms(50));
  ASSERT_TRUE(second.met) << second.describe(h->image());
  EXPECT_GT(second.stop.time, first.stop.time);
  EXPECT_EQ(h->read_u8(h->address_of("s00")), 0x34);  // one pass ran in between
}

TEST_F(HarnessTest, CallsAFunctionOfTheImageAndReportsOneThatDoesNotReturn) {
  ASSERT_TRUE(h->run_until(h->reached("monitor_acc"), ms(500)).met);
  const std::uint32_t dest = h->address_of("s21");
  h->write_u8(dest, 0xEE);
  EXPECT_EQ(h->call("BSP_I2C1_ReadReg", {0xD5, 0x0F, dest, 1}, ms(50)), 0u);
  EXPECT_EQ(h->read_u8(dest), 0x22);
  EXPECT_EQ(h->reg(Reg::PC), h->address_of("monitor_acc"));  // the core is back where it was

  try {
    h->call("my_wait", {100'000'000}, ms(1));
    ADD_FAILURE() << "a 100 M round wait returned within 1 ms";
  } catch (const HarnessError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("call my_wait did not return within 1.000 ms: ", 0), 0u) << e.what();
  }
  EXPECT_THROW(h->call("acc_x", {}, ms(1)), HarnessError);
}

TEST_F(HarnessTest, SymbolAccessChecksNamesAndSizes) {
  h->write_symbol<std::int16_t>("acc_z", -300);
  EXPECT_EQ(h->read_symbol<std::int16_t>("acc_z"), -300);
  EXPECT_EQ(h->read_u16(h->address_of("acc_z")), 0xFED4);
  EXPECT_THROW(h->read_symbol<std::uint32_t>("acc_z"), HarnessError);  // a 2-byte variable
  EXPECT_THROW(h->read_symbol<std::uint32_t>("acc_w"), ElfError);
  EXPECT_THROW(h->read_u32(0x30000000), HarnessError);
}

TEST_F(HarnessTest, WarmResetRestartsTheFirmwareAndKeepsRam) {
  ASSERT_TRUE(h->run_until(h->console_lines(2), ms(500)).met);
  ASSERT_EQ(h->read_symbol<std::uint8_t>("s00"), 0x34);
  ASSERT_EQ(h->read_symbol<std::uint32_t>("SystemCoreClock"), 84'000'000u);
  const std::uint32_t free_ram = 0x20010000;
  h->write_u32(free_ram, 0xC0FFEE00);
  const Time before = h->now();

  h->reset();
  EXPECT_EQ(h->now(), before);  // virtual time goes on
  EXPECT_EQ(h->board().cpu().hclk_hz(), 16'000'000u);
  EXPECT_EQ(h->board().rcc().sysclk_source(), SysclkSource::HSI);
  EXPECT_EQ(h->board().gpio('A').mode(5), PinMode::Input);
  EXPECT_EQ(h->reg(Reg::PC), h->address_of("Reset_Handler"));

  ASSERT_TRUE(h->run_until(h->reached("main"), ms(50)).met);
  EXPECT_EQ(h->read_symbol<std::uint8_t>("s00"), 0);                       // .bss cleared again
  EXPECT_EQ(h->read_symbol<std::uint32_t>("SystemCoreClock"), 16'000'000u);  // .data copied again
  EXPECT_EQ(h->read_u32(free_ram), 0xC0FFEE00u);                           // RAM itself kept
  ASSERT_TRUE(h->run_until(h->console_line("Hello World"), ms(500)).met);  // and it boots again
}

TEST_F(HarnessTest, TraceListsEveryTimelineInTimeOrder) {
  ASSERT_TRUE(h->run_until(h->console_lines(2), ms(500)).met);
  std::ostringstream out;
  write_trace(out, h->board(), h->image());
  const std::string text = out.str();
  for (const char* expected : {"I2C1     start", "I2C1     0xd4 written, ack", "I2C1     0x22 read, nack",
                               "USART2   sent 0x48 'H'", "TERM     line \"Hello World !!!\\r\\n\"",
                               "CORE     exception 15 SysTick entered from", "LD2      on"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  std::istringstream lines(text);
  std::string line;
  double last = -1;
  while (std::getline(lines, line)) {
    const double t = std::stod(line);
    EXPECT_GE(t, last) << line;
    last = t;
  }
}

TEST_F(HarnessTest, ASecondSubscriberLeavesTheBoardsOwnInPlace) {
  // The board subscribes first (its exception record, its stop on a violation); whoever
  // subscribes later is added beside it.
  Board& board = h->board();
  std::size_t entries_seen = 0, violations_seen = 0, bytes_seen = 0;
  board.cpu().on_exception_entry([&](const ExceptionEvent&) { ++entries_seen; });
  board.violations().on_record([&] { ++violations_seen; });
  board.terminal().on_byte([&](std::uint8_t, Time) { ++bytes_seen; });
  board.terminal().on_byte([&](std::uint8_t, Time) { ++bytes_seen; });

  ASSERT_TRUE(h->run_until(h->console_lines(2), ms(500)).met);
  EXPECT_GT(entries_seen, 0u);
  EXPECT_EQ(board.exception_entries().size(), entries_seen);
  std::size_t received = 0;
  for (const auto& line : board.terminal().lines()) received += line.text.size();
  EXPECT_EQ(bytes_seen, 2 * received);

  board.stop_on_violation(true);
  board.violations().record(board.now(), "test", "injected");
  EXPECT_EQ(violations_seen, 1u);
  EXPECT_EQ(board.run(board.now() + ms(10)).reason, StopReason::Requested);
}

}  // namespace
}  // namespace vsim
