// A firmware image as the board's flash would receive it, read from an ELF executable.
//
// Loading follows what a flash programmer does: every PT_LOAD segment goes to its physical
// (load) address, so `.data` lands in flash at its load image and the reset code copies it to
// RAM, exactly as on the chip. Segments whose load address is in RAM are kept apart (a debugger
// would write them into RAM). Gaps in the flash image read 0xFF, the erased state of the cells.
//
// Every refusal is an ElfError whose message is one line beginning with the image's name.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bus.hpp"

namespace vsim {

class ElfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MemoryRegion {
  std::uint32_t base;
  std::uint32_t size;
  bool contains(std::uint64_t address, std::uint64_t length) const noexcept {
    return address >= base && address + length <= std::uint64_t{base} + size;
  }
};

// Where an image may place its bytes.
struct LoadLayout {
  MemoryRegion flash;
  MemoryRegion ram;
};

inline constexpr LoadLayout kStm32f401reLayout{{memmap::kFlashBase, memmap::kFlashSize},
                                               {memmap::kSramBase, memmap::kSramSize}};

struct ElfSymbol {
  enum class Kind : std::uint8_t { Function, Object, Other };

  std::string name;
  std::uint32_t value;  // as the symbol table holds it: Thumb functions carry bit 0
  std::uint32_t size;
  Kind kind;
  bool global;  // global or weak binding

  // The first byte of the function or object (bit 0 of a Thumb function cleared).
  std::uint32_t address() const noexcept { return kind == Kind::Function ? value & ~1u : value; }
};

struct RamSegment {
  std::uint32_t address;
  std::vector<std::uint8_t> bytes;
};

class ElfImage {
 public:
  static ElfImage from_file(const std::string& path, const LoadLayout& layout = kStm32f401reLayout);
  // `name` stands for the file in messages.
  static ElfImage from_bytes(std::span<const std::uint8_t> bytes, std::string name,
                             const LoadLayout& layout = kStm32f401reLayout);

  const std::string& name() const noexcept { return name_; }
  std::uint32_t flash_base() const noexcept { return flash_base_; }
  // Contents from the flash base up to the last byte any segment occupies.
  const std::vector<std::uint8_t>& flash() const noexcept { return flash_; }
  const std::vector<RamSegment>& ram_segments() const noexcept { return ram_segments_; }
  std::uint32_t entry() const noexcept { return entry_; }

  // Locals are included (static functions are useful breakpoints); where a name occurs more
  // than once, the global definition wins, otherwise the first one in the table.
  const std::vector<ElfSymbol>& symbols() const noexcept { return symbols_; }
  const ElfSymbol* find(std::string_view name) const;
  // Throws ElfError naming the image and the symbol when there is none of that name.
  const ElfSymbol& symbol(std::string_view name) const;

  // "HardFault_Handler", "Default_Handler+0x2", or the bare address when no function or
  // label precedes it: for reports of where the core is. C++ names are demangled.
  std::string describe(std::uint32_t address) const;

 private:
  ElfImage() = default;

  std::string name_;
  std::uint32_t flash_base_ = 0;
  std::vector<std::uint8_t> flash_;
  std::vector<RamSegment> ram_segments_;
  std::uint32_t entry_ = 0;
  std::vector<ElfSymbol> symbols_;
  std::unordered_map<std::string, std::size_t> by_name_;

  friend class ElfReader;
};

}  // namespace vsim
