/*
 * Exercises the USART model through its registers and its two lines, with a scheduler as the only
 * source of time. Bytes written to DR pass through a data register and a shift register to PA2,
 * where waveform and completed frames are compared with computed times; levels drawn on PA3 are
 * sampled and come back through SR and DR. Reads have side effects, since an SR read followed by a
 * DR access clears flags, so the order of the register accesses inside each test is part of what
 * it checks. Table-driven tests build a new bench for each row to keep flags and violations apart.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "usart_bench.hpp"

namespace vsim::test {
namespace {

// Together the two flags tell where the transmitter stands: both set means idle, TXE alone a byte
// in the shift register with nothing behind it, and neither a second byte waiting.
constexpr std::uint32_t kTxeTc = usart::SR_TXE | usart::SR_TC;

// The wire's level history, to read the waveform back bit by bit.
struct WireRecorder {
  std::vector<std::pair<Time, bool>> edges;
  bool initial;
  // The callback keeps this object's address, so a recorder must not be copied or moved, and the
  // net must not change once the recorder is gone.
  explicit WireRecorder(Net& net) : initial(net.level()) {
    net.on_change([this](bool level, Time t) { edges.emplace_back(t, level); });
  }
  bool level_at(Time t) const {
    bool level = initial;
    for (const auto& [when, lvl] : edges) {
      // Relies on edges being stored in time order. An edge exactly at t already counts, and
      // before the first edge the level found at construction applies.
      if (when > t) break;
      level = lvl;
    }
    return level;
  }
};

std::string sent_text(const Usart& u) {
  std::string s;
  // The list holds completed frames, so a byte that was cut off or never left TDR does not show up
  // in the text.
  for (const UsartFrame& f : u.transmitted()) s += static_cast<char>(f.data);
  return s;
}

TEST(Usart, RegistersStartAtResetValuesAndRccResetRestoresThem) {
  UsartBench b;
  const struct {
    std::uint32_t offset, value;
  } expected[] = {{usart::SR, 0x00C0}, {usart::DR, 0},  {usart::BRR, 0}, {usart::CR1, 0},
                  {usart::CR2, 0},     {usart::CR3, 0}, {usart::GTPR, 0}};
  // The same table is checked on a fresh device and again after reset(), so both must give the
  // same values.
  for (const auto& r : expected) EXPECT_EQ(b.usart.read(r.offset, 4), r.value) << r.offset;

  b.enable(0x0123, usart::CR1_TXEIE, 2u << usart::CR2_STOP_Pos);
  b.write(usart::CR3, 0x80);
  b.write(usart::GTPR, 0x1234);
  b.write(usart::DR, 'x');
  b.usart.reset();
  for (const auto& r : expected) EXPECT_EQ(b.usart.read(r.offset, 4), r.value) << r.offset;
  EXPECT_TRUE(b.usart.tx_out().level());
  b.sched.advance_to(ms(5));
  EXPECT_TRUE(b.usart.transmitted().empty()) << "the frame cut by the reset must not complete";
}

TEST(Usart, BackToBackBytesFollowTheDataAndShiftRegisterPairing) {
  UsartBench b;
  b.enable();
  const Time t0 = b.sched.now();
  const Time frame = bit_times(10);
  // The time unit is a picosecond and conversions round down: 3640 cycles are 86,666,666.67 ps.
  // Expected times are therefore sums of whole frames; 2 * frame is 173,333,332, while converting
  // 20 bits at once would give 173,333,333.
  ASSERT_EQ(frame, 86'666'666u);  // 10 x 364 cycles at 42 MHz

  // This read is also the first half of the sequence that clears TC, which the write of 'A'
  // completes.
  EXPECT_EQ(b.sr() & kTxeTc, kTxeTc);
  b.write(usart::DR, 'A');  // shift register idle: straight in, TXE back to 1 at once
  EXPECT_EQ(b.sr() & kTxeTc, usart::SR_TXE) << "SR read then DR write clears TC";
  b.write(usart::DR, 'B');  // waits in TDR behind 'A'
  EXPECT_EQ(b.sr() & kTxeTc, 0u);

  // Looking one picosecond before the boundary and then on it pins the flag change to that exact
  // instant.
  b.sched.advance_to(t0 + frame - 1);
  EXPECT_EQ(b.sr() & kTxeTc, 0u);
  b.sched.advance_to(t0 + frame);
  EXPECT_EQ(b.sr() & kTxeTc, usart::SR_TXE) << "'B' moved to the shift register; TC stays 0";
  b.sched.advance_to(t0 + 2 * frame - 1);
  EXPECT_EQ(b.sr() & kTxeTc, usart::SR_TXE);
  b.sched.advance_to(t0 + 2 * frame);
  EXPECT_EQ(b.sr() & kTxeTc, kTxeTc);

  ASSERT_EQ(b.usart.transmitted().size(), 2u);
  EXPECT_EQ(b.usart.transmitted()[0].data, 'A');
  EXPECT_EQ(b.usart.transmitted()[0].start, t0);
  EXPECT_EQ(b.usart.transmitted()[0].end, t0 + frame);
  EXPECT_EQ(b.usart.transmitted()[1].data, 'B');
  EXPECT_EQ(b.usart.transmitted()[1].start, t0 + frame);
  EXPECT_EQ(b.usart.transmitted()[1].end, t0 + 2 * frame);
  EXPECT_TRUE(b.violations.empty());
}

TEST(Usart, EnablingTheTransmitterSendsAnIdleFrameFirst) {
  UsartBench b;
  WireRecorder wire(b.pa2);
  // The registers are written one by one here because enable() waits until the idle frame is over,
  // and that frame is the subject of this test.
  b.write(usart::SR, ~usart::SR_TC);  // so that a TC set by the idle frame would show
  b.write(usart::BRR, kBrr115200);
  b.write(usart::CR1, usart::CR1_TE | usart::CR1_UE);
  b.write(usart::DR, 'U');
  EXPECT_EQ(b.sr() & usart::SR_TXE, 0u) << "the idle frame holds the shift register";

  b.sched.advance_to(ms(1));
  ASSERT_EQ(b.usart.transmitted().size(), 1u);
  // The clock starts at 0 and the idle frame lasts ten bit times, so the waiting 'U' moves to the
  // shift register at bit_times(10).
  EXPECT_EQ(b.usart.transmitted()[0].start, bit_times(10));
  ASSERT_FALSE(wire.edges.empty());
  EXPECT_EQ(wire.edges.front(), std::make_pair(bit_times(10), false)) << "line high until then";
  EXPECT_TRUE(b.violations.empty());
}

TEST(Usart, TcClearsOnlyBySrReadThenDrWriteOrByWritingZero) {
  const struct {
    const char* what;
    std::function<void(UsartBench&)> act;
    bool tc_after;
  } cases[] = {
      {"SR read, then DR write", [](UsartBench& b) { b.sr(); b.write(usart::DR, 'a'); }, false},
      {"DR write with no SR read before it", [](UsartBench& b) { b.write(usart::DR, 'a'); }, true},
      {"SR read, other register access, DR write",
       [](UsartBench& b) {
         b.sr();
         b.usart.read(usart::CR1, 4);
         b.write(usart::DR, 'a');
       },
       false},
      {"0 written to TC", [](UsartBench& b) { b.write(usart::SR, ~usart::SR_TC); }, false},
      {"0 written to every SR bit but TC", [](UsartBench& b) { b.write(usart::SR, usart::SR_TC); }, true},
      {"byte store of 0 to SR bits 15:8", [](UsartBench& b) { b.usart.write(usart::SR + 1, 0, 1); }, true},
  };
  for (const auto& c : cases) {
    UsartBench b;
    // enable() never reads SR. If it did, the row with no SR read would start with half of the
    // clearing sequence already done.
    b.enable();
    c.act(b);
    // No time has passed since the DR write, so the new frame cannot have finished and set TC
    // again.
    EXPECT_EQ((b.usart.read(usart::SR, 4) & usart::SR_TC) != 0, c.tc_after) << c.what;
  }
}

TEST(Usart, FrameFormatsAndDividersShapeTheWaveform) {
  const struct {
    const char* what;
    std::uint32_t brr, cr1, cr2;
    std::uint16_t data;
    const char* bits;  // wire level in each bit, start bit first
    unsigned frame_half_bits;
    std::uint32_t cycles_per_bit;
  } cases[] = {
      {"8N1", kBrr115200, 0, 0, 0x4B, "0110100101", 20, 364},
      {"8E1", kBrr115200, usart::CR1_PCE, 0, 0x03, "0110000001", 20, 364},
      {"8O1", kBrr115200, usart::CR1_PCE | usart::CR1_PS, 0, 0x03, "0110000011", 20, 364},
      {"9N2", kBrr115200, usart::CR1_M, 2u << usart::CR2_STOP_Pos, 0x1A5, "010100101111", 24, 364},
      {"8N1.5", kBrr115200, 0, 3u << usart::CR2_STOP_Pos, 0x00, "0000000001", 21, 364},
      {"8N0.5", kBrr115200, 0, 1u << usart::CR2_STOP_Pos, 0xFF, "0111111111", 19, 364},
      {"OVER8: 45 + 4/8", 0x02D4, usart::CR1_OVER8, 0, 0x4B, "0110100101", 20, 364},
      {"OVER8 ignores BRR[3]", 0x02DC, usart::CR1_OVER8, 0, 0x4B, "0110100101", 20, 364},
      {"9600 baud", 0x1117, 0, 0, 0x4B, "0110100101", 20, 4375},
  };
  for (const auto& c : cases) {
    UsartBench b;
    WireRecorder wire(b.pa2);
    b.enable(c.brr, c.cr1, c.cr2);
    EXPECT_EQ(b.usart.cycles_per_bit(), c.cycles_per_bit) << c.what;
    const Time t0 = b.sched.now();
    b.write(usart::DR, c.data);
    b.sched.advance_to(t0 + ms(5));

    const Time bit = bit_times(1, c.cycles_per_bit);
    std::string seen;
    // Each bit is read at its centre, away from the edges, where rounding of the bit time cannot
    // change the answer.
    for (std::size_t i = 0; c.bits[i]; ++i)
      seen += wire.level_at(t0 + bit * i + bit / 2) ? '1' : '0';
    EXPECT_EQ(seen, c.bits) << c.what;
    ASSERT_EQ(b.usart.transmitted().size(), 1u) << c.what;
    EXPECT_EQ(b.usart.transmitted()[0].end,
              t0 + cycles_to_time(std::uint64_t{c.frame_half_bits} * c.cycles_per_bit, 2 * kPclk1))
        << c.what;
    EXPECT_TRUE(wire.level_at(b.sched.now())) << c.what;
  }
}

TEST(Usart, FirmwareMistakesAreRecordedAndHandledAsTheChipDoes) {
  const struct {
    const char* what;
    std::uint32_t brr;
    std::function<void(UsartBench&)> act;
    const char* violation;
    const char* sent;
  } cases[] = {
      {"DR write while TXE=0 overwrites TDR", kBrr115200,
       [](UsartBench& b) {
         // 'a' goes straight to the shift register and 'b' waits in TDR, where 'c' replaces it, so
         // "ac" is sent.
         for (char c : {'a', 'b', 'c'}) b.write(usart::DR, c);
       },
       "TXE=0", "ac"},
      {"DR write with TE=0", kBrr115200,
       [](UsartBench& b) {
         // enable() has left the transmitter idle, so dropping TE here cuts no frame and the DR
         // write is the only mistake logged. The UE row below works the same way.
         b.write(usart::CR1, usart::CR1_UE | usart::CR1_RE);
         b.write(usart::DR, 'a');
       },
       "TE=0", ""},
      {"DR write with UE=0", kBrr115200,
       [](UsartBench& b) {
         b.write(usart::CR1, usart::CR1_TE);
         b.write(usart::DR, 'a');
       },
       "UE=0", ""},
      {"BRR changed during a frame", kBrr115200,
       [](UsartBench& b) {
         b.write(usart::DR, 'a');
         b.write(usart::BRR, 0x02D9);
       },
       "BRR changed", "a"},
      {"UE cleared with a byte waiting", kBrr115200,
       [](UsartBench& b) {
         b.write(usart::DR, 'a');
         b.write(usart::DR, 'b');
         // The frame under way is completed, while the byte still in TDR is dropped.
         b.write(usart::CR1, usart::CR1_TE | usart::CR1_RE);
       },
       "UE cleared", "a"},
      {"TE cleared during a frame", kBrr115200,
       [](UsartBench& b) {
         b.write(usart::DR, 'a');
         // Three bit times put the clock inside the ten-bit frame. Clearing TE, unlike clearing UE
         // in the row above, loses the byte being sent.
         b.sched.advance_to(b.sched.now() + bit_times(3));
         b.write(usart::CR1, usart::CR1_UE | usart::CR1_RE);
       },
       "TE cleared", ""},
      {"USARTDIV below 1", 0x000F, [](UsartBench& b) { b.write(usart::DR, 'a'); }, "USARTDIV below 1",
       "a"},
  };
  for (const auto& c : cases) {
    UsartBench b;
    b.enable(c.brr);
    c.act(b);
    b.sched.advance_to(b.sched.now() + ms(2));
    // Exactly one entry is required, so neither the set-up nor any side effect of the mistake may
    // log a second one.
    ASSERT_EQ(b.violations.all().size(), 1u) << c.what;
    EXPECT_NE(b.violations.all()[0].what.find(c.violation), std::string::npos)
        << c.what << ": " << b.violations.all()[0].what;
    EXPECT_EQ(b.violations.all()[0].source, "USART2");
    EXPECT_EQ(sent_text(b.usart), c.sent) << c.what;
  }
}

// The frame's edges are one event that plays as many edges as the clock has passed. Caught up
// in one jump, with an unrelated event in the middle of the frame, every edge must still land
// at its own time and before that event, which must see the wire as it is at its time.
TEST(Usart, AFrameCaughtUpInOneJumpKeepsEveryEdgeInTimeAndInOrder) {
  for (const std::uint8_t byte : {0x55, 0x00, 0xA3}) {
    SCOPED_TRACE(byte);
    std::vector<std::pair<Time, bool>> stepped, jumped;
    std::vector<bool> seen_mid_frame;
    for (const bool jump : {false, true}) {
      UsartBench b;
      WireRecorder wire(b.pa2);
      b.enable();
      const Time t0 = b.sched.now();
      const std::size_t edges_before = wire.edges.size();
      Event middle{[&](Time) { seen_mid_frame.push_back(b.pa2.level()); }};
      // This is 4.75 bits after the start, clear of any edge, so the result never depends on how
      // two events at the same instant are ordered.
      const Time mid = t0 + bit_times(9) / 2 + bit_times(1) / 4;  // inside data bit 3
      b.sched.at_quiet(middle, mid);
      b.write(usart::DR, byte);
      const std::uint64_t events_before = b.sched.events_run();
      if (jump) {
        b.sched.advance_to(t0 + bit_times(11));
        // the edges before the event, the event, the edges after it, the frame's end
        EXPECT_LE(b.sched.events_run() - events_before, 4u);
      } else {
        // Steps of an eighth of a bit make the clock stop several times between neighbouring
        // edges, which gives the reference waveform.
        for (Time t = t0; t <= t0 + bit_times(11); t += bit_times(1) / 8) b.sched.advance_to(t);
      }
      ASSERT_EQ(b.usart.transmitted().size(), 1u);
      EXPECT_EQ(b.usart.transmitted()[0].end, t0 + bit_times(10));
      (jump ? jumped : stepped).assign(wire.edges.begin() + static_cast<std::ptrdiff_t>(edges_before), wire.edges.end());
      EXPECT_EQ(seen_mid_frame.back(), wire.level_at(mid));
    }
    EXPECT_EQ(jumped, stepped);
    EXPECT_EQ(seen_mid_frame[0], seen_mid_frame[1]);
  }
}

TEST(Usart, BrrChangeMidFrameMovesTheRemainingEdges) {
  UsartBench b;
  b.enable();
  const Time t0 = b.sched.now();
  b.write(usart::DR, 0x00);  // edges only at the start bit and the stop bit
  // In cycles the frame becomes 9 x 364 + 728 = 4004 instead of 3640.
  b.write(usart::BRR, 2 * kBrr115200);
  b.sched.advance_to(t0 + ms(1));
  ASSERT_EQ(b.usart.transmitted().size(), 1u);
  // The low run (start + 8 data bits) was timed at the old rate when it began; the stop bit,
  // which starts after the change, runs at the new one.
  EXPECT_EQ(b.usart.transmitted()[0].end, t0 + bit_times(9) + bit_times(1, 2 * kBrr115200));
}

TEST(Usart, InterruptRequestRisesWithEachEnabledFlag) {
  const struct {
    const char* what;
    std::function<void(UsartBench&)> act;
    std::size_t raised;
  } cases[] = {
      {"TXEIE with TXE already set", [](UsartBench& b) { b.write(usart::CR1, b.usart.read(usart::CR1, 4) | usart::CR1_TXEIE); }, 1},
      {"TCIE, then a byte completes",
       [](UsartBench& b) {
         // After enable() TC is set, so setting TCIE at once would raise the request from that old
         // flag. Clearing TC first leaves the end of 'a' as the only cause.
         b.sr();
         b.write(usart::DR, 'a');  // TC cleared
         b.write(usart::CR1, b.usart.read(usart::CR1, 4) | usart::CR1_TCIE);
         b.sched.advance_to(b.sched.now() + ms(1));
       },
       1},
      {"RXNEIE, then a byte arrives",
       [](UsartBench& b) {
         b.write(usart::CR1, b.usart.read(usart::CR1, 4) | usart::CR1_RXNEIE);
         b.receive(rx_frame('r'));
       },
       1},
      {"no enable bit",
       [](UsartBench& b) {
         b.write(usart::DR, 'a');
         b.receive(rx_frame('r'));
         b.sched.advance_to(b.sched.now() + ms(1));
       },
       0},
  };
  for (const auto& c : cases) {
    UsartBench b;
    b.enable();
    c.act(b);
    EXPECT_EQ(b.irq.raised.size(), c.raised) << c.what;
    // The request must carry the number that the chip's instance table gives for USART2.
    for (unsigned n : b.irq.raised) EXPECT_EQ(n, chip_instances().usart2.irq(0)) << c.what;
  }
}

// 'a' = 0x61: data bits LSB first 1 0 0 0 0 1 1 0; its first data bit spans sixteenths
// 16..31 of the frame and is sampled at 23, 24 and 25.
std::vector<RxSegment> a_with_spike_at(unsigned sixteenth) {
  // Splits the first data bit into high, one low sixteenth, and high again, 16 sixteenths in all.
  // For 25 the pieces are 9, 1 and 6. The argument must lie in 16..31, because a smaller one would
  // wrap the unsigned subtraction.
  std::vector<RxSegment> f = rx_frame('a');
  f[1] = {true, sixteenth - 16};
  f.insert(f.begin() + 2, {{false, 1}, {true, 31 - sixteenth}});
  return f;
}

TEST(Usart, ReceiverSamplesEachBitAtItsCentreAndFlagsWhatItSaw) {
  // TXE, TC and IDLE are left out, as they say nothing about how a word was received.
  constexpr std::uint32_t kRxFlags = usart::SR_RXNE | usart::SR_ORE | usart::SR_FE | usart::SR_NF | usart::SR_PE;
  // 115200 at OVER8=1: USARTDIV 45.5, the same 364 cycles per bit.
  constexpr std::uint32_t kBrr115200Over8 = (45u << 4) | 4u;
  // Segment 0 is the start bit, so bad_parity[8] in the table is data bit 7, the parity position
  // here. DR returns the received parity bit too, a 0, which is why 0x61 is expected.
  std::vector<RxSegment> bad_parity = rx_frame(0x61);  // three ones: even parity puts 1 in bit 7
  const struct {
    const char* what;
    std::uint32_t brr, cr1_extra, cr3;
    std::vector<RxSegment> line;
    std::uint32_t flags;
    std::uint32_t dr;
  } cases[] = {
      {"an 8N1 byte", kBrr115200, 0, 0, rx_frame('a'), usart::SR_RXNE, 'a'},
      {"the same at OVER8=1", kBrr115200Over8, usart::CR1_OVER8, 0, rx_frame('a'), usart::SR_RXNE, 'a'},
      {"the stop bit low: a framing error, the word still lands", kBrr115200, 0, 0, rx_frame('a', false),
       usart::SR_RXNE | usart::SR_FE, 'a'},
      {"a spike on one of three samples: outvoted, noise flagged", kBrr115200, 0, 0, a_with_spike_at(25),
       usart::SR_RXNE | usart::SR_NF, 'a'},
      {"the same spike with ONEBIT: not sampled", kBrr115200, 0, usart::CR3_ONEBIT, a_with_spike_at(25), usart::SR_RXNE,
       'a'},
      {"a spike on the centre with ONEBIT: taken", kBrr115200, 0, usart::CR3_ONEBIT, a_with_spike_at(24), usart::SR_RXNE,
       0x60},
      {"a start pulse shorter than half a bit is noise", kBrr115200, 0, 0, {{false, 6}, {true, 160}}, 0, 0},
      {"even parity (PCE) with the parity bit wrong", kBrr115200, usart::CR1_PCE, 0,
       (bad_parity[8] = {false, 16}, bad_parity), usart::SR_RXNE | usart::SR_PE, 0x61},
  };
  for (const auto& c : cases) {
    UsartBench b;
    // enable() does not write CR3, so the value set here is still in force when reception starts.
    b.write(usart::CR3, c.cr3);
    b.enable(c.brr, c.cr1_extra);
    b.receive(c.line);
    // These three checks depend on their order: this SR read followed by the DR read below clears
    // the flags, which the last line confirms.
    EXPECT_EQ(b.sr() & kRxFlags, c.flags) << c.what;
    EXPECT_EQ(b.usart.read(usart::DR, 4), c.dr) << c.what;
    EXPECT_EQ(b.sr() & kRxFlags, 0u) << c.what << ": SR read then DR read clears them all";
  }
}

TEST(Usart, ReceivedWordLandsAtTheStopBitsLastSampleAndOverrunKeepsTheUnreadOne) {
  UsartBench b;
  b.receive(rx_frame('x'));
  EXPECT_EQ(b.sr() & usart::SR_RXNE, 0u) << "receiver off: nothing arrives";
  b.enable();
  b.rx_routing.on = false;
  b.receive(rx_frame('x'));
  EXPECT_EQ(b.sr() & usart::SR_RXNE, 0u) << "PA3 not routed to AF7: the USART sees an idle line";
  b.rx_routing.on = true;

  // Stop bit: sixteenths 144..159 counted from the start edge, sampled at 151, 152 and 153.
  const Time start = b.draw_rx(rx_frame('a'));
  // 153 sixteenths of a 364-cycle bit are 3480.75 cycles, or 82.875 us after the start edge.
  const Time landing = start + cycles_to_time(153 * kBrr115200, kPclk1 * 16);
  b.sched.advance_to(landing - 1);
  EXPECT_EQ(b.sr() & usart::SR_RXNE, 0u);
  b.sched.advance_to(landing);
  EXPECT_NE(b.sr() & usart::SR_RXNE, 0u);
  // Lets the stop bit run out, so the next frame starts from a finished one.
  b.sched.advance_to(b.sched.now() + bit_times(1));

  b.receive(rx_frame('b'));  // RXNE still set: overrun, 'b' is lost
  EXPECT_EQ(b.sr() & (usart::SR_RXNE | usart::SR_ORE), usart::SR_RXNE | usart::SR_ORE);
  EXPECT_EQ(b.usart.read(usart::DR, 4), 'a');
  EXPECT_EQ(b.usart.read(usart::SR, 4) & (usart::SR_RXNE | usart::SR_ORE), 0u);

  b.receive(rx_frame('c', false));
  // The last SR read was before this frame arrived, so it does not count towards clearing FE. The
  // SR read in the next check does, and the DR read after it clears the flag.
  b.usart.read(usart::DR, 4);  // without an SR read first: RXNE clears, FE stays
  EXPECT_EQ(b.sr() & (usart::SR_RXNE | usart::SR_FE), usart::SR_FE);
  b.usart.read(usart::DR, 4);
  EXPECT_EQ(b.sr() & usart::SR_FE, 0u);

  b.receive(rx_frame('d'));
  b.write(usart::SR, ~usart::SR_RXNE);
  EXPECT_EQ(b.sr() & usart::SR_RXNE, 0u) << "writing 0 to RXNE clears it";
}

TEST(Usart, IdleRisesAfterAWholeIdleFrameAndAFrameCutByReClearingReIsLost) {
  UsartBench b;
  b.enable();
  const Time start = b.draw_rx(rx_frame('a'));
  const Time landing = start + cycles_to_time(153 * kBrr115200, kPclk1 * 16);
  // The idle time is counted from the landing of the word, not from the end of its stop bit, so
  // IDLE rises 9.5625 + 10 bit times after the start edge.
  b.sched.advance_to(landing + bit_times(10) - 1);
  EXPECT_EQ(b.sr() & usart::SR_IDLE, 0u);
  b.sched.advance_to(landing + bit_times(10));
  EXPECT_NE(b.sr() & usart::SR_IDLE, 0u) << "a frame time of idle line after the last byte";
  b.usart.read(usart::DR, 4);
  EXPECT_EQ(b.sr() & usart::SR_IDLE, 0u) << "SR read then DR read clears IDLE";

  // Returns one bit into the frame, at the start of the first data bit, so RE is cleared in the
  // middle of a reception.
  b.draw_rx({{false, 16}, {true, 16}});
  b.write(usart::CR1, b.usart.read(usart::CR1, 4) & ~usart::CR1_RE);
  b.write(usart::CR1, b.usart.read(usart::CR1, 4) | usart::CR1_RE);
  // Twenty bit times would be enough for the rest of the frame and for an idle frame, yet neither
  // flag may rise.
  b.sched.advance_to(b.sched.now() + bit_times(20));
  EXPECT_EQ(b.sr() & (usart::SR_RXNE | usart::SR_IDLE), 0u);
}

TEST(Usart, NarrowAccessesReachTheirLanes) {
  UsartBench b;
  b.enable();
  EXPECT_EQ(b.usart.read(usart::SR, 2), 0x00C0u);
  // BRR holds 0x016C, so the byte at offset 1 is 0x01.
  EXPECT_EQ(b.usart.read(usart::BRR + 1, 1), 0x01u);
  b.usart.write(usart::DR, 'z', 1);
  b.sched.advance_to(b.sched.now() + ms(1));
  EXPECT_EQ(sent_text(b.usart), "z");
}

}  // namespace
}  // namespace vsim::test
