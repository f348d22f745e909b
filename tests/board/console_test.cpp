// The console byte path: _write called in the image on any descriptor, before and after the
// UART is set up, with its 10 ms transmit budget; newlib's line buffering above it; and the
// unbuffered fall-back when the heap cannot give standard output its buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board_calls.hpp"
#include "firmware_board.hpp"

namespace board_test {
namespace {

// At 42 MHz / BRR 0x016C a character (start, 8 data, stop) takes 3640 PCLK1 cycles.
constexpr Time kCharTime = vsim::cycles_to_time(10 * 364, 42'000'000);
constexpr char kGreeting[] = "Hello World !!!\r\n";

// Distinct characters by position, so a dropped or repeated stretch shows.
std::string pattern(std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += static_cast<char>('!' + i % 90);
  return s;
}

class Console : public FirmwareBoard {
 protected:
  // Everything the terminal received since `from` (an index into its bytes).
  std::string received_since(std::size_t from) {
    std::string s;
    const auto& bytes = board().terminal().bytes();
    for (std::size_t i = from; i < bytes.size(); ++i) s += static_cast<char>(bytes[i].value);
    return s;
  }
  std::size_t received() { return board().terminal().bytes().size(); }

  TimedCall write(int fd, std::string_view text, Time budget = ms(50)) {
    const std::uint32_t buffer = scratch(h(), 0);
    put_text(h(), buffer, text);
    return timed_call(h(), "_write", {as_arg(fd), buffer, static_cast<std::uint32_t>(text.size())}, budget);
  }
  std::int32_t print(std::string_view format, std::string_view argument) {
    const std::uint32_t fmt = scratch(h(), 0), arg = scratch(h(), 0x100);
    put_text(h(), fmt, format);
    put_text(h(), arg, argument);
    return static_cast<std::int32_t>(h().call("printf", {fmt, arg}, ms(50)));
  }
  void put_line(std::string_view text) {
    const std::uint32_t str = scratch(h(), 0);
    put_text(h(), str, text);
    h().call("puts", {str}, ms(50));  // its result is not part of the console contract
  }
};

TEST_F(Console, EveryDescriptorReachesTheSerialLineWholeAndTheResultIsTheLength) {
  ASSERT_TRUE(run_to_bringup_done());
  for (const int fd : {1, 2, 0, 7, -1}) {
    SCOPED_TRACE("descriptor " + std::to_string(fd));
    const std::string text = "to descriptor " + std::to_string(fd) + "\r\n";
    const std::size_t before = received();
    const TimedCall c = write(fd, text);
    EXPECT_EQ(c.result, static_cast<std::int32_t>(text.size()));
    // The call returns only once the last character has left the transmitter.
    EXPECT_EQ(received_since(before), text);
    EXPECT_GE(c.elapsed, text.size() * kCharTime - kCharTime);
  }
  EXPECT_TRUE(board().terminal().framing_errors().empty());
}

TEST_F(Console, ZeroLengthSendsNothingAndReturnsZero) {
  ASSERT_TRUE(run_to_bringup_done());
  const TimedCall c = write(1, "");
  EXPECT_EQ(c.result, 0);
  EXPECT_TRUE(board().usart2().transmitted().empty());
}

TEST_F(Console, BeforeTheUartIsSetUpNothingIsSentAndTheLengthIsReturned) {
  ASSERT_TRUE(run_to_main());
  const TimedCall c = write(1, "too early\r\n");
  EXPECT_EQ(c.result, 11);
  EXPECT_TRUE(board().usart2().transmitted().empty());
  EXPECT_EQ(received(), 0u);

  // The refused call leaves nothing behind: bring-up and the greeting follow as usual.
  ASSERT_TRUE(run_to_lines(1, ms(100)));
  EXPECT_EQ(lines()[0], kGreeting);
}

TEST_F(Console, TransmitBudgetCutsALongBufferAfterAbout120CharactersAndTheNextCallIsWhole) {
  ASSERT_TRUE(run_to_bringup_done());
  const std::string long_text = pattern(200);
  const TimedCall cut = write(1, long_text);
  EXPECT_EQ(cut.result, 200) << "newlib must see a complete write";
  EXPECT_GT(cut.elapsed, ms(10)) << vsim::format_time(cut.elapsed);
  EXPECT_LE(cut.elapsed, ms(11) + us(100)) << vsim::format_time(cut.elapsed);

  // The two characters in the data and shift registers still go out after the give-up.
  const TimedCall next = write(1, "next\r\n");
  EXPECT_EQ(next.result, 6);
  const std::string all = received_since(0);
  ASSERT_GE(all.size(), 6u);
  const std::string sent = all.substr(0, all.size() - 6);
  EXPECT_EQ(all.substr(sent.size()), "next\r\n");
  EXPECT_EQ(sent, long_text.substr(0, sent.size())) << "only a prefix leaves, in order";
  // Two at once, then one per character time for the 10 to 11 ms of the budget.
  const std::size_t least = 2 + ms(10) / kCharTime, most = 2 + (ms(11) + us(100)) / kCharTime;
  EXPECT_GE(sent.size(), least);
  EXPECT_LE(sent.size(), most);
}

// The transmit count is 16 bits wide: a longer write goes out as several transmits, each
// with its own budget, so the bytes past 65535 are not lost to a truncated count.
TEST_F(Console, AWriteLongerThanTheTransmitCountIsSentInChunks) {
  ASSERT_TRUE(run_to_bringup_done());
  const std::string first_chunk = pattern(65535), rest = "tail\r\n";
  const TimedCall c = write(1, first_chunk + rest, ms(100));
  EXPECT_EQ(c.result, static_cast<std::int32_t>(first_chunk.size() + rest.size()));

  // The first chunk meets its 10 ms budget after a prefix; the second is sent whole.
  const std::string all = received_since(0);
  ASSERT_GT(all.size(), rest.size());
  const std::string sent = all.substr(0, all.size() - rest.size());
  EXPECT_EQ(all.substr(sent.size()), rest);
  EXPECT_EQ(sent, first_chunk.substr(0, sent.size()));
  EXPECT_GE(sent.size(), 2 + ms(10) / kCharTime);
  EXPECT_LE(sent.size(), 2 + (ms(11) + us(100)) / kCharTime);
}

TEST_F(Console, LineBufferingHoldsTextUntilANewlineOrThe1025thCharacter) {
  ASSERT_TRUE(run_to_bringup_done());
  EXPECT_EQ(print("%s", "abc"), 3);
  EXPECT_EQ(received(), 0u) << "text without a newline left at once";
  put_line("def");
  EXPECT_EQ(received_since(0), "abcdef\n") << "one flush at the newline";

  // A full buffer of 1024 characters waits. The 1025th character flushes those 1024 in one
  // transmit, which its 10 ms budget cuts after about 120, and then waits in the emptied
  // buffer for the next newline.
  const std::size_t before = received();
  const std::string full = pattern(1024);
  EXPECT_EQ(print("%s", full), 1024);
  EXPECT_EQ(received(), before) << "a full buffer was flushed before its 1025th character";
  EXPECT_EQ(print("%s", "Z"), 1);
  spin_for(h(), 3 * kCharTime);  // the two characters in flight when the budget ran out
  const std::string flushed = received_since(before);
  EXPECT_GE(flushed.size(), 2 + ms(10) / kCharTime);
  EXPECT_LE(flushed.size(), 2 + (ms(11) + us(100)) / kCharTime) << "flushed in more than one transmit";
  EXPECT_EQ(flushed, full.substr(0, flushed.size()));

  const std::size_t after_flush = received();
  EXPECT_EQ(print("%s", "\n"), 1);
  EXPECT_EQ(received_since(after_flush), "Z\n");
}

TEST_F(Console, WithoutAHeapTheGreetingLeavesOneCharacterPerWrite) {
  ASSERT_TRUE(run_to_main());
  // The first print first allocates newlib's standard streams (a few hundred bytes), then
  // the 1024-byte buffer (a 1032-byte request). A break 600 bytes below the limit leaves room
  // for the streams only, so just the buffer is refused.
  const std::uint32_t limit = heap_limit(h());
  h().write_symbol<std::uint32_t>("__sbrk_heap_end", limit - 600);

  bool met = false;
  const std::vector<Hit> hits = run_recording({"_write", "_sbrk"}, h().console_lines(1).met, ms(200), &met);
  ASSERT_TRUE(met);
  EXPECT_EQ(lines()[0], kGreeting);

  bool buffer_requested = false;
  std::vector<std::uint32_t> write_lengths;
  for (const Hit& hit : hits) {
    if (hit.function == "_sbrk" && hit.r0 == 1032) buffer_requested = true;
    if (hit.function == "_write") {
      EXPECT_EQ(hit.r0, 1u) << "standard output's descriptor";
      write_lengths.push_back(hit.r2);
    }
  }
  EXPECT_TRUE(buffer_requested);
  EXPECT_GT(sym<std::uint32_t>("__sbrk_heap_end") + 1032, limit) << "the buffer was allocated after all";
  EXPECT_EQ(write_lengths, std::vector<std::uint32_t>(17, 1));
}

}  // namespace
}  // namespace board_test
