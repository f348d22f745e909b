// From reset to the first instruction of main: the zeroed and initialised storage, the clock
// global, the FPU access and the vector table base, after power-on and after a warm reset.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "firmware_board.hpp"

namespace board_test {
namespace {

constexpr std::uint32_t kScbVtor = 0xE000ED08;
constexpr std::uint32_t kScbCpacr = 0xE000ED88;
constexpr std::uint32_t kCpacrCp10Cp11Full = 0x00F00000;
constexpr std::uint8_t kJunk = 0xA5;
// The reset sequence neither clears nor fills the reserve above .bss.
constexpr std::uint32_t kReserveBytes = 0x600;

class Boot : public FirmwareBoard {
 protected:
  std::vector<std::uint8_t> ram(std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint8_t> bytes(to - from);
    h().read(from, bytes);
    return bytes;
  }

  // What main may rely on at its first instruction, whatever RAM held before.
  void expect_main_entry_state(const std::vector<std::uint8_t>& reserve_before) {
    const std::uint32_t sbss = addr("_sbss"), ebss = addr("_ebss");
    const std::vector<std::uint8_t> bss = ram(sbss, ebss);
    for (std::size_t i = 0; i < bss.size(); ++i)
      ASSERT_EQ(bss[i], 0) << "first non-zero .bss byte at 0x" << std::hex << sbss + i << " ("
                           << h().image().describe(static_cast<std::uint32_t>(sbss + i)) << ")";

    const std::uint32_t sdata = addr("_sdata"), edata = addr("_edata"), sidata = addr("_sidata");
    EXPECT_EQ(ram(sdata, edata), ram(sidata, sidata + (edata - sdata))) << ".data differs from its load image";
    EXPECT_EQ(sym<std::uint32_t>("SystemCoreClock"), 16'000'000u);

    EXPECT_EQ(reg32(kScbCpacr) & kCpacrCp10Cp11Full, kCpacrCp10Cp11Full);
    EXPECT_EQ(reg32(kScbVtor), 0u);

    const std::uint32_t end = addr("_end");
    EXPECT_EQ(ram(end, end + kReserveBytes), reserve_before) << "the reserve above .bss was touched";
  }
};

TEST_F(Boot, MainStartsOnZeroedBssAndCopiedDataWhateverRamHeld) {
  // RAM of a powered board holds anything; junk from .data to beyond the reserve shows
  // whether the reset sequence really copies and clears.
  const std::uint32_t end = addr("_end");
  const std::vector<std::uint8_t> junk(end + kReserveBytes - addr("_sdata"), kJunk);
  h().write(addr("_sdata"), junk);

  ASSERT_TRUE(run_to_main());
  expect_main_entry_state(std::vector<std::uint8_t>(kReserveBytes, kJunk));
}

TEST_F(Boot, WarmResetRestoresBssDataAndCoreSetUpButKeepsTheReserve) {
  // Streaming leaves .bss non-zero (tick, handles, samples), SystemCoreClock at 84 MHz and
  // the heap (the standard-output buffer, at the start of the reserve) written.
  ASSERT_TRUE(run_to_lines(3, ms(200)));
  ASSERT_NE(sym<std::uint32_t>("uwTick"), 0u);
  ASSERT_EQ(sym<std::uint32_t>("SystemCoreClock"), 84'000'000u);
  ASSERT_NE(sym<std::uint32_t>("__sbrk_heap_end"), 0u);
  const std::uint32_t end = addr("_end");
  const std::vector<std::uint8_t> reserve = ram(end, end + kReserveBytes);

  h().reset();
  ASSERT_TRUE(run_to_main());
  expect_main_entry_state(reserve);
}

}  // namespace
}  // namespace board_test
