// The exception vector table of the linked image, word by word: where it lies, what each
// system word holds, and that every device word is either a weak alias of Default_Handler or
// a reserved zero in the STM32F401xB/C/D/E numbering.
#include <elf.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "image/elf_file.hpp"
#include "image/firmware_build.hpp"

namespace {

// Reads the vector table out of the ELF as 32-bit words and compares each with the address of the
// symbol that belongs at that position, so a handler in the wrong slot shows up as a wrong word.
// The two name arrays are the expected layout, one indexed by word and the other by device
// interrupt number. word() supplies the actual side and thumb_address() the expected one, in the
// form the processor wants. The ElfFile is parsed once, and the tests only read it.
constexpr std::uint32_t kFlashBase = 0x08000000;
constexpr int kSystemWords = 16;
// 16 + 85 = 101 words of 4 bytes make the 0x194 bytes expected of the table. Device interrupt 40,
// EXTI15_10, is word 56, at 0x080000E0.
constexpr int kDeviceWords = 85;

// Device interrupt n lies in word 16 + n; nullptr marks a position the chip leaves unused.
constexpr std::array<const char*, kDeviceWords> kDeviceHandlers = {
    "WWDG_IRQHandler", "PVD_IRQHandler", "TAMP_STAMP_IRQHandler", "RTC_WKUP_IRQHandler",
    "FLASH_IRQHandler", "RCC_IRQHandler", "EXTI0_IRQHandler", "EXTI1_IRQHandler",
    "EXTI2_IRQHandler", "EXTI3_IRQHandler", "EXTI4_IRQHandler", "DMA1_Stream0_IRQHandler",
    "DMA1_Stream1_IRQHandler", "DMA1_Stream2_IRQHandler", "DMA1_Stream3_IRQHandler",
    "DMA1_Stream4_IRQHandler", "DMA1_Stream5_IRQHandler", "DMA1_Stream6_IRQHandler",
    "ADC_IRQHandler", nullptr, nullptr, nullptr, nullptr, "EXTI9_5_IRQHandler",
    "TIM1_BRK_TIM9_IRQHandler", "TIM1_UP_TIM10_IRQHandler", "TIM1_TRG_COM_TIM11_IRQHandler",
    "TIM1_CC_IRQHandler", "TIM2_IRQHandler", "TIM3_IRQHandler", "TIM4_IRQHandler",
    "I2C1_EV_IRQHandler", "I2C1_ER_IRQHandler", "I2C2_EV_IRQHandler", "I2C2_ER_IRQHandler",
    "SPI1_IRQHandler", "SPI2_IRQHandler", "USART1_IRQHandler", "USART2_IRQHandler", nullptr,
    "EXTI15_10_IRQHandler", "RTC_Alarm_IRQHandler", "OTG_FS_WKUP_IRQHandler", nullptr, nullptr,
    nullptr, nullptr, "DMA1_Stream7_IRQHandler", nullptr, "SDIO_IRQHandler", "TIM5_IRQHandler",
    "SPI3_IRQHandler", nullptr, nullptr, nullptr, nullptr, "DMA2_Stream0_IRQHandler",
    "DMA2_Stream1_IRQHandler", "DMA2_Stream2_IRQHandler", "DMA2_Stream3_IRQHandler",
    "DMA2_Stream4_IRQHandler", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "OTG_FS_IRQHandler", "DMA2_Stream5_IRQHandler", "DMA2_Stream6_IRQHandler",
    "DMA2_Stream7_IRQHandler", "USART6_IRQHandler", "I2C3_EV_IRQHandler", "I2C3_ER_IRQHandler",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "FPU_IRQHandler", nullptr,
    nullptr, "SPI4_IRQHandler"};

// Words 1 to 15; nullptr marks a reserved word. Word 0 is the stack pointer.
constexpr std::array<const char*, kSystemWords> kSystemHandlers = {
    nullptr, "Reset_Handler", "NMI_Handler", "HardFault_Handler", "MemManage_Handler",
    "BusFault_Handler", "UsageFault_Handler", nullptr, nullptr, nullptr, nullptr, "SVC_Handler",
    "DebugMon_Handler", nullptr, "PendSV_Handler", "SysTick_Handler"};

// Holds the parsed image for the whole suite; the helpers read through elf_ and so work only
// between suite set-up and tear-down.
class VectorTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { elf_ = std::make_unique<image::ElfFile>(image::firmware_elf()); }
  static void TearDownTestSuite() { elf_.reset(); }

  static std::uint32_t word(int index) { return elf_->word_at(kFlashBase + 4u * static_cast<unsigned>(index)); }
  // Cortex-M runs Thumb code only, and bit 0 of a vector must be set to say so. Setting it with OR
  // gives the same result whether or not the symbol value already carries it.
  static std::uint32_t thumb_address(const char* function) {
    return static_cast<std::uint32_t>(elf_->value_of(function)) | 1u;
  }

  static std::unique_ptr<image::ElfFile> elf_;
};
std::unique_ptr<image::ElfFile> VectorTable::elf_;

// Section and symbol must agree in both address and size, which leaves no room in .isr_vector for
// anything besides the table.
TEST_F(VectorTable, FillsTheFirst0x194BytesOfFlash) {
  const image::Section* table = elf_->section(".isr_vector");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->address, kFlashBase);
  EXPECT_EQ(table->size, 0x194u);
  EXPECT_EQ(elf_->value_of("g_pfnVectors"), kFlashBase);
  EXPECT_EQ(elf_->symbol("g_pfnVectors")->size, 0x194u);
}

TEST_F(VectorTable, SystemWords) {
  // The initial stack pointer is a plain address without the Thumb bit. Checking the literal as
  // well as _estack catches a linker script in which symbol and word move together.
  EXPECT_EQ(word(0), 0x20018000u);
  EXPECT_EQ(word(0), elf_->value_of("_estack"));
  // Starts at 1 because the null entry at index 0 stands for the stack pointer, not for a reserved
  // zero word.
  for (int i = 1; i < kSystemWords; ++i) {
    SCOPED_TRACE("word " + std::to_string(i));
    if (kSystemHandlers[i] == nullptr) {
      EXPECT_EQ(word(i), 0u);
      continue;
    }
    EXPECT_EQ(word(i), thumb_address(kSystemHandlers[i])) << kSystemHandlers[i];
    // The firmware supplies every system handler; none may fall back to the catch-all.
    EXPECT_NE(word(i), thumb_address("Default_Handler")) << kSystemHandlers[i];
  }
}

// Checks each used position twice: the word must hold the default handler's address, and the named
// symbol must be a weak alias of it. The weak binding lets a module define a handler of that name
// without a duplicate-definition error.
TEST_F(VectorTable, DeviceWordsAreWeakAliasesOfDefaultHandlerOrZero) {
  const std::uint32_t default_handler = thumb_address("Default_Handler");
  int named = 0;
  for (int n = 0; n < kDeviceWords; ++n) {
    SCOPED_TRACE("device interrupt " + std::to_string(n) + ", word " + std::to_string(kSystemWords + n));
    const std::uint32_t value = word(kSystemWords + n);
    if (kDeviceHandlers[n] == nullptr) {
      EXPECT_EQ(value, 0u);
      continue;
    }
    // Counts the positions that carry a name, as a check on the expectation table itself.
    ++named;
    EXPECT_EQ(value, default_handler) << kDeviceHandlers[n];
    const auto alias = elf_->symbol(kDeviceHandlers[n]);
    ASSERT_TRUE(alias.has_value()) << kDeviceHandlers[n];
    EXPECT_EQ(alias->binding, STB_WEAK) << kDeviceHandlers[n];
    EXPECT_EQ(alias->value | 1u, default_handler) << kDeviceHandlers[n];
  }
  // 56 handlers and 29 reserved positions make up the 85 device words; a name lost from the array
  // would change the count.
  EXPECT_EQ(named, 56);
}

// In 0xE7FE the low 11 bits, 0x7FE, are -2 halfwords, or -4 bytes, which cancels the Thumb PC
// reading 4 ahead. The opcode is fetched with bit 0 cleared, since instructions lie at even
// addresses.
TEST_F(VectorTable, ResetHandlerIsWeakAndDefaultHandlerBranchesToItself) {
  EXPECT_EQ(elf_->symbol("Reset_Handler")->binding, STB_WEAK);
  // The loop label and the handler's entry are the same address, so nothing runs before the loop.
  EXPECT_EQ(elf_->value_of("Infinite_Loop") | 1u, thumb_address("Default_Handler"));
  // Thumb "b ." : unconditional branch with offset -4 from the prefetched PC.
  EXPECT_EQ(elf_->halfword_at(elf_->value_of("Default_Handler") & ~std::uint64_t{1}), 0xE7FEu);
  // Two bytes are a single halfword, so the branch is the whole function.
  EXPECT_EQ(elf_->symbol("Default_Handler")->size, 2u);
}

}  // namespace
