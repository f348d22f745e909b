// Read-only view of an ELF file (the linked image or a relocatable object): section headers
// with their contents, and the symbol table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace image {

struct Section {
  std::string name;
  std::uint32_t type = 0;   // SHT_*
  std::uint64_t flags = 0;  // SHF_*
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  std::uint64_t alignment = 0;
  std::vector<std::uint8_t> contents;  // empty for SHT_NOBITS

  std::uint64_t end() const { return address + size; }
};

struct Symbol {
  std::string name;
  std::uint64_t value = 0;
  std::uint64_t size = 0;
  unsigned char binding = 0;  // STB_*
  unsigned char type = 0;     // STT_*
  std::uint16_t section_index = 0;  // SHN_UNDEF for an undefined symbol
};

class ElfFile {
 public:
  // Throws std::runtime_error when the file is missing or not a valid ELF file.
  explicit ElfFile(const std::filesystem::path& path);

  const std::vector<Section>& sections() const { return sections_; }
  const std::vector<Symbol>& symbols() const { return symbols_; }

  const Section* section(std::string_view name) const;
  const Section& section_at(std::uint16_t index) const { return sections_.at(index); }
  // The first non-local symbol of that name, else the first local one.
  std::optional<Symbol> symbol(std::string_view name) const;
  // Value of a symbol that must exist; throws std::runtime_error otherwise.
  std::uint64_t value_of(std::string_view name) const;
  // Little-endian word at a run-time address inside a section with contents.
  std::uint32_t word_at(std::uint64_t address) const;
  std::uint16_t halfword_at(std::uint64_t address) const;

 private:
  std::vector<std::uint8_t> bytes_at(std::uint64_t address, std::size_t count) const;

  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
};

}  // namespace image
