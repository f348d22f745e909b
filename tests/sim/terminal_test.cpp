/*
 * Checks a simulated serial terminal in both directions, first joined to the USART model and at
 * the end on a bare net. What the USART shifts out on PA2 is decoded into bytes, lines and framing
 * errors, and what the terminal sends arrives on PA3 as frames for the USART's receiver. Time
 * moves only when a test advances the scheduler, so every expected timestamp is computed from a
 * frame's start and a baud rate. Each test builds fresh objects, and the bench must be enabled
 * before any traffic.
 */
#include "parts/terminal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "usart_bench.hpp"

namespace vsim::test {
namespace {

const std::string kGreeting = "Hello World !!!\r\n";

// The bench is the base class, so its scheduler and nets exist, with both lines already driven
// high, before the terminal is built on them.
struct TerminalOnUsart : UsartBench {
  Terminal term{sched, pa2, pa3};
};

// Middle of the stop bit of a frame starting at `start`, at `baud`: where a receiver at that
// rate completes the byte.
Time stop_sample(Time start, std::uint32_t baud = Terminal::kDefaultBaud) {
  // A start bit, eight data bits and half a stop bit make 9.5 bits. Counting 19 half bits at twice
  // the baud rate keeps this in integers: at 115200 it is 19 / 230400 s, about 82.5 us.
  return start + cycles_to_time(19, 2 * baud);
}

TEST(Terminal, DecodesALineByteForByteAt115200) {
  TerminalOnUsart b;
  std::string streamed;
  std::vector<Time> streamed_at;
  b.term.on_byte([&](std::uint8_t c, Time t) {
    streamed += static_cast<char>(c);
    streamed_at.push_back(t);
  });
  b.enable();
  // The polled send returns at TC, the end of the last ten-bit frame. The terminal takes each byte
  // at 9.5 bits, so the last one is already decoded and no further wait is needed.
  b.send_polled(kGreeting + "ok");

  EXPECT_EQ(b.term.text(), kGreeting + "ok");
  EXPECT_EQ(streamed, kGreeting + "ok");
  EXPECT_TRUE(b.term.framing_errors().empty());
  const auto& frames = b.usart.transmitted();
  ASSERT_EQ(streamed_at.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(streamed_at[i], stop_sample(frames[i].start)) << i;
    EXPECT_EQ(b.term.bytes()[i].time, streamed_at[i]) << i;
  }

  ASSERT_EQ(b.term.lines().size(), 1u);
  EXPECT_EQ(b.term.lines()[0].text, kGreeting);
  // A line carries the time of the byte that ends it, here the '\n' at index size - 1, and its
  // text keeps the "\r\n".
  EXPECT_EQ(b.term.lines()[0].time, stop_sample(frames[kGreeting.size() - 1].start));
  EXPECT_EQ(b.term.partial_line(), "ok");
}

TEST(Terminal, SendsBackToBack8N1FramesThatTheUsartReceives) {
  const struct {
    std::uint32_t terminal_baud;
    bool clean;
  } cases[] = {{115200, true}, {9600, false}};
  for (const auto& c : cases) {
    TerminalOnUsart b;
    b.term.set_baud(c.terminal_baud);
    b.enable();
    const Time t0 = b.sched.now();
    // All three bytes are queued at the same instant, so the frames follow each other without a
    // gap and sending() still counts all of them.
    for (char ch : std::string("Hi!")) b.term.send(static_cast<std::uint8_t>(ch));
    EXPECT_EQ(b.term.sending(), 3u);
    // A driver polling RXNE, with the receive error flags it saw.
    std::string got;
    std::uint32_t errors = 0;
    Time last_landing = 0;
    const Time end = t0 + ms(5);
    while (b.sched.now() < end) {
      // Hops from event to event so that SR is looked at after each one. With nothing scheduled
      // the clock goes straight to the end, which finishes the loop.
      b.sched.advance_to(std::min(b.sched.next().value_or(end), end));
      const std::uint32_t sr = b.sr();
      // Errors are gathered on each pass because the DR read below, coming after this SR read,
      // clears them.
      errors |= sr & (usart::SR_FE | usart::SR_NF | usart::SR_ORE);
      if (sr & usart::SR_RXNE) {
        got += static_cast<char>(b.usart.read(usart::DR, 4));
        last_landing = b.sched.now();
      }
    }
    EXPECT_EQ(b.term.sending(), 0u);
    if (c.clean) {
      EXPECT_EQ(got, "Hi!");
      EXPECT_EQ(errors, 0u);
      // Back to back: the third stop bit is sampled inside the thirtieth bit time.
      EXPECT_LT(last_landing, t0 + cycles_to_time(30, c.terminal_baud));
      EXPECT_GT(last_landing, t0 + cycles_to_time(29, c.terminal_baud));
    } else {
      EXPECT_NE(got, "Hi!") << "a terminal at 9600 against a USART at 115200";
      EXPECT_NE(errors, 0u);
    }
  }
}

// The bits are one event that plays every bit the clock has passed. Caught up in one jump,
// the wire and the chip's receiver (whose samples are events in between) must end exactly as
// when the clock steps through every bit, in tune and out of tune.
TEST(Terminal, BytesSentAndCaughtUpInOneJumpLeaveTheSameWireAndReceiver) {
  for (const std::uint32_t baud : {115200u, 9600u}) {
    SCOPED_TRACE(baud);
    struct Seen {
      std::vector<std::pair<Time, bool>> edges;
      std::uint32_t sr, dr;
      std::uint64_t events;
    } seen[2];
    for (const bool jump : {false, true}) {
      TerminalOnUsart b;
      b.term.set_baud(baud);
      b.enable();
      // The bool serves as the index: seen[0] is the stepped run and seen[1] the jump.
      Seen& s = seen[jump];
      b.pa3.on_change([&s](bool level, Time t) { s.edges.emplace_back(t, level); });
      const Time t0 = b.sched.now();
      const std::uint64_t events_before = b.sched.events_run();
      // From an idle-high line these frames have 10, 2 and 8 edges: alternating bits, one long low
      // run, and a mixture.
      for (const std::uint8_t byte : {0x55, 0x00, 0xA5}) b.term.send(byte);
      // Thirty bits at 9600 baud take 3.125 ms, so 5 ms lets both rates finish.
      const Time end = t0 + ms(5);
      if (jump) {
        b.sched.advance_to(end);
      } else {
        for (Time t = t0; t <= end; t += cycles_to_time(1, 8 * baud)) b.sched.advance_to(t);
      }
      EXPECT_EQ(b.term.sending(), 0u);
      s.sr = b.usart.peek(usart::SR, 4);
      s.dr = b.usart.peek(usart::DR, 4);
      s.events = b.sched.events_run() - events_before;
    }
    EXPECT_GE(seen[0].edges.size(), 8u);
    EXPECT_EQ(seen[1].edges, seen[0].edges);
    EXPECT_EQ(seen[1].sr, seen[0].sr);
    EXPECT_EQ(seen[1].dr, seen[0].dr);
    EXPECT_LT(seen[1].events, seen[0].events) << "the jump plays several bits per event";
  }
}

TEST(Terminal, ASenderOffItsBaudRateIsDecodedWrongly) {
  // When decodes is true the error list must be empty. When it is false, framing_errors = false
  // only means that the list is not checked.
  const struct {
    const char* what;
    std::uint32_t terminal_baud, brr;
    bool decodes;
    bool framing_errors;
  } cases[] = {
      {"0x016C at 42 MHz: 0.16 % fast", 115200, 0x016C, true, false},
      {"2.8 % slow (BRR 375)", 115200, 375, true, false},
      {"3.3 % fast (BRR 353)", 115200, 353, true, false},
      {"terminal and sender at 9600", 9600, 0x1117, true, false},
      {"10 % slow (BRR 400)", 115200, 400, false, true},
      {"10 % fast (BRR 331)", 115200, 331, false, true},
      {"BRR computed for an 84 MHz PCLK1", 115200, 0x02D9, false, false},
      {"BRR computed for a 16 MHz PCLK1", 115200, 0x008B, false, false},
      {"terminal at 9600, sender at 115200", 9600, 0x016C, false, false},
  };
  for (const auto& c : cases) {
    TerminalOnUsart b;
    b.term.set_baud(c.terminal_baud);
    b.enable(c.brr);
    // The receiver looks for the stop bit 9.5 x 364.6 = 3463 PCLK1 cycles after the start edge. At
    // BRR 375 or 353 that is 9.2 or 9.8 sender bits, inside the stop bit. At 400 it is 8.7, in
    // data bit 7, which is 0 for ASCII; at 331 it is 10.5, in the next frame's start bit. Both
    // read low, hence the framing errors.
    b.send_polled(kGreeting);
    b.sched.advance_to(b.sched.now() + ms(5));  // let a slower receiver finish its last frame
    if (c.decodes) {
      EXPECT_EQ(b.term.text(), kGreeting) << c.what;
      EXPECT_TRUE(b.term.framing_errors().empty()) << c.what;
    } else {
      EXPECT_NE(b.term.text(), kGreeting) << c.what;
      EXPECT_TRUE(b.term.lines().empty() || b.term.lines()[0].text != kGreeting) << c.what;
    }
    if (c.framing_errors) {
      EXPECT_FALSE(b.term.framing_errors().empty()) << c.what;
    }
  }
}

TEST(Terminal, DropsAGlitchAndReportsABreakAsAFramingError) {
  Scheduler sched;
  Net wire{"PA2"}, talk{"PA3"};
  const int driver = wire.add_driver();
  Terminal term{sched, wire, talk};
  const Time bit = cycles_to_time(1, Terminal::kDefaultBaud);
  // A deque leaves its elements in place as it grows, so events already handed to the scheduler
  // keep their addresses until they run.
  std::deque<Event> edges;
  auto level_at = [&](Time t, bool high) {
    sched.at_quiet(edges.emplace_back([&wire, driver, t, high](Time) {
      wire.drive(driver, high ? Drive::High : Drive::Low, t);
    }), t);
  };
  auto frame = [&](Time t0, const char* bits) {
    // Each character is one bit time on the wire, start bit first and data LSB first.
    for (std::size_t i = 0; bits[i]; ++i) level_at(t0 + bit * i, bits[i] == '1');
  };

  const Time glitch = us(10);
  level_at(glitch, false);
  // The low pulse lasts a quarter bit, so the line is high again at the half-bit check and the
  // start is dropped.
  level_at(glitch + bit / 4, true);
  const Time real_start = glitch + bit * 3 / 4;  // after the glitch's start-bit sample point
  frame(real_start, "0100000101");                // 'A'
  const Time brk = us(500);
  frame(brk, "0000000000001");                    // line held low past the stop bit
  sched.advance_to(ms(2));

  EXPECT_EQ(term.text(), "A");
  ASSERT_EQ(term.bytes().size(), 1u);
  EXPECT_EQ(term.bytes()[0].time, stop_sample(real_start));
  // The line stays low for 12 bit times, 2.5 beyond the failed stop sample, yet only one error is
  // reported: a low level alone does not begin another frame.
  ASSERT_EQ(term.framing_errors().size(), 1u);
  EXPECT_EQ(term.framing_errors()[0].value, 0x00);
  EXPECT_EQ(term.framing_errors()[0].time, stop_sample(brk));
}

}  // namespace
}  // namespace vsim::test
