// The names a debugger and the board harness reach in the optimised image: the firmware's
// global state with its size and storage, and the operations followed or called by name.
// Link-time optimisation may fold a global that nothing writes into a constant, or a function
// into its only caller; each of these must still be in the symbol table as itself.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "image/elf_file.hpp"
#include "image/firmware_build.hpp"

namespace {

// `name` is in the symbol table as a symbol of `type` stored in `section`, `size` bytes long
// (or of some size, without one).
void expect_symbol(const image::ElfFile& elf, const char* name, unsigned char type, const char* section,
                   std::optional<std::uint64_t> size = std::nullopt) {
  SCOPED_TRACE(name);
  const auto symbol = elf.symbol(name);
  if (!symbol) {
    ADD_FAILURE() << "not in the symbol table";
    return;
  }
  EXPECT_EQ(symbol->type, type);
  if (size) {
    EXPECT_EQ(symbol->size, *size);
  } else {
    EXPECT_GT(symbol->size, 0u);
  }
  EXPECT_EQ(elf.section_at(symbol->section_index).name, section);
}

TEST(NamedState, GlobalsAreObjectsOfTheirSizeInTheirSection) {
  const image::ElfFile elf(image::firmware_elf());
  const struct {
    const char* name;
    std::uint64_t size;
    const char* section;
  } globals[] = {
      {"uwTick", 4, ".bss"},           {"uwTickFreq", 1, ".data"},      {"uwTickPrio", 4, ".data"},
      {"SystemCoreClock", 4, ".data"}, {"AHBPrescTable", 16, ".rodata"}, {"APBPrescTable", 8, ".rodata"},
      {"s00", 1, ".bss"},              {"s01", 1, ".bss"},              {"s10", 1, ".bss"},
      {"s11", 1, ".bss"},              {"s20", 1, ".bss"},              {"s21", 1, ".bss"},
      {"acc_x", 2, ".bss"},            {"acc_y", 2, ".bss"},            {"acc_z", 2, ".bss"},
  };
  for (const auto& g : globals) expect_symbol(elf, g.name, STT_OBJECT, g.section, g.size);
  // The handles: their size is the platform's business, their storage zero at start.
  for (const char* handle : {"hi2c1", "huart2"}) expect_symbol(elf, handle, STT_OBJECT, ".bss");
}

TEST(NamedState, OperationsAreFunctionsOfTheirOwn) {
  const image::ElfFile elf(image::firmware_elf());
  for (const char* name : {
           // the firmware's own
           "main", "SystemInit", "SystemClock_Config", "Error_Handler", "monitor_acc", "acc_reg_read",
           "acc_reg_write", "my_wait", "BSP_I2C1_ReadReg", "BSP_I2C1_WriteReg",
           // the platform's, as the firmware calls them
           "HAL_Init", "HAL_Delay", "HAL_IncTick", "HAL_GetTick", "HAL_InitTick", "HAL_RCC_OscConfig",
           "HAL_RCC_GetSysClockFreq", "HAL_RCC_GetHCLKFreq", "HAL_RCC_GetPCLK1Freq", "HAL_RCC_GetPCLK2Freq",
           "HAL_GPIO_Init", "HAL_GPIO_WritePin", "HAL_GPIO_TogglePin", "HAL_I2C_Init", "HAL_I2C_Mem_Read",
           "HAL_I2C_GetError", "HAL_UART_Init"}) {
    expect_symbol(elf, name, STT_FUNC, ".text");
  }
}

}  // namespace
