// What the decoder says a block can change decides whether the idle detector may prove a
// loop idle: an instruction taken for harmless that writes memory elsewhere, an FP or
// special register, or SP in an undecoded way would let a changing loop be skipped.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/thumb_decode.hpp"

namespace vsim::thumb {
namespace {

struct EffectsCase {
  const char* name;
  std::vector<std::uint16_t> halfwords;
  bool opaque;
  bool stores;
  std::int32_t store_low, store_high;
  std::uint32_t sp_down, sp_up;
};

class BlockEffectsOf : public ::testing::TestWithParam<EffectsCase> {};

TEST_P(BlockEffectsOf, Instructions) {
  const EffectsCase& c = GetParam();
  std::vector<std::uint8_t> bytes;
  for (std::uint16_t h : c.halfwords) {
    bytes.push_back(static_cast<std::uint8_t>(h));
    bytes.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  const BlockEffects e = block_effects(bytes);
  EXPECT_EQ(e.opaque, c.opaque);
  if (c.opaque) return;
  EXPECT_EQ(e.stores, c.stores);
  if (c.stores) {
    EXPECT_EQ(e.store_low, c.store_low);
    EXPECT_EQ(e.store_high, c.store_high);
  }
  EXPECT_EQ(e.sp_down, c.sp_down);
  EXPECT_EQ(e.sp_up, c.sp_up);
}

INSTANTIATE_TEST_SUITE_P(
    Thumb, BlockEffectsOf,
    ::testing::Values(
        // Polling: loads, compares, branches only.
        EffectsCase{"LoadCompareBranch", {0x6813, 0x1a5b, 0x4283, 0xd3fb}, false, false, 0, 0, 0, 0},
        // A counted wait on stack slots: str r3,[sp,#4]; str r3,[sp]; ldr r3,[sp].
        EffectsCase{"StackSlots", {0x9301, 0x9300, 0x9b00}, false, true, 0, 8, 0, 0},
        EffectsCase{"PushPop", {0xb530, 0xbd30}, false, true, 0, 12, 12, 12},
        EffectsCase{"PushWPopW", {0xe92d, 0x41f0, 0xe8bd, 0x81f0}, false, true, 0, 24, 24, 24},
        EffectsCase{"SubAddSp", {0xb082, 0xb002}, false, false, 0, 0, 8, 8},
        EffectsCase{"StrdSpNegative", {0xe94d, 0x2302}, false, true, -8, 0, 0, 0},
        EffectsCase{"StrWSpImm12", {0xf8cd, 0x3010}, false, true, 16, 20, 0, 0},
        EffectsCase{"SinglePushPop", {0xf84d, 0x3d04, 0xf85d, 0x3b04}, false, true, 0, 4, 4, 4},
        // Everything else that writes state the detector does not compare.
        EffectsCase{"StrThroughRegister", {0x6011}, true, false, 0, 0, 0, 0},
        EffectsCase{"StrbRegisterOffset", {0x5488}, true, false, 0, 0, 0, 0},
        EffectsCase{"Stm", {0xc00c}, true, false, 0, 0, 0, 0},
        EffectsCase{"StrWThroughRegister", {0xf8c6, 0xc004}, true, false, 0, 0, 0, 0},
        EffectsCase{"StrdThroughRegister", {0xe9c0, 0x2300}, true, false, 0, 0, 0, 0},
        EffectsCase{"Strex", {0xe840, 0x1200}, true, false, 0, 0, 0, 0},
        EffectsCase{"Vstr", {0xed8d, 0x0a00}, true, false, 0, 0, 0, 0},
        EffectsCase{"VmovToFp", {0xee00, 0x0a10}, true, false, 0, 0, 0, 0},
        EffectsCase{"Msr", {0xf380, 0x8810}, true, false, 0, 0, 0, 0},
        EffectsCase{"Cpsid", {0xb672}, true, false, 0, 0, 0, 0},
        EffectsCase{"MovSp", {0x4685}, true, false, 0, 0, 0, 0},
        EffectsCase{"SubWSp", {0xf1ad, 0x0d08}, true, false, 0, 0, 0, 0},
        EffectsCase{"Svc", {0xdf00}, true, false, 0, 0, 0, 0},
        EffectsCase{"Wfi", {0xbf30}, true, false, 0, 0, 0, 0},
        EffectsCase{"TruncatedWide", {0xf8cd}, true, false, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vsim::thumb
