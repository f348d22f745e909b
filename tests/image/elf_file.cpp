// A reader of its own, not the simulator's loader: the image tests check sections and symbols
// of the linked image and of main.o as the linker wrote them, so a fault in the loader's
// segment placement cannot hide a fault in the image (and the loader refuses objects).
#include "image/elf_file.hpp"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace image {
namespace {

// The descriptor lives in a heap int so that unique_ptr can own it, and a throw halfway through
// the ElfFile constructor still closes the file.
struct FileCloser {
  void operator()(const int* fd) const { ::close(*fd); delete fd; }
};
struct ElfCloser {
  void operator()(Elf* elf) const { elf_end(elf); }
};

// elf_errmsg(-1) gives libelf's most recent error, so call this straight after the libelf call
// that failed. A failed open() sets no libelf error and throws its own message instead.
[[noreturn]] void fail(const std::filesystem::path& path, std::string_view what) {
  throw std::runtime_error(path.string() + ": " + std::string(what) + " (" + elf_errmsg(-1) + ")");
}

}  // namespace

ElfFile::ElfFile(const std::filesystem::path& path) {
  // libelf requires this version handshake before elf_begin.
  if (elf_version(EV_CURRENT) == EV_NONE) fail(path, "libelf too old");
  const int raw_fd = ::open(path.c_str(), O_RDONLY);
  if (raw_fd < 0) throw std::runtime_error(path.string() + ": cannot open (build the firmware first)");
  const std::unique_ptr<const int, FileCloser> fd(new int(raw_fd));
  // Declared after fd, so it is destroyed first: elf_end runs while the descriptor is still open.
  const std::unique_ptr<Elf, ElfCloser> elf(elf_begin(raw_fd, ELF_C_READ, nullptr));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) fail(path, "not an ELF file");

  std::size_t names_index = 0;
  if (elf_getshdrstrndx(elf.get(), &names_index) != 0) fail(path, "no section name table");

  // Index 0 is the null section; keeping it makes sections_[i] match ELF section index i.
  sections_.push_back(Section{});
  for (Elf_Scn* scn = elf_nextscn(elf.get(), nullptr); scn; scn = elf_nextscn(elf.get(), scn)) {
    GElf_Shdr header;
    if (!gelf_getshdr(scn, &header)) fail(path, "bad section header");
    Section section;
    section.name = elf_strptr(elf.get(), names_index, header.sh_name);
    section.type = header.sh_type;
    section.flags = header.sh_flags;
    section.address = header.sh_addr;
    section.size = header.sh_size;
    section.alignment = header.sh_addralign;
    if (header.sh_type != SHT_NOBITS) {
      // Raw data is the bytes as stored in the file, with no conversion to host order; word_at and
      // halfword_at therefore assemble their values themselves.
      if (Elf_Data* data = elf_rawdata(scn, nullptr); data && data->d_buf) {
        const auto* begin = static_cast<const std::uint8_t*>(data->d_buf);
        section.contents.assign(begin, begin + data->d_size);
      }
    }
    if (header.sh_type == SHT_SYMTAB) {
      Elf_Data* data = elf_getdata(scn, nullptr);
      // A zero entry size yields no symbols instead of a division by zero. Entry 0 is the reserved
      // null symbol, so a table of 64 bytes with 16-byte entries gives symbols 1 to 3.
      const std::size_t count = header.sh_entsize ? header.sh_size / header.sh_entsize : 0;
      for (std::size_t i = 1; i < count; ++i) {
        GElf_Sym sym;
        if (!gelf_getsym(data, static_cast<int>(i), &sym)) fail(path, "bad symbol");
        symbols_.push_back(Symbol{elf_strptr(elf.get(), header.sh_link, sym.st_name), sym.st_value,
                                  sym.st_size, static_cast<unsigned char>(GELF_ST_BIND(sym.st_info)),
                                  static_cast<unsigned char>(GELF_ST_TYPE(sym.st_info)), sym.st_shndx});
      }
    }
    sections_.push_back(std::move(section));
  }
}

const Section* ElfFile::section(std::string_view name) const {
  for (const Section& s : sections_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::optional<Symbol> ElfFile::symbol(std::string_view name) const {
  // A local match is only remembered, because a non-local symbol of the same name may still follow
  // and takes precedence.
  std::optional<Symbol> local;
  for (const Symbol& s : symbols_) {
    if (s.name != name) continue;
    if (s.binding != STB_LOCAL) return s;
    if (!local) local = s;
  }
  return local;
}

std::uint64_t ElfFile::value_of(std::string_view name) const {
  const auto found = symbol(name);
  if (!found) throw std::runtime_error("no symbol " + std::string(name));
  return found->value;
}

// The whole range must lie in one section. With a section at 0x08000000 of size 0x100, four bytes
// at 0x080000FC end exactly at its end and are returned; at 0x080000FE they run past it and this
// throws. Sections without SHF_ALLOC are skipped because their address is not a run-time one.
std::vector<std::uint8_t> ElfFile::bytes_at(std::uint64_t address, std::size_t count) const {
  for (const Section& s : sections_) {
    if ((s.flags & SHF_ALLOC) && s.type != SHT_NOBITS && address >= s.address &&
        address + count <= s.end()) {
      const auto offset = static_cast<std::ptrdiff_t>(address - s.address);
      return {s.contents.begin() + offset, s.contents.begin() + offset + static_cast<std::ptrdiff_t>(count)};
    }
  }
  throw std::runtime_error("no contents at address " + std::to_string(address));
}

std::uint32_t ElfFile::word_at(std::uint64_t address) const {
  const auto b = bytes_at(address, 4);
  // Bytes 00 80 01 20 give 0x20018000. The top byte is widened to unsigned first, since shifting a
  // promoted int of 0x80 or more by 24 would reach the sign bit.
  return static_cast<std::uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24);
}

std::uint16_t ElfFile::halfword_at(std::uint64_t address) const {
  const auto b = bytes_at(address, 2);
  return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

}  // namespace image
