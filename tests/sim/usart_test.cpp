#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "usart_bench.hpp"

namespace vsim::test {
namespace {

constexpr std::uint32_t kTxeTc = Usart::kSR_TXE | Usart::kSR_TC;

// The wire's level history, to read the waveform back bit by bit.
struct WireRecorder {
  std::vector<std::pair<Time, bool>> edges;
  bool initial;
  explicit WireRecorder(Net& net) : initial(net.level()) {
    net.on_change([this](bool level, Time t) { edges.emplace_back(t, level); });
  }
  bool level_at(Time t) const {
    bool level = initial;
    for (const auto& [when, lvl] : edges) {
      if (when > t) break;
      level = lvl;
    }
    return level;
  }
};

std::string sent_text(const Usart& u) {
  std::string s;
  for (const UsartFrame& f : u.transmitted()) s += static_cast<char>(f.data);
  return s;
}

TEST(Usart, RegistersStartAtResetValuesAndRccResetRestoresThem) {
  UsartBench b;
  const struct {
    std::uint32_t offset, value;
  } expected[] = {{Usart::kSR, 0x00C0}, {Usart::kDR, 0},  {Usart::kBRR, 0}, {Usart::kCR1, 0},
                  {Usart::kCR2, 0},     {Usart::kCR3, 0}, {Usart::kGTPR, 0}};
  for (const auto& r : expected) EXPECT_EQ(b.usart.read(r.offset, 4), r.value) << r.offset;

  b.enable(0x0123, Usart::kCR1_TXEIE, 2u << Usart::kCR2_STOP_Pos);
  b.write(Usart::kCR3, 0x80);
  b.write(Usart::kGTPR, 0x1234);
  b.write(Usart::kDR, 'x');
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
  ASSERT_EQ(frame, 86'666'666u);  // 10 x 364 cycles at 42 MHz

  EXPECT_EQ(b.sr() & kTxeTc, kTxeTc);
  b.write(Usart::kDR, 'A');  // shift register idle: straight in, TXE back to 1 at once
  EXPECT_EQ(b.sr() & kTxeTc, Usart::kSR_TXE) << "SR read then DR write clears TC";
  b.write(Usart::kDR, 'B');  // waits in TDR behind 'A'
  EXPECT_EQ(b.sr() & kTxeTc, 0u);

  b.sched.advance_to(t0 + frame - 1);
  EXPECT_EQ(b.sr() & kTxeTc, 0u);
  b.sched.advance_to(t0 + frame);
  EXPECT_EQ(b.sr() & kTxeTc, Usart::kSR_TXE) << "'B' moved to the shift register; TC stays 0";
  b.sched.advance_to(t0 + 2 * frame - 1);
  EXPECT_EQ(b.sr() & kTxeTc, Usart::kSR_TXE);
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
  b.write(Usart::kSR, ~Usart::kSR_TC);  // so that a TC set by the idle frame would show
  b.write(Usart::kBRR, kBrr115200);
  b.write(Usart::kCR1, Usart::kCR1_TE | Usart::kCR1_UE);
  b.write(Usart::kDR, 'U');
  EXPECT_EQ(b.sr() & Usart::kSR_TXE, 0u) << "the idle frame holds the shift register";

  b.sched.advance_to(ms(1));
  ASSERT_EQ(b.usart.transmitted().size(), 1u);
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
      {"SR read, then DR write", [](UsartBench& b) { b.sr(); b.write(Usart::kDR, 'a'); }, false},
      {"DR write with no SR read before it", [](UsartBench& b) { b.write(Usart::kDR, 'a'); }, true},
      {"SR read, other register access, DR write",
       [](UsartBench& b) {
         b.sr();
         b.usart.read(Usart::kCR1, 4);
         b.write(Usart::kDR, 'a');
       },
       false},
      {"0 written to TC", [](UsartBench& b) { b.write(Usart::kSR, ~Usart::kSR_TC); }, false},
      {"0 written to every SR bit but TC", [](UsartBench& b) { b.write(Usart::kSR, Usart::kSR_TC); }, true},
      {"byte store of 0 to SR bits 15:8", [](UsartBench& b) { b.usart.write(Usart::kSR + 1, 0, 1); }, true},
  };
  for (const auto& c : cases) {
    UsartBench b;
    b.enable();
    c.act(b);
    EXPECT_EQ((b.usart.read(Usart::kSR, 4) & Usart::kSR_TC) != 0, c.tc_after) << c.what;
  }
}

TEST(Usart, FrameFormatsAndDividersShapeTheWaveform) {
  using U = Usart;
  const struct {
    const char* what;
    std::uint32_t brr, cr1, cr2;
    std::uint16_t data;
    const char* bits;  // wire level in each bit, start bit first
    unsigned frame_half_bits;
    std::uint32_t cycles_per_bit;
  } cases[] = {
      {"8N1", kBrr115200, 0, 0, 0x4B, "0110100101", 20, 364},
      {"8E1", kBrr115200, U::kCR1_PCE, 0, 0x03, "0110000001", 20, 364},
      {"8O1", kBrr115200, U::kCR1_PCE | U::kCR1_PS, 0, 0x03, "0110000011", 20, 364},
      {"9N2", kBrr115200, U::kCR1_M, 2u << U::kCR2_STOP_Pos, 0x1A5, "010100101111", 24, 364},
      {"8N1.5", kBrr115200, 0, 3u << U::kCR2_STOP_Pos, 0x00, "0000000001", 21, 364},
      {"8N0.5", kBrr115200, 0, 1u << U::kCR2_STOP_Pos, 0xFF, "0111111111", 19, 364},
      {"OVER8: 45 + 4/8", 0x02D4, U::kCR1_OVER8, 0, 0x4B, "0110100101", 20, 364},
      {"OVER8 ignores BRR[3]", 0x02DC, U::kCR1_OVER8, 0, 0x4B, "0110100101", 20, 364},
      {"9600 baud", 0x1117, 0, 0, 0x4B, "0110100101", 20, 4375},
  };
  for (const auto& c : cases) {
    UsartBench b;
    WireRecorder wire(b.pa2);
    b.enable(c.brr, c.cr1, c.cr2);
    EXPECT_EQ(b.usart.cycles_per_bit(), c.cycles_per_bit) << c.what;
    const Time t0 = b.sched.now();
    b.write(U::kDR, c.data);
    b.sched.advance_to(t0 + ms(5));

    const Time bit = bit_times(1, c.cycles_per_bit);
    std::string seen;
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
  using U = Usart;
  const struct {
    const char* what;
    std::uint32_t brr;
    std::function<void(UsartBench&)> act;
    const char* violation;
    const char* sent;
  } cases[] = {
      {"DR write while TXE=0 overwrites TDR", kBrr115200,
       [](UsartBench& b) {
         for (char c : {'a', 'b', 'c'}) b.write(U::kDR, c);
       },
       "TXE=0", "ac"},
      {"DR write with TE=0", kBrr115200,
       [](UsartBench& b) {
         b.write(U::kCR1, U::kCR1_UE | U::kCR1_RE);
         b.write(U::kDR, 'a');
       },
       "TE=0", ""},
      {"DR write with UE=0", kBrr115200,
       [](UsartBench& b) {
         b.write(U::kCR1, U::kCR1_TE);
         b.write(U::kDR, 'a');
       },
       "UE=0", ""},
      {"BRR changed during a frame", kBrr115200,
       [](UsartBench& b) {
         b.write(U::kDR, 'a');
         b.write(U::kBRR, 0x02D9);
       },
       "BRR changed", "a"},
      {"UE cleared with a byte waiting", kBrr115200,
       [](UsartBench& b) {
         b.write(U::kDR, 'a');
         b.write(U::kDR, 'b');
         b.write(U::kCR1, U::kCR1_TE | U::kCR1_RE);
       },
       "UE cleared", "a"},
      {"TE cleared during a frame", kBrr115200,
       [](UsartBench& b) {
         b.write(U::kDR, 'a');
         b.sched.advance_to(b.sched.now() + bit_times(3));
         b.write(U::kCR1, U::kCR1_UE | U::kCR1_RE);
       },
       "TE cleared", ""},
      {"USARTDIV below 1", 0x000F, [](UsartBench& b) { b.write(U::kDR, 'a'); }, "USARTDIV below 1",
       "a"},
  };
  for (const auto& c : cases) {
    UsartBench b;
    b.enable(c.brr);
    c.act(b);
    b.sched.advance_to(b.sched.now() + ms(2));
    ASSERT_EQ(b.violations.all().size(), 1u) << c.what;
    EXPECT_NE(b.violations.all()[0].what.find(c.violation), std::string::npos)
        << c.what << ": " << b.violations.all()[0].what;
    EXPECT_EQ(b.violations.all()[0].source, "USART2");
    EXPECT_EQ(sent_text(b.usart), c.sent) << c.what;
  }
}

TEST(Usart, BrrChangeMidFrameMovesTheRemainingEdges) {
  UsartBench b;
  b.enable();
  const Time t0 = b.sched.now();
  b.write(Usart::kDR, 0x00);  // edges only at the start bit and the stop bit
  b.write(Usart::kBRR, 2 * kBrr115200);
  b.sched.advance_to(t0 + ms(1));
  ASSERT_EQ(b.usart.transmitted().size(), 1u);
  // The low run (start + 8 data bits) was timed at the old rate when it began; the stop bit,
  // which starts after the change, runs at the new one.
  EXPECT_EQ(b.usart.transmitted()[0].end, t0 + bit_times(9) + bit_times(1, 2 * kBrr115200));
}

TEST(Usart, InterruptRequestRisesWithEachEnabledFlag) {
  using U = Usart;
  const struct {
    const char* what;
    std::function<void(UsartBench&)> act;
    std::size_t raised;
  } cases[] = {
      {"TXEIE with TXE already set", [](UsartBench& b) { b.write(U::kCR1, b.usart.read(U::kCR1, 4) | U::kCR1_TXEIE); }, 1},
      {"TCIE, then a byte completes",
       [](UsartBench& b) {
         b.sr();
         b.write(U::kDR, 'a');  // TC cleared
         b.write(U::kCR1, b.usart.read(U::kCR1, 4) | U::kCR1_TCIE);
         b.sched.advance_to(b.sched.now() + ms(1));
       },
       1},
      {"RXNEIE, then a byte arrives",
       [](UsartBench& b) {
         b.write(U::kCR1, b.usart.read(U::kCR1, 4) | U::kCR1_RXNEIE);
         b.usart.inject_rx('r');
       },
       1},
      {"no enable bit",
       [](UsartBench& b) {
         b.write(U::kDR, 'a');
         b.usart.inject_rx('r');
         b.sched.advance_to(b.sched.now() + ms(1));
       },
       0},
  };
  for (const auto& c : cases) {
    UsartBench b;
    b.enable();
    c.act(b);
    EXPECT_EQ(b.irq.raised.size(), c.raised) << c.what;
    for (unsigned n : b.irq.raised) EXPECT_EQ(n, kUsart2Irq) << c.what;
  }
}

TEST(Usart, ReceivedBytesSetRxneOverrunAndIdle) {
  using U = Usart;
  UsartBench b;
  b.usart.inject_rx('x');
  EXPECT_EQ(b.sr() & U::kSR_RXNE, 0u) << "receiver off: nothing arrives";

  b.enable();
  b.usart.inject_rx('a');
  b.usart.inject_rx('b');  // RXNE still set: overrun, 'b' is lost
  EXPECT_EQ(b.sr() & (U::kSR_RXNE | U::kSR_ORE), U::kSR_RXNE | U::kSR_ORE);
  EXPECT_EQ(b.usart.read(U::kDR, 4), 'a');
  EXPECT_EQ(b.usart.read(U::kSR, 4) & (U::kSR_RXNE | U::kSR_ORE), 0u);

  b.sched.advance_to(b.sched.now() + bit_times(10) - 1);
  EXPECT_EQ(b.sr() & U::kSR_IDLE, 0u);
  b.sched.advance_to(b.sched.now() + 1);
  EXPECT_NE(b.sr() & U::kSR_IDLE, 0u) << "a frame time of idle line after the last byte";
  b.usart.read(U::kDR, 4);
  EXPECT_EQ(b.sr() & U::kSR_IDLE, 0u) << "SR read then DR read clears IDLE";
}

TEST(Usart, NarrowAccessesReachTheirLanes) {
  UsartBench b;
  b.enable();
  EXPECT_EQ(b.usart.read(Usart::kSR, 2), 0x00C0u);
  EXPECT_EQ(b.usart.read(Usart::kBRR + 1, 1), 0x01u);
  b.usart.write(Usart::kDR, 'z', 1);
  b.sched.advance_to(b.sched.now() + ms(1));
  EXPECT_EQ(sent_text(b.usart), "z");
}

}  // namespace
}  // namespace vsim::test
