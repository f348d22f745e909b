// The object module main (the application module compiled on its own) and the system-call
// names of the linked image: which names each supplies and needs, unmangled, with the
// binding newlib and the platform rely on.
#include <elf.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "image/elf_file.hpp"
#include "image/firmware_build.hpp"

namespace {

std::set<std::string> global_names(const image::ElfFile& elf, bool defined) {
  std::set<std::string> names;
  for (const image::Symbol& s : elf.symbols()) {
    if (s.binding == STB_LOCAL || s.type == STT_FILE || s.type == STT_SECTION) continue;
    // -g3 under link-time optimisation names the module's macro table in a debug section;
    // only names in loaded sections reach the program.
    if (s.section_index != SHN_UNDEF && s.section_index < SHN_LORESERVE &&
        !(elf.sections().at(s.section_index).flags & SHF_ALLOC))
      continue;
    if ((s.section_index != SHN_UNDEF) == defined) names.insert(s.name);
  }
  return names;
}

TEST(MainObject, SuppliesExactlyTheApplicationsNames) {
  const image::ElfFile main_object(image::firmware_dir() / "main.o");
  const std::set<std::string> functions = {
      "main", "monitor_acc", "acc_reg_read", "acc_reg_write", "my_wait", "BSP_I2C1_ReadReg",
      "BSP_I2C1_WriteReg", "_write", "SystemClock_Config", "Error_Handler"};
  struct Global {
    const char* name;
    std::uint64_t size;  // 0: the platform's handle type decides
  };
  const std::vector<Global> globals = {{"hi2c1", 0}, {"huart2", 0}, {"s00", 1},   {"s01", 1},
                                       {"s10", 1},   {"s11", 1},    {"s20", 1},   {"s21", 1},
                                       {"acc_x", 2}, {"acc_y", 2},  {"acc_z", 2}};

  std::set<std::string> expected = functions;
  for (const Global& g : globals) expected.insert(g.name);
  // Exact: the set-up functions MX_*_Init stay private and nothing leaks with a mangled name.
  EXPECT_EQ(global_names(main_object, true), expected);

  for (const std::string& name : functions) {
    const auto symbol = main_object.symbol(name);
    ASSERT_TRUE(symbol.has_value()) << name;
    EXPECT_EQ(symbol->type, STT_FUNC) << name;
    EXPECT_EQ(symbol->binding, STB_GLOBAL) << name;
  }
  // Zero at start: all of them in zero-initialised storage.
  for (const Global& g : globals) {
    const auto symbol = main_object.symbol(g.name);
    ASSERT_TRUE(symbol.has_value()) << g.name;
    EXPECT_EQ(symbol->type, STT_OBJECT) << g.name;
    EXPECT_EQ(main_object.section_at(symbol->section_index).type, SHT_NOBITS) << g.name;
    if (g.size != 0) {
      EXPECT_EQ(symbol->size, g.size) << g.name;
    }
  }
}

TEST(MainObject, NeedsOnlyThePlatformOperationsItCallsAndTheLibrary) {
  const image::ElfFile main_object(image::firmware_dir() / "main.o");
  const std::set<std::string> expected = {
      "HAL_Init",         "HAL_RCC_OscConfig",  "HAL_RCC_ClockConfig", "HAL_GPIO_Init",
      "HAL_GPIO_WritePin", "HAL_GPIO_TogglePin", "HAL_I2C_Init",        "HAL_I2C_Mem_Read",
      "HAL_I2C_Mem_Write", "HAL_I2C_GetError",   "HAL_UART_Init",       "HAL_UART_Transmit",
      "HAL_Delay",        "printf",             "puts",                "memset"};
  EXPECT_EQ(global_names(main_object, false), expected);
}

TEST(ImageSymbols, SystemCallsAndHooksHaveTheBindingTheirCallersExpect) {
  const image::ElfFile elf(image::firmware_elf());
  struct Expected {
    const char* name;
    unsigned char binding;
  };
  // _read alone stays replaceable; the platform's weak hook defaults must have been replaced.
  // Error_Handler stays a function of its own, where a debugger stops on a failed set-up step,
  // instead of being inlined into its callers and dropped.
  const std::vector<Expected> expected = {
      {"_read", STB_WEAK},          {"_write", STB_GLOBAL},          {"_close", STB_GLOBAL},
      {"_fstat", STB_GLOBAL},       {"_isatty", STB_GLOBAL},         {"_lseek", STB_GLOBAL},
      {"_sbrk", STB_GLOBAL},        {"SystemInit", STB_GLOBAL},      {"HAL_MspInit", STB_GLOBAL},
      {"HAL_I2C_MspInit", STB_GLOBAL}, {"HAL_UART_MspInit", STB_GLOBAL}, {"SysTick_Handler", STB_GLOBAL},
      {"Error_Handler", STB_GLOBAL}};
  for (const Expected& e : expected) {
    const auto symbol = elf.symbol(e.name);
    ASSERT_TRUE(symbol.has_value()) << e.name;
    EXPECT_NE(symbol->section_index, SHN_UNDEF) << e.name;
    EXPECT_EQ(symbol->type, STT_FUNC) << e.name;
    EXPECT_EQ(symbol->binding, e.binding) << e.name;
  }
  // No module defines the optional character source; _read must not depend on it existing.
  const auto hook = elf.symbol("__io_getchar");
  if (hook) {
    EXPECT_EQ(hook->section_index, SHN_UNDEF);
  }

  // The heap break is private to its module.
  const auto heap_end = elf.symbol("__sbrk_heap_end");
  ASSERT_TRUE(heap_end.has_value());
  EXPECT_EQ(heap_end->binding, STB_LOCAL);
}

}  // namespace
