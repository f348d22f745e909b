// Exception entry and return as data, without the engine: the frame words, its address and
// alignment, EXC_RETURN, the state in the handler, and what a return restores or refuses.
// Expected values are the architecture's numbers written out, not the unit's constants.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/exception_frame.hpp"

namespace vsim::testing {
namespace {

constexpr std::uint32_t kSram = 0x20000000, kSramSize = 0x18000;
constexpr std::uint32_t kT = 1u << 24, kPadded = 1u << 9;
constexpr std::uint32_t kSpsel = 2, kFpca = 4;
constexpr unsigned kPendSv = 14, kSysTick = 15;

struct Sram {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kSramSize);
  StackMemory view() const { return {kSram, bytes}; }
  void store(const ExceptionEntry& e) {
    std::memcpy(bytes.data() + (e.frame - kSram), e.words.data(), e.frame_bytes);
  }
};

FrameRegisters sample_registers() {
  FrameRegisters r;
  r.r = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
  r.r12 = 0xCCCCCCCC;
  r.lr = 0x0800123B;
  r.pc = 0x08000400;
  for (std::uint32_t i = 0; i < 16; ++i) r.s[i] = 0x3F800000 + i;
  r.fpscr = 0x03000000;
  return r;
}

struct EntryCase {
  const char* name;
  CoreState state;  // before entry
  bool stkalign;
  std::uint32_t frame, frame_bytes, exc_return;
  bool padded;
};

// xPSR before entry: N and C flags, GE bits, an IT state, Thumb; in thread mode or in SysTick.
constexpr std::uint32_t kThreadXpsr = 0xA0000000 | 0x000F0000 | 0x06000C00 | kT;
constexpr std::uint32_t kHandlerXpsr = 0x40000000 | kT | kSysTick;

class Entry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(Entry, StacksTheFrameAndEntersHandlerModeOnMsp) {
  const EntryCase c = GetParam();
  Sram sram;
  const ExceptionEntry e =
      enter_exception({c.state, sample_registers(), kPendSv, 0x08000301, c.stkalign}, sram.view());
  ASSERT_TRUE(e.stacked);
  EXPECT_EQ(e.frame, c.frame);
  EXPECT_EQ(e.frame_bytes, c.frame_bytes);
  EXPECT_EQ(e.exc_return, c.exc_return);

  const std::uint32_t expected[8] = {0x11111111, 0x22222222, 0x33333333, 0x44444444, 0xCCCCCCCC,
                                     0x0800123B, 0x08000400, c.state.xpsr | (c.padded ? kPadded : 0)};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(e.words[i], expected[i]) << "word " << i;
  if (c.frame_bytes == 0x68) {
    EXPECT_EQ(e.words[8], 0x3F800000u);   // s0
    EXPECT_EQ(e.words[23], 0x3F80000Fu);  // s15
    EXPECT_EQ(e.words[24], 0x03000000u);  // FPSCR
  }

  const bool on_psp = c.exc_return == 0xFFFFFFFD || c.exc_return == 0xFFFFFFED;
  EXPECT_EQ(e.state.msp, on_psp ? c.state.msp : c.frame);
  EXPECT_EQ(e.state.psp, on_psp ? c.frame : c.state.psp);
  EXPECT_EQ(e.state.control, c.state.control & ~(kSpsel | kFpca)) << "nPRIV is kept";
  // Flags and GE bits survive; IT bits go; the vector's bit 0 sets T; IPSR is the exception.
  EXPECT_EQ(e.state.xpsr, (c.state.xpsr & 0xF80F0000) | kT | kPendSv);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, Entry,
    ::testing::Values(
        EntryCase{"basic", {kThreadXpsr, 0, 0x20010000, 0}, true, 0x2000FFE0, 0x20, 0xFFFFFFF9, false},
        EntryCase{"basic_padded", {kThreadXpsr, 0, 0x20010004, 0}, true, 0x2000FFE0, 0x20, 0xFFFFFFF9,
                  true},
        // Without STKALIGN a basic frame is only word aligned: no padding.
        EntryCase{"basic_word_aligned", {kThreadXpsr, 0, 0x20010004, 0}, false, 0x2000FFE4, 0x20,
                  0xFFFFFFF9, false},
        EntryCase{"process_stack", {kThreadXpsr, kSpsel | 1, 0x20010000, 0x20008004}, true, 0x20007FE0,
                  0x20, 0xFFFFFFFD, true},
        // The extended frame is 8-byte aligned even without STKALIGN.
        EntryCase{"fp_padded", {kThreadXpsr, kFpca, 0x20010004, 0}, false, 0x2000FF98, 0x68, 0xFFFFFFE9,
                  true},
        EntryCase{"fp_process_stack", {kThreadXpsr, kFpca | kSpsel, 0x20010000, 0x20008000}, true,
                  0x20007F98, 0x68, 0xFFFFFFED, false},
        EntryCase{"from_handler", {kHandlerXpsr, 0, 0x20010000, 0x20008000}, true, 0x2000FFE0, 0x20,
                  0xFFFFFFF1, false},
        EntryCase{"fp_from_handler", {kHandlerXpsr, kFpca, 0x2001000C, 0}, true, 0x2000FFA0, 0x68,
                  0xFFFFFFE1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever the frame, returning with the EXC_RETURN that entry produced restores the
// interrupted state exactly: registers, both stack pointers, CONTROL, xPSR (IT bits too).
TEST_P(Entry, ReturnWithItsExcReturnRestoresTheInterruptedState) {
  const EntryCase c = GetParam();
  Sram sram;
  const FrameRegisters before = sample_registers();
  const ExceptionEntry e = enter_exception({c.state, before, kPendSv, 0x08000301, c.stkalign}, sram.view());
  sram.store(e);
  const ExceptionReturn r = return_from_exception(e.state, e.exc_return, sram.view());
  ASSERT_EQ(r.fault, ReturnFault::None);
  EXPECT_EQ(r.returning_from, kPendSv);
  EXPECT_EQ(r.fp, c.frame_bytes == 0x68);
  EXPECT_EQ(r.state.xpsr, c.state.xpsr);
  EXPECT_EQ(r.state.control, c.state.control);
  EXPECT_EQ(r.state.msp, c.state.msp);
  EXPECT_EQ(r.state.psp, c.state.psp);
  EXPECT_EQ(r.registers.r, before.r);
  EXPECT_EQ(r.registers.r12, before.r12);
  EXPECT_EQ(r.registers.lr, before.lr);
  EXPECT_EQ(r.registers.pc, before.pc | 1u) << "the stacked T bit rides on the PC";
  if (r.fp) {
    EXPECT_EQ(r.registers.s, before.s);
    EXPECT_EQ(r.registers.fpscr, before.fpscr);
  }
}

TEST(Entry, AVectorWithoutTheThumbBitClearsT) {
  Sram sram;
  const ExceptionEntry e =
      enter_exception({{kThreadXpsr, 0, 0x20010000, 0}, {}, kPendSv, 0x08000300, true}, sram.view());
  EXPECT_EQ(e.state.xpsr & kT, 0u);
}

TEST(Entry, AFrameBelowTheStackMemoryIsNotStacked) {
  Sram sram;
  const ExceptionEntry e =
      enter_exception({{kThreadXpsr, 0, kSram + 0x10, 0}, {}, kPendSv, 0x08000301, true}, sram.view());
  EXPECT_FALSE(e.stacked);
  EXPECT_EQ(e.frame, kSram - 0x10);
}

// --- return on its own ------------------------------------------------------------------

// A frame stacked by hand at 0x2000FF00, with the given stacked xPSR and a pad flag.
Sram frame_at_ff00(std::uint32_t stacked_xpsr, bool fp) {
  Sram sram;
  const std::uint32_t frame = 0x2000FF00 - kSram;
  std::vector<std::uint32_t> words = {1, 2, 3, 4, 12, 0xFFFFFFF9, 0x08000200, stacked_xpsr};
  if (fp) words.resize(26, 0x40000000);
  std::memcpy(sram.bytes.data() + frame, words.data(), words.size() * 4);
  return sram;
}

TEST(Return, ToAnOuterHandlerKeepsHandlerModeAndItsException) {
  const Sram sram = frame_at_ff00(kT | kSysTick | kPadded, false);
  const ExceptionReturn r =
      return_from_exception({kT | kPendSv, 0, 0x2000FF00, 0x20008000}, 0xFFFFFFF1, sram.view());
  ASSERT_EQ(r.fault, ReturnFault::None);
  EXPECT_EQ(r.returning_from, kPendSv);
  EXPECT_EQ(r.state.xpsr, kT | kSysTick) << "bit 9 is not part of the restored xPSR";
  EXPECT_EQ(r.state.msp, 0x2000FF24u) << "the padding word is given back";
  EXPECT_EQ(r.state.psp, 0x20008000u);
  EXPECT_EQ(r.registers.pc, 0x08000201u);
}

// FPCA after the return follows the frame EXC_RETURN names, not CONTROL in the handler.
TEST(Return, FpcaFollowsTheFrameType) {
  for (bool fp : {false, true}) {
    const Sram sram = frame_at_ff00(kT, fp);
    const ExceptionReturn r = return_from_exception({kT | kPendSv, fp ? 0u : kFpca, 0x2000FF00, 0},
                                                    fp ? 0xFFFFFFE9 : 0xFFFFFFF9, sram.view());
    ASSERT_EQ(r.fault, ReturnFault::None);
    EXPECT_EQ(r.state.control, fp ? kFpca : 0u) << "fp " << fp;
    EXPECT_EQ(r.state.msp, 0x2000FF00u + (fp ? 0x68 : 0x20));
    EXPECT_EQ(r.registers.fpscr, fp ? 0x40000000u : 0u);
  }
}

struct BadReturnCase {
  const char* name;
  std::uint32_t ipsr;          // the exception being left (0: thread mode)
  std::uint32_t exc_return;
  std::uint32_t stacked_ipsr;  // the exception number in the stacked xPSR
  std::uint32_t msp;
  ReturnFault fault;
};

class BadReturn : public ::testing::TestWithParam<BadReturnCase> {};

TEST_P(BadReturn, IsRefused) {
  const BadReturnCase c = GetParam();
  const Sram sram = frame_at_ff00(kT | c.stacked_ipsr, false);
  const ExceptionReturn r = return_from_exception({kT | c.ipsr, 0, c.msp, 0}, c.exc_return, sram.view());
  EXPECT_EQ(r.fault, c.fault);
}

INSTANTIATE_TEST_SUITE_P(
    All, BadReturn,
    ::testing::Values(
        BadReturnCase{"reserved_kind", kPendSv, 0xFFFFFFF5, 0, 0x2000FF00, ReturnFault::InvalidReturn},
        BadReturnCase{"reserved_kind_0", kPendSv, 0xFFFFFFF0, 0, 0x2000FF00, ReturnFault::InvalidReturn},
        BadReturnCase{"upper_bits_clear", kPendSv, 0xFFFFFF79, 0, 0x2000FF00, ReturnFault::InvalidReturn},
        BadReturnCase{"from_thread_mode", 0, 0xFFFFFFF9, 0, 0x2000FF00, ReturnFault::InvalidReturn},
        BadReturnCase{"to_thread_with_an_exception_stacked", kPendSv, 0xFFFFFFF9, kSysTick, 0x2000FF00,
                      ReturnFault::InvalidReturn},
        BadReturnCase{"to_handler_with_none_stacked", kPendSv, 0xFFFFFFF1, 0, 0x2000FF00,
                      ReturnFault::InvalidReturn},
        BadReturnCase{"frame_past_the_end", kPendSv, 0xFFFFFFF9, 0, kSram + kSramSize - 0x1C,
                      ReturnFault::Unstacking},
        BadReturnCase{"frame_below_the_start", kPendSv, 0xFFFFFFF9, 0, kSram - 0x20,
                      ReturnFault::Unstacking}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vsim::testing
