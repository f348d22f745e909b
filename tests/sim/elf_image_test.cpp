/*
 * Checks how ElfImage turns an ELF file into flash contents, RAM segments and symbols, and how it
 * words its refusals. Most tests take the minimal board image, change a field, segment or symbol,
 * build the bytes in memory and load them under the name "fw.elf", which the expected messages
 * then start with. The remaining ones open real paths: a missing file, special files, the running
 * test binary and the firmware build. Refusals are expected as ElfError, and each test builds its
 * own image, so their order does not matter.
 */
#include "core/elf_image.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "sim/elf_fixture.hpp"

namespace vsim {
namespace {

using test::ElfFixture;
using test::minimal_board_image;

ElfImage load(const ElfFixture& f) { return ElfImage::from_bytes(f.build(), "fw.elf"); }

// Copies instead of casting, so `at` need not be aligned. The word is read in the host's byte
// order, and the caller must leave four bytes after `at`.
std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint32_t w;
  std::memcpy(&w, bytes.data() + at, 4);
  return w;
}

TEST(ElfImage, PlacesSegmentsByLoadAddressAndFillsGapsAsErasedFlash) {
  ElfFixture f = minimal_board_image();
  // Loaded straight into RAM, with bytes in the file, so it must not stretch the flash image.
  f.segments.push_back({0x20001000, 0x20001000, {1, 2, 3}});
  const ElfImage img = load(f);

  // The last flash bytes are the data's load image: offset 0x100 plus 4 bytes.
  ASSERT_EQ(img.flash().size(), 0x104u);
  EXPECT_EQ(word_at(img.flash(), 0), 0x20018000u);
  EXPECT_EQ(word_at(img.flash(), 4), 0x08000009u);
  // First and last byte of the gap between the code, which ends at 0x3F, and the data at 0x100.
  EXPECT_EQ(img.flash()[0x40], 0xFF);
  EXPECT_EQ(img.flash()[0xFF], 0xFF);
  // .data lands at its load image in flash, not at its RAM address.
  EXPECT_EQ(word_at(img.flash(), 0x100), 16000000u);
  EXPECT_EQ(img.entry(), 0x08000009u);

  // The zero-initialised segment also has a RAM load address but brings no bytes, so it is not
  // listed.
  ASSERT_EQ(img.ram_segments().size(), 1u);
  EXPECT_EQ(img.ram_segments()[0].address, 0x20001000u);
  EXPECT_EQ(img.ram_segments()[0].bytes, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(ElfImage, RefusesWhatTheBoardCannotRun) {
  // Each call starts from a fresh image and applies the change before building, so offsets and
  // sizes in the file agree with the changed segments.
  const auto with = [](std::function<void(ElfFixture&)> change) {
    ElfFixture f = minimal_board_image();
    change(f);
    return f.build();
  };
  // Its header takes bytes 0 to 51 and its three program headers 52 to 147, so cuts at 20 and 100
  // land inside one and then the other.
  const std::vector<std::uint8_t> good = minimal_board_image().build();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  // Each message is a required beginning, not the whole text. The addresses sit just over a limit:
  // 0x0807FFFE plus 4 bytes ends 2 past the flash end at 0x08080000, and data loaded at 0x0800003E
  // covers the last 2 of the 64 code bytes. The oversized code segment also runs over the data's
  // load image at 0x08000100, yet the size is what must be reported.
  const Case cases[] = {
      {"text file", {'h', 'e', 'l', 'l', 'o', '\n'}, "fw.elf: not an ELF file"},
      {"empty file", {}, "fw.elf: not an ELF file"},
      {"cut inside the header", {good.begin(), good.begin() + 20}, "fw.elf: malformed ELF"},
      {"cut inside the segment table", {good.begin(), good.begin() + 100}, "fw.elf: malformed ELF"},
      {"x86-64 machine", with([](ElfFixture& f) { f.machine = EM_X86_64; }),
       "fw.elf: wrong architecture: x86-64 (32-bit) ELF"},
      {"big-endian", with([](ElfFixture& f) { f.byte_order = ELFDATA2MSB; }),
       "fw.elf: wrong architecture: big-endian"},
      {"object file", with([](ElfFixture& f) { f.type = ET_REL; }),
       "fw.elf: not an executable (a relocatable object file)"},
      {"one byte more than flash",
       with([](ElfFixture& f) { f.segments[0].bytes.resize(512 * 1024 + 1); }),
       "fw.elf: image too large for flash: it needs 524289 bytes, flash holds 524288"},
      {"data load image past the end of flash",
       with([](ElfFixture& f) { f.segments[1].paddr = 0x0807FFFE; }),
       "fw.elf: image too large for flash"},
      {"code linked for the boot alias", with([](ElfFixture& f) { f.segments[0].paddr = 0; }),
       "fw.elf: segment at 0x00000000 (64 bytes) lies outside flash and RAM"},
      {"zero-initialised data beyond RAM",
       with([](ElfFixture& f) { f.segments[2].memsz = 96 * 1024; }),
       "fw.elf: segment at 0x20000004 (98304 bytes) lies outside flash and RAM"},
      {"code segment overlapping the data's load image",
       with([](ElfFixture& f) { f.segments[1].paddr = 0x0800003E; }),
       "fw.elf: segments overlap where they are loaded: 0x0800003e (4 bytes) and 0x08000000 (64 bytes)"},
      {"data and zero-initialised data sharing RAM",
       with([](ElfFixture& f) { f.segments[2].vaddr = f.segments[2].paddr = 0x20000002; }),
       "fw.elf: segments overlap where they are running: 0x20000002 (32 bytes) and 0x20000000 (4 bytes)"},
      {"segment in the peripheral space",
       with([](ElfFixture& f) { f.segments[1].vaddr = 0x40005400; }),
       "fw.elf: segment at 0x08000100 (4 bytes) lies outside flash and RAM"},
      {"symbol table entry size 0", with([](ElfFixture& f) {
         f.symbols = {{"Reset_Handler", 0x08000009, 8, STT_FUNC}};
         f.symbol_entry_size = 0;
       }),
       "fw.elf: malformed ELF (symbol table entry size 0, expected 16)"},
      {"nothing for flash", with([](ElfFixture& f) { f.segments.erase(f.segments.begin(), f.segments.begin() + 2); }),
       "fw.elf: nothing to load into flash"},
  };
  for (const Case& c : cases) {
    try {
      ElfImage::from_bytes(c.bytes, "fw.elf");
      // Reached only if nothing was thrown. It does not stop the test, so the remaining cases
      // still run.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const ElfError& e) {
      const std::string msg = e.what();
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(msg.rfind(c.message, 0), 0u) << c.what << ": " << msg;
      EXPECT_EQ(msg.find('\n'), std::string::npos) << c.what;
    }
  }
}

// Cut or damaged anywhere, an image is either refused in the loader's own words or loads; what the ELF
// library says about its internals ("invalid `Elf' handle") never reaches the user.
TEST(ElfImage, DamagedFilesAreRefusedInTheLoadersOwnWords) {
  ElfFixture f = minimal_board_image();
  f.symbols = {{"Reset_Handler", 0x08000009, 8, STT_FUNC}, {"_estack", 0x20018000, 0, STT_NOTYPE}};
  const std::vector<std::uint8_t> good = f.build();
  // Loading without an exception is a pass too, since some bytes do not matter to the loader. An
  // exception of another type is not caught here and fails the test.
  const auto check = [](const std::vector<std::uint8_t>& bytes, const std::string& how) {
    try {
      ElfImage::from_bytes(bytes, "fw.elf");
    } catch (const ElfError& e) {
      const std::string msg = e.what();
      EXPECT_EQ(msg.rfind("fw.elf: ", 0), 0u) << how << ": " << msg;
      for (const char* foreign : {"Elf'", "handle", "libelf", "no error", "invalid data"})
        EXPECT_EQ(msg.find(foreign), std::string::npos) << how << ": " << msg;
    }
  };
  // Two variants for each offset: the file cut to `at` bytes, beginning with an empty one, and the
  // full file with that byte's eight bits flipped. The copy is made anew each round so damage does
  // not add up.
  for (std::size_t at = 0; at < good.size(); ++at) {
    check({good.begin(), good.begin() + static_cast<std::ptrdiff_t>(at)}, "cut at " + std::to_string(at));
    std::vector<std::uint8_t> damaged = good;
    damaged[at] ^= 0xFF;
    check(damaged, "byte " + std::to_string(at) + " inverted");
  }
}

TEST(ElfImage, FileErrorsNameTheFile) {
  const std::string missing = ::testing::TempDir() + "/no-such-image.elf";
  // The inner catch checks the text and rethrows, so that EXPECT_THROW still sees the exception
  // and fails if none came.
  EXPECT_THROW(
      {
        try {
          ElfImage::from_file(missing);
        } catch (const ElfError& e) {
          EXPECT_EQ(std::string(e.what()), missing + ": cannot open: No such file or directory");
          throw;
        }
      },
      ElfError);
  // A directory and a device. Reading /dev/zero never reaches an end, so the file type has to be
  // checked before the contents are read.
  for (const char* special : {"/tmp", "/dev/zero"}) {
    try {
      ElfImage::from_file(special);
      ADD_FAILURE() << special << " accepted";
    } catch (const ElfError& e) {
      EXPECT_EQ(std::string(e.what()), std::string(special) + ": not a regular file");
    }
  }
  // The host's own executable: a real 64-bit ELF of the wrong machine.
  try {
    // Linux resolves this path to the running test binary, so the expected text holds only on an
    // x86-64 host.
    ElfImage::from_file("/proc/self/exe");
    ADD_FAILURE() << "host executable accepted";
  } catch (const ElfError& e) {
    EXPECT_NE(std::string(e.what()).find("/proc/self/exe: wrong architecture: x86-64 (64-bit)"),
              std::string::npos)
        << e.what();
  }
}

TEST(ElfImage, SymbolsKeepTheThumbBitAndPreferGlobalDefinitions) {
  ElfFixture f = minimal_board_image();
  // The local `helper` comes first, yet the global one must win. With two local `counter` entries
  // the first is kept. `$t` is an ARM mapping symbol that marks where Thumb code starts, not a
  // name to look up.
  f.symbols = {
      {"Reset_Handler", 0x08000009, 8, STT_FUNC},
      {"helper", 0x08000021, 4, STT_FUNC, STB_LOCAL},
      {"helper", 0x08000031, 6, STT_FUNC, STB_GLOBAL},
      {"counter", 0x20000004, 4, STT_OBJECT, STB_LOCAL},
      {"counter", 0x20000008, 4, STT_OBJECT, STB_LOCAL},
      {"$t", 0x08000008, 0, STT_NOTYPE, STB_LOCAL},
      {"_estack", 0x20018000, 0, STT_NOTYPE},
  };
  const ElfImage img = load(f);

  const ElfSymbol& reset = img.symbol("Reset_Handler");
  EXPECT_EQ(reset.value, 0x08000009u);
  // For a function the address is the value with bit 0 cleared: 0x08000009 gives 0x08000008.
  EXPECT_EQ(reset.address(), 0x08000008u);
  EXPECT_EQ(img.symbol("helper").value, 0x08000031u);
  EXPECT_EQ(img.symbol("counter").address(), 0x20000004u);
  EXPECT_EQ(img.symbol("_estack").address(), 0x20018000u);  // not a function: no bit cleared
  EXPECT_EQ(img.find("$t"), nullptr);

  try {
    // `symbol` throws for an unknown name, where `find` above returns null.
    img.symbol("acc_w");
    ADD_FAILURE() << "unknown symbol found";
  } catch (const ElfError& e) {
    EXPECT_STREQ(e.what(), "fw.elf: no symbol named 'acc_w'");
  }
}

TEST(ElfImage, DescribesAddressesByTheFunctionHoldingThem) {
  ElfFixture f = minimal_board_image();
  // A sized function covers its start up to start plus size: Reset_Handler holds 0x08000008 to
  // 0x0800000F, so 0x0800000E is +0x6, while 0x08000024 lies past the two bytes of
  // HardFault_Handler and stays a bare number. Offsets count from the address without the Thumb
  // bit, so 0x08000052 is +0x2 into the function whose value is 0x08000051.
  f.symbols = {
      {"Reset_Handler", 0x08000009, 8, STT_FUNC},
      {"HardFault_Handler", 0x08000021, 2, STT_FUNC},
      {"Default_Handler", 0x08000031, 0, STT_FUNC},  // assembly without a size
      {"_estack", 0x20018000, 0, STT_NOTYPE},          // a linker-script boundary
      {"\x1b[2Jlabel\n", 0x08000051, 4, STT_FUNC},     // a name that would drive a terminal
      {"_ZN12_GLOBAL__N_19await_sr1Em", 0x08000041, 8, STT_FUNC, STB_LOCAL},
  };
  const ElfImage img = load(f);
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0x08000008, "Reset_Handler"},      {0x0800000E, "Reset_Handler+0x6"},
      {0x08000020, "HardFault_Handler"},  {0x08000030, "Default_Handler"},
      // A symbol without a size names its own address only: an erased vector table's lockup
      // address is not "_estack+0xdffe7ffe".
      {0x08000032, "0x08000032"},         {0xFFFFFFFE, "0xfffffffe"},
      {0x20018000, "_estack"},            {0x08000052, "\\x1b[2Jlabel\\n+0x2"},
      {0x08000004, "0x08000004"},         {0x08000024, "0x08000024"},  // past a sized function
      {0x08000042, "(anonymous namespace)::await_sr1(unsigned long)+0x2"},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(img.describe(address), expected);
}

// The image the firmware build produces, when it has been built.
TEST(ElfImage, RealFirmwareImageBootsFromItsVectorTable) {
  const std::string path = std::string(VORNAK_FIRMWARE_DIR) + "/vornak.elf";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " not built";
  const ElfImage img = ElfImage::from_file(path);

  // Word 0 of a Cortex-M vector table is the initial stack pointer and word 1 the reset vector.
  // The vector is compared with the symbol's value, not its address, because the table entry
  // carries the Thumb bit.
  EXPECT_EQ(word_at(img.flash(), 0), img.symbol("_estack").address());
  EXPECT_EQ(word_at(img.flash(), 4), img.symbol("Reset_Handler").value);
  EXPECT_EQ(img.symbol("Reset_Handler").value & 1u, 1u);
  EXPECT_EQ(img.entry(), img.symbol("Reset_Handler").value);
  // SystemCoreClock's initial value sits in the .data load image, where the reset code reads it.
  const std::uint32_t in_data = img.symbol("SystemCoreClock").address() - img.symbol("_sdata").address();
  // Offset of the load image in flash plus the variable's offset within .data. With a load image
  // at 0x08000100, flash at 0x08000000 and the variable 4 bytes into .data, the word would be read
  // at 0x104.
  EXPECT_EQ(word_at(img.flash(), img.symbol("_sidata").address() - img.flash_base() + in_data), 16000000u);
}

}  // namespace
}  // namespace vsim
