// Real link attempts: the firmware's own objects, platform library and linker script, linked
// once more with one extra module, show that a handler definition binds by name to exactly
// its vector word and that the heap and stack reserve refuses a static footprint that does
// not leave it room.
#include <elf.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "image/elf_file.hpp"
#include "image/firmware_build.hpp"

namespace {

constexpr std::uint64_t kFlashBase = 0x08000000;
constexpr std::uint64_t kRamEnd = 0x20018000;
constexpr int kVectorWords = 101;

std::vector<std::uint32_t> vector_table(const image::ElfFile& elf) {
  std::vector<std::uint32_t> words;
  for (int i = 0; i < kVectorWords; ++i) words.push_back(elf.word_at(kFlashBase + 4u * static_cast<unsigned>(i)));
  return words;
}

class Relink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { image_ = std::make_unique<image::ElfFile>(image::firmware_elf()); }
  static void TearDownTestSuite() { image_.reset(); }

  static std::unique_ptr<image::ElfFile> image_;
  image::Relinker relinker_;
};
std::unique_ptr<image::ElfFile> Relink::image_;

// Without this the other tests would compare against a link that differs from the build's.
TEST_F(Relink, TheImagesObjectsAloneReproduceTheImage) {
  const image::LinkAttempt attempt = relinker_.link_with("");
  ASSERT_TRUE(attempt.linked) << attempt.diagnostics;
  const image::ElfFile relinked(attempt.elf);
  for (const image::Section& original : image_->sections()) {
    if (!(original.flags & SHF_ALLOC)) continue;
    SCOPED_TRACE(original.name);
    const image::Section* copy = relinked.section(original.name);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->address, original.address);
    EXPECT_EQ(copy->size, original.size);
    EXPECT_EQ(copy->contents, original.contents);
  }
}

TEST_F(Relink, DefiningExti15_10HandlerTakesOverWord56Only) {
  const image::LinkAttempt attempt =
      relinker_.link_with("extern \"C\" void EXTI15_10_IRQHandler(void) { for (;;) { } }\n");
  ASSERT_TRUE(attempt.linked) << attempt.diagnostics;
  const image::ElfFile relinked(attempt.elf);

  const auto handler = relinked.symbol("EXTI15_10_IRQHandler");
  ASSERT_TRUE(handler.has_value());
  EXPECT_EQ(handler->binding, STB_GLOBAL);

  const std::vector<std::uint32_t> before = vector_table(*image_);
  const std::vector<std::uint32_t> after = vector_table(relinked);
  for (int i = 0; i < kVectorWords; ++i) {
    if (i == 56) {
      EXPECT_EQ(after[i], static_cast<std::uint32_t>(handler->value) | 1u);
      EXPECT_NE(after[i], before[i]);
    } else {
      EXPECT_EQ(after[i], before[i]) << "word " << i;
    }
  }
}

TEST_F(Relink, StaticDataMustLeaveTheHeapAndStackReserveFree) {
  const std::uint64_t free_above_bss = kRamEnd - image_->value_of("_ebss");
  struct Case {
    const char* what;
    std::uint64_t left_free;
    bool links;
  };
  const std::vector<Case> cases = {{"exactly the reserve left", 0x600, true},
                                   {"one word short of the reserve", 0x5FC, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GT(free_above_bss, c.left_free);
    const std::uint64_t block = free_above_bss - c.left_free;
    // --undefined makes the otherwise unreferenced block a root of --gc-sections.
    const image::LinkAttempt attempt = relinker_.link_with(
        "extern \"C\" { alignas(4) unsigned char vornak_probe_block[" + std::to_string(block) + "]; }\n",
        {"-Wl,--undefined=vornak_probe_block"});
    EXPECT_EQ(attempt.linked, c.links) << attempt.diagnostics;
    if (attempt.linked) {
      const image::ElfFile relinked(attempt.elf);
      EXPECT_EQ(relinked.value_of("_ebss"), kRamEnd - c.left_free);
      EXPECT_EQ(relinked.symbol("vornak_probe_block")->size, block);
    } else {
      EXPECT_NE(attempt.diagnostics.find("region `RAM' overflowed"), std::string::npos) << attempt.diagnostics;
    }
  }
}

}  // namespace
