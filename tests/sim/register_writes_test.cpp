// The idle detector reads back only the registers a pass's blocks may write and takes the
// others from its snapshot, so a write the decoder leaves out of BlockEffects::writes lets a
// changing loop pass for idle. The engine is the oracle: each block runs in it from a known
// register file, and every register it changed must be in the block's mask (xPSR's bit for
// the flags, GE, Q and the IT state).
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/thumb_decode.hpp"
#include "cpu_test_fixture.hpp"

namespace vsim::testing {
namespace {

constexpr Reg kCompared[16] = {Reg::R0, Reg::R1, Reg::R2,  Reg::R3,  Reg::R4,  Reg::R5, Reg::R6, Reg::R7,
                               Reg::R8, Reg::R9, Reg::R10, Reg::R11, Reg::R12, Reg::SP, Reg::LR, Reg::XPSR};
constexpr int kXpsr = 15;

struct WritesCase {
  const char* name;
  std::string code;            // the block, up to `block_end` (appended unless the code has it)
  std::vector<int> must;       // registers (15: xPSR) the run must change, so that a write
                               // left out of the mask cannot go unseen
  std::vector<std::pair<Reg, std::uint32_t>> set = {};  // operands other than the defaults
};

// Each register starts as a distinct SRAM address (a base for loads and stores), and SRAM
// holds words unlike any register, so every load changes its destination. Z and V start set
// (almost every flag-setting result clears them); GE and Q start clear.
std::vector<std::uint32_t> run_block(const WritesCase& c, std::uint16_t& mask) {
  std::string code = c.code;
  if (code.find("block_end:") == std::string::npos) code += "\nblock_end:\n";
  Machine m("reset:\n  b reset\n.align 2\nsnippet:\n" + code +
            "\n  b block_end\n.ltorg\n.align 2\nfar: .word 0\n");
  std::vector<std::uint8_t> sram(0x2000);
  for (std::size_t i = 0; i < sram.size(); i += 4) {
    const std::uint32_t w = 0xA5000000u | static_cast<std::uint32_t>(0x20000000 + i);
    for (int b = 0; b < 4; ++b) sram[i + b] = static_cast<std::uint8_t>(w >> (8 * b));
  }
  EXPECT_TRUE(m.cpu.write_memory(0x20000000, sram));
  for (int r = 0; r <= 12; ++r) m.cpu.set_reg(kCompared[r], 0x20000400u + 0x40u * r);
  m.cpu.set_reg(Reg::SP, 0x20001800);
  m.cpu.set_reg(Reg::LR, 0x08000F01);
  m.cpu.set_reg(Reg::XPSR, 0x51000000);  // Z, V, Thumb
  for (const auto& [r, v] : c.set) m.cpu.set_reg(r, v);
  m.cpu.set_reg(Reg::PC, m.at("snippet"));
  std::vector<std::uint32_t> before;
  for (Reg r : kCompared) before.push_back(m.cpu.reg(r));

  const std::uint32_t from = m.at("snippet") - 0x08000000, to = m.at("block_end") - 0x08000000;
  const std::span<const std::uint8_t> bytes(m.program.image.data() + from, to - from);
  mask = thumb::block_effects(bytes).writes;

  const RunResult r = m.run_to("block_end");
  EXPECT_EQ(r.reason, StopReason::Breakpoint) << c.name;
  std::vector<std::uint32_t> changed;
  for (int i = 0; i < 16; ++i)
    if (m.cpu.reg(kCompared[i]) != before[static_cast<std::size_t>(i)]) changed.push_back(static_cast<std::uint32_t>(i));
  return changed;
}

class BlockWritesInTheEngine : public ::testing::TestWithParam<WritesCase> {};

TEST_P(BlockWritesInTheEngine, EveryChangedRegisterIsInTheMask) {
  const WritesCase& c = GetParam();
  std::uint16_t mask = 0;
  const std::vector<std::uint32_t> changed = run_block(c, mask);
  for (int r : c.must)
    EXPECT_NE(std::find(changed.begin(), changed.end(), static_cast<std::uint32_t>(r)), changed.end())
        << "the fixture does not change register " << r;
  for (std::uint32_t r : changed)
    EXPECT_TRUE(mask & (1u << r)) << "register " << r << " changed but is not in the mask " << std::hex << mask;
}

INSTANTIATE_TEST_SUITE_P(
    Thumb, BlockWritesInTheEngine,
    ::testing::Values(
        WritesCase{"DataProcessing16", "adds r0, r1, r2\n ands r3, r4\n mvns r5, r6\n muls r7, r1, r7\n"
                                       "subs r1, #1\n movs r2, #0\n",
                   {0, 1, 2, 3, 5, 7, kXpsr}},
        WritesCase{"Compares", "cmp r0, r1\n", {kXpsr}},
        WritesCase{"DataProcessing32", "add.w r0, r1, #0x100\n orr r2, r3, #0xff00\n subs.w r4, r5, #1\n"
                                       "add r6, r7, r8, lsl #2\n eors.w r9, r10, r11, ror #3\n"
                                       "addw r12, r1, #0x123\n rsb r1, r3, #0\n",
                   {0, 1, 2, 4, 6, 9, 12, kXpsr}},
        WritesCase{"CompareWide", "cmn.w r2, r3\n", {kXpsr}},
        WritesCase{"Shifts", "lsls r0, r1, #3\n lsr.w r2, r3, r4\n asrs r5, r5, #1\n rors r6, r7\n"
                             "lsls.w r8, r9, #1\n",
                   {0, 2, 5, 6, 8, kXpsr}, {{Reg::R7, 3}}},
        WritesCase{"Multiplies", "mul r0, r1, r2\n mla r3, r4, r5, r6\n mls r7, r8, r9, r10\n", {0, 3, 7}},
        WritesCase{"LongMultiplies", "umull r0, r1, r2, r3\n smlal r4, r5, r6, r7\n umlal r8, r9, r10, r11\n",
                   {0, 1, 4, 5, 8, 9}},
        WritesCase{"Divides", "udiv r0, r1, r2\n sdiv r3, r4, r5\n", {0, 3}},
        WritesCase{"Loads16", "ldrb r5, [r1, r7]\n ldr r0, [r1, #4]\n ldrb r2, [r3, #1]\n ldrh r4, [r5, #2]\n ldrsh r6, [r7, r1]\n"
                              "ldr r1, [sp, #8]\n ldr r3, =0x12345678\n",
                   {0, 1, 2, 3, 4, 5, 6}, {{Reg::R1, 0x20000100}, {Reg::R7, 8}}},
        WritesCase{"Loads32", "ldr.w r0, [r1, #0x104]\n ldr r2, [r3, #-4]\n ldr r4, [r5, #4]!\n ldr r6, [r7], #4\n"
                              "ldrsb.w r8, [r9, r10, lsl #1]\n ldrh.w r11, [r12, #2]\n ldr.w r1, far\n"
                              "ldrsh r12, [r3, #-6]!\n ldrb r10, [r9], #-1\n",
                   {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {{Reg::R10, 4}}},
        WritesCase{"LoadMultiple", "ldm r0!, {r1, r2}\n pop {r3, r4}\n ldrd r5, r6, [r7, #8]!\n"
                                   "ldmdb r8!, {r9, r10}\n ldr r11, [sp], #4\n ldrd r12, lr, [r7]\n",
                   {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        WritesCase{"PopIntoHighAndLowRegisters", "pop.w {r4, r8, r12, lr}\n ldmia r0, {r0, r1}\n",
                   {0, 1, 4, 8, 12, 13, 14}},
        WritesCase{"Stores", "str r0, [r1, #4]!\n stmia r2!, {r3, r4}\n push {r5}\n strd r6, r7, [r8], #8\n"
                             "str r9, [r10], #-4\n strb r11, [r12, #-1]!\n",
                   {1, 2, 8, 10, 12, 13}},
        WritesCase{"Moves", "movs.w r7, #0\n mov r0, r1\n movs r2, #5\n mov.w r3, #0x1000\n movw r4, #0x1234\n movt r5, #0x5678\n"
                            "mov r8, r9\n mvn r6, #1\n",
                   {0, 2, 3, 4, 5, 6, 7, 8, kXpsr}},
        WritesCase{"AddressesAndSp", "adr r0, far\n adr.w r1, far\n add r2, sp, #16\n add r3, r8\n"
                                     "add sp, #8\n sub sp, #16\n add.w r4, sp, #4\n",
                   {0, 1, 2, 3, 4, 13}},
        WritesCase{"Mrs", "mrs r0, apsr\n mrs r1, primask\n", {0, 1}},
        WritesCase{"ItBlock", "ite eq\n moveq r0, r1\n movne r2, r3\n itt ne\n addne r4, r5\n movne r6, #1\n",
                   {0}},
        WritesCase{"BitFields", "bfi r0, r1, #4, #8\n bfc r2, #6, #4\n ubfx r3, r4, #2, #5\n sbfx r5, r6, #1, #3\n",
                   {0, 2, 3, 5}, {{Reg::R1, 0xFF}}},
        WritesCase{"SaturatingAdd", "qadd r0, r1, r2\n", {0, kXpsr}, {{Reg::R1, 0x7FFFFFFF}}},
        WritesCase{"Saturate", "ssat r3, #8, r4\n usat r5, #4, r6\n", {3, 5, kXpsr}},
        WritesCase{"SaturatingMultiply", "smlabb r0, r1, r2, r3\n", {0, kXpsr},
                   {{Reg::R1, 0x7FFF}, {Reg::R2, 0x7FFF}, {Reg::R3, 0x7FFFFFFF}}},
        WritesCase{"ParallelAddGe", "sadd8 r0, r1, r2\n", {0, kXpsr}},
        WritesCase{"Extends", "uxtb r0, r1\n sxth r2, r3\n uxth.w r4, r5, ror #8\n uxtab r6, r7, r8\n sxtb r7, r1\n",
                   {0, 2, 4, 6, 7}},
        WritesCase{"Reverse", "rev r0, r1\n rev16 r2, r3\n revsh r4, r5\n rbit r6, r7\n clz r8, r9\n rev.w r10, r11\n",
                   {0, 2, 4, 6, 8, 10}},
        WritesCase{"Exclusives", "ldrex r0, [r1]\n strex r2, r3, [r4]\n ldrexb r5, [r6]\n", {0, 2, 5}},
        WritesCase{"Call", "bl block_end\n nop\nblock_end:\n", {14}},
        WritesCase{"CallRegister", "ldr r0, =block_end + 1\n blx r0\n nop\nblock_end:\n", {0, 14}}),
    [](const auto& info) { return std::string(info.param.name); });

// The waits the firmware spends its time in write their loaded register and the flags, and
// nothing else: a mask that says more reads back registers no pass changes.
TEST(BlockWrites, APollingLoopWritesItsLoadAndTheFlags) {
  auto writes = [](std::vector<std::uint16_t> halfwords) {
    std::vector<std::uint8_t> b;
    for (std::uint16_t h : halfwords) {
      b.push_back(static_cast<std::uint8_t>(h));
      b.push_back(static_cast<std::uint8_t>(h >> 8));
    }
    return thumb::block_effects(b).writes;
  };
  // ldr r3, [r2, #4]; tst r3, #0x80 (32-bit); beq.n back
  EXPECT_EQ(writes({0x6853, 0xf013, 0x0f80, 0xd0fb}), (1u << 3) | thumb::kWritesXpsr);
  // ldr.w r12, [r3]; lsls r1, r1, #24 ... : ldr.w r12,[r3,#0]; cmp r12, #0; bne
  EXPECT_EQ(writes({0xf8d3, 0xc000, 0xf1bc, 0x0f00, 0xd1fa}), (1u << 12) | thumb::kWritesXpsr);
  // IT moves the IT state, which is xPSR's (a breakpoint does not stop the engine inside an
  // IT block, so the engine table above cannot show it).
  EXPECT_EQ(writes({0xbf08}), thumb::kWritesXpsr);
  // An instruction the decoder does not know, or a block cut inside one: everything.
  EXPECT_EQ(writes({0xee10, 0x0a10}), thumb::kWritesAll);  // VMOV r0, s0
  EXPECT_EQ(writes({0xf8d3}), thumb::kWritesAll);
  EXPECT_EQ(writes({}), thumb::kWritesAll);
}

}  // namespace
}  // namespace vsim::testing
