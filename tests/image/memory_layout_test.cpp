// The link's memory layout: output sections in their order and regions, the boundary symbols
// the reset code and the heap depend on, and the flash images (.bin, .hex) built beside the ELF.
#include <elf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "image/elf_file.hpp"
#include "image/firmware_build.hpp"

namespace {

// Parses the linked ELF once and checks it from three sides: section headers against the flash and
// RAM ranges below, linker symbols against the bounds of those sections, and the two programmer
// files against bytes rebuilt from the ELF. The tests only read the shared ElfFile, so they do not
// depend on each other's order. For the last check the expected flash contents become an
// address-to-byte map, and the HEX reader returns the same shape, so the two compare address by
// address.
constexpr std::uint64_t kFlashBase = 0x08000000;
// Exclusive end: 512 KiB is 0x80000, so the last flash byte is at 0x0807FFFF.
constexpr std::uint64_t kFlashEnd = kFlashBase + 512 * 1024;
constexpr std::uint64_t kRamBase = 0x20000000;
// Exclusive end, 0x20018000. The same value is expected of _estack, since a descending stack
// starts just past the last RAM byte.
constexpr std::uint64_t kRamEnd = kRamBase + 96 * 1024;

class MemoryLayout : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so the parsed image has to be static to be
  // shared by them.
  static void SetUpTestSuite() { elf_ = std::make_unique<image::ElfFile>(image::firmware_elf()); }
  static void TearDownTestSuite() { elf_.reset(); }

  // Throws on a missing section so that callers can bind a reference without a null check; gtest
  // turns the exception into a failure of the running test.
  static const image::Section& section(const char* name) {
    const image::Section* found = elf_->section(name);
    if (!found) throw std::runtime_error(std::string("no section ") + name);
    return *found;
  }
  static std::uint64_t value(const char* name) { return elf_->value_of(name); }

  static std::unique_ptr<image::ElfFile> elf_;
};
std::unique_ptr<image::ElfFile> MemoryLayout::elf_;

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  // Binary mode keeps the bytes untranslated, which the size and offset checks on the image depend
  // on.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path.string() + ": missing");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Intel HEX records (data, end of file, extended linear address) to address -> byte.
std::map<std::uint64_t, std::uint8_t> read_intel_hex(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(path.string() + ": missing");
  std::map<std::uint64_t, std::uint8_t> bytes;
  // Upper half of the address, in force for each data record until another type 0x04 record
  // replaces it.
  std::uint64_t upper = 0;
  for (std::string line; std::getline(in, line);) {
    // getline removes only the newline, so a file with CRLF line ends would leave a carriage
    // return among the hex digits.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line[0] != ':') throw std::runtime_error("not a HEX record: " + line);
    std::vector<std::uint8_t> record;
    // Two hex digits make one byte, starting after the colon.
    for (std::size_t i = 1; i + 1 < line.size(); i += 2) {
      record.push_back(static_cast<std::uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
    }
    // The checksum byte is chosen so that the whole record adds up to 0 modulo 256. For
    // ":020000040800F2" the bytes 02+00+00+04+08+00+F2 give 0x100, which wraps to 0.
    std::uint8_t sum = 0;
    for (std::uint8_t b : record) sum = static_cast<std::uint8_t>(sum + b);
    // Five bytes surround the data: count, two address bytes, type and checksum. The minimum
    // length is tested before record[0] is read, so a line with a bare colon is rejected without
    // indexing an empty vector.
    if (sum != 0 || record.size() < 5u || record.size() != record[0] + 5u) {
      throw std::runtime_error("bad HEX record: " + line);
    }
    // The 16-bit offset is stored high byte first.
    const std::uint64_t offset = record[1] << 8 | record[2];
    switch (record[3]) {
      case 0x00:
        for (std::size_t i = 0; i < record[0]; ++i) bytes[upper + offset + i] = record[4 + i];
        break;
      case 0x04:
        // Data bytes 08 00 give 0x0800 << 16 = 0x08000000, the flash base.
        upper = static_cast<std::uint64_t>(record[4] << 8 | record[5]) << 16;
        break;
      // Other record types, the end-of-file record among them, add no bytes to the map.
      default:
        break;
    }
  }
  return bytes;
}

TEST_F(MemoryLayout, OutputSectionsInOrderAndInTheirRegions) {
  struct Expected {
    const char* name;
    bool in_flash;
    bool nobits;
  };
  const std::vector<Expected> expected = {
      {".isr_vector", true, false},    {".text", true, false},       {".rodata", true, false},
      {".ARM.extab", true, false},     {".ARM", true, false},        {".preinit_array", true, false},
      {".init_array", true, false},    {".fini_array", true, false}, {".data", false, false},
      {".bss", false, true},           {"._user_heap_stack", false, true}};

  // Metadata (attributes, comments, debug information) has no address; empty output sections
  // keep theirs but lose the allocation flag.
  std::vector<std::string> placed;
  // Collected in section header order, so the comparison below catches a missing, extra or
  // misplaced section.
  for (const image::Section& s : elf_->sections()) {
    if (s.address != 0) placed.push_back(s.name);
  }
  std::vector<std::string> expected_names;
  for (const Expected& e : expected) expected_names.push_back(e.name);
  ASSERT_EQ(placed, expected_names);

  // One cursor per memory, each holding the end of the last section seen there. Sections may leave
  // alignment gaps but may not overlap or run backwards.
  std::uint64_t flash_cursor = kFlashBase;
  std::uint64_t ram_cursor = kRamBase;
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const image::Section& s = section(e.name);
    EXPECT_EQ(s.type == SHT_NOBITS, e.nobits);
    // A reference, so that the assignment at the end of the loop advances the cursor of the right
    // region.
    std::uint64_t& cursor = e.in_flash ? flash_cursor : ram_cursor;
    EXPECT_GE(s.address, cursor);
    // Both ends are exclusive, so a section that fills its region to the last byte still passes.
    EXPECT_LE(s.end(), e.in_flash ? kFlashEnd : kRamEnd);
    cursor = s.end();
  }
  EXPECT_EQ(section(".isr_vector").address, kFlashBase);
  EXPECT_EQ(section(".data").address, kRamBase);
}

TEST_F(MemoryLayout, BoundarySymbols) {
  struct Boundary {
    const char* symbol;
    std::uint64_t expected;
  };
  const image::Section& text = section(".text");
  const image::Section& exidx = section(".ARM");
  const image::Section& preinit = section(".preinit_array");
  const image::Section& init = section(".init_array");
  const image::Section& fini = section(".fini_array");
  const image::Section& data = section(".data");
  const image::Section& bss = section(".bss");
  const image::Section& reserve = section("._user_heap_stack");
  const std::vector<Boundary> boundaries = {
      {"_etext", text.end()},
      {"__exidx_start", exidx.address},
      {"__exidx_end", exidx.end()},
      {"__preinit_array_start", preinit.address},
      {"__preinit_array_end", preinit.end()},
      {"__init_array_start", init.address},
      {"__init_array_end", init.end()},
      // The load image of .data follows the last flash section directly.
      {"_sidata", fini.end()},
      {"_sdata", data.address},
      {"_edata", data.end()},
      {"_sbss", bss.address},
      {"__bss_start__", bss.address},
      {"_ebss", bss.end()},
      {"__bss_end__", bss.end()},
      {"_end", reserve.address},
      {"end", reserve.address},
      {"_estack", kRamEnd},
      {"_Min_Heap_Size", 0x200},
      {"_Min_Stack_Size", 0x400},
  };
  // Non-fatal checks, so one run reports each boundary that is off.
  for (const Boundary& b : boundaries) {
    EXPECT_EQ(value(b.symbol), b.expected) << b.symbol;
  }

  // The reset code moves whole words, and the heap starts where .bss ends.
  for (const char* word_aligned : {"_sidata", "_sdata", "_edata", "_sbss", "_ebss", "_end"}) {
    EXPECT_EQ(value(word_aligned) % 4, 0u) << word_aligned;
  }
  // Together these two leave no gap from .data through .bss to the heap reserve.
  EXPECT_EQ(value("_sbss"), value("_edata"));
  EXPECT_EQ(value("_end"), value("_ebss"));
  // 0x200 for the heap plus 0x400 for the stack, with no padding on top.
  EXPECT_EQ(reserve.size, 0x600u);
}

TEST_F(MemoryLayout, BinaryAndHexHoldTheFlashImageWithTheDataLoadImage) {
  // What a flash programmer must write: every flash section, then .data at its load address.
  std::map<std::uint64_t, std::uint8_t> expected;
  const auto expect_bytes = [&expected](std::uint64_t address, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) expected[address + i] = bytes[i];
  };
  for (const image::Section& s : elf_->sections()) {
    // The address test leaves out .data, whose section address is in RAM; its bytes are added
    // below at the load address instead. NOBITS sections have nothing to program.
    if ((s.flags & SHF_ALLOC) && s.type != SHT_NOBITS && s.address < kRamBase) expect_bytes(s.address, s.contents);
  }
  const image::Section& data = section(".data");
  const std::uint64_t sidata = value("_sidata");
  expect_bytes(sidata, data.contents);

  // SystemCoreClock starts at the HSI frequency, carried in the .data load image.
  const std::uint64_t clock = sidata + (value("SystemCoreClock") - data.address);
  // Little-endian assembly: 16000000 is 0x00F42400, stored as 00 24 F4 00. The cast keeps the top
  // byte from being shifted into the sign bit of an int.
  EXPECT_EQ(expected.at(clock) | expected.at(clock + 1) << 8 | expected.at(clock + 2) << 16 |
                static_cast<std::uint32_t>(expected.at(clock + 3)) << 24,
            16000000u);

  const std::vector<std::uint8_t> bin = read_file(image::firmware_dir() / "vornak.bin");
  // The flat binary has no addresses of its own: byte 0 stands for kFlashBase and the last byte
  // ends the .data load image. Fatal on mismatch, because the loop below indexes bin by address.
  ASSERT_EQ(kFlashBase + bin.size(), sidata + data.size);
  const auto hex = read_intel_hex(image::firmware_dir() / "vornak.hex");
  // Equal counts, plus finding each expected address in the loop, prove that the HEX file holds no
  // extra bytes.
  EXPECT_EQ(hex.size(), expected.size());
  // Only bytes that belong to a section are compared, so alignment padding inside the binary is
  // left unchecked.
  for (const auto& [address, byte] : expected) {
    ASSERT_EQ(bin[address - kFlashBase], byte) << "vornak.bin at " << std::hex << address;
    const auto in_hex = hex.find(address);
    ASSERT_NE(in_hex, hex.end()) << "vornak.hex lacks " << std::hex << address;
    ASSERT_EQ(in_hex->second, byte) << "vornak.hex at " << std::hex << address;
  }
}

}  // namespace
