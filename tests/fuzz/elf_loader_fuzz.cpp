// In-process fuzzing of the ELF loader: any bytes are either an image or one ElfError line.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/elf_image.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const vsim::ElfImage image = vsim::ElfImage::from_bytes(std::span(data, size), "fuzz.elf");
    // Symbol lookups walk what the loader kept; they must hold for any address.
    for (std::uint32_t address : {0u, image.entry(), 0x08000000u, 0x20017FFCu, 0xFFFFFFFEu})
      vsim::fuzz::check_one_line(image.describe(address));
  } catch (const vsim::ElfError& e) {
    vsim::fuzz::check_message(e.what(), "fuzz.elf: ");
  }
  return 0;
}
