// Writes small 32-bit ELF files for the loader and command-line tests: segments with chosen
// load and run addresses, a symbol table, and the header fields a bad image gets wrong.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace vsim::test {

// Becomes one PT_LOAD program header. Differing load and run addresses model initialised data,
// which is stored in flash but used in RAM.
struct FixtureSegment {
  std::uint32_t paddr;
  std::uint32_t vaddr;
  std::vector<std::uint8_t> bytes;
  std::uint32_t memsz = 0;  // 0: as many as `bytes`
};

struct FixtureSymbol {
  std::string name;
  std::uint32_t value;
  std::uint32_t size = 0;
  unsigned char type = STT_FUNC;
  unsigned char bind = STB_GLOBAL;
};

// Fields hold the values of a good image until a test changes them, and `build` writes them out
// unchecked, so a wrong machine or byte order reaches the loader as given.
struct ElfFixture {
  std::uint16_t machine = EM_ARM;
  std::uint16_t type = ET_EXEC;
  unsigned char byte_order = ELFDATA2LSB;
  std::uint32_t entry = 0x08000001;
  // Only the claim changes: `build` still writes 16-byte entries.
  std::uint32_t symbol_entry_size = sizeof(Elf32_Sym);  // what the symbol table's header claims
  std::vector<FixtureSegment> segments;
  std::vector<FixtureSymbol> symbols;

  // Lays the file out as ELF header, program headers, segment bytes, the three tables, then
  // section headers. Both leading headers are reserved as zeros and filled in last, once the
  // offsets they hold are known.
  std::vector<std::uint8_t> build() const {
    std::vector<std::uint8_t> out(sizeof(Elf32_Ehdr) + segments.size() * sizeof(Elf32_Phdr));
    std::vector<Elf32_Phdr> phdrs;
    for (const FixtureSegment& s : segments) {
      Elf32_Phdr ph{};
      ph.p_type = PT_LOAD;
      // Taken before the bytes are appended, so it is where they start. With three segments the
      // headers take 52 + 3 * 32 = 148 bytes, so the first segment starts at 148.
      ph.p_offset = static_cast<Elf32_Off>(out.size());
      ph.p_vaddr = s.vaddr;
      ph.p_paddr = s.paddr;
      ph.p_filesz = static_cast<Elf32_Word>(s.bytes.size());
      ph.p_memsz = s.memsz ? s.memsz : ph.p_filesz;
      ph.p_flags = PF_R;
      phdrs.push_back(ph);
      out.insert(out.end(), s.bytes.begin(), s.bytes.end());
    }

    // Sections: null, .symtab, .strtab, .shstrtab.
    std::string strtab(1, '\0');
    // ELF reserves symbol 0 as a null entry, and name offset 0 is the empty string, hence the one
    // zero byte that starts `strtab`.
    std::vector<Elf32_Sym> syms(1);
    for (const FixtureSymbol& s : symbols) {
      Elf32_Sym sym{};
      // The offset must be read before the name is added: "Reset_Handler" gets 1 and the name
      // after it 15.
      sym.st_name = static_cast<Elf32_Word>(strtab.size());
      strtab += s.name + '\0';
      sym.st_value = s.value;
      sym.st_size = s.size;
      sym.st_info = static_cast<unsigned char>(ELF32_ST_INFO(s.bind, s.type));
      sym.st_shndx = SHN_ABS;
      syms.push_back(sym);
    }
    // The explicit length keeps the embedded zero bytes, at the first of which a plain C string
    // would end. The names start at 1, 9 and 17, the first field of each section header below.
    const std::string shstrtab = std::string("\0.symtab\0.strtab\0.shstrtab\0", 27);
    const auto append = [&out](const void* p, std::size_t n) {
      const std::size_t at = out.size();
      out.resize(at + n);
      // The destination is computed after the resize, which may move the buffer.
      std::memcpy(out.data() + at, p, n);
      return static_cast<Elf32_Off>(at);
    };
    const Elf32_Off symtab_at = append(syms.data(), syms.size() * sizeof(Elf32_Sym));
    const Elf32_Off strtab_at = append(strtab.data(), strtab.size());
    const Elf32_Off shstrtab_at = append(shstrtab.data(), shstrtab.size());

    Elf32_Shdr sh[4]{};
    // Link 2 names section 2, `.strtab`, as the holder of the symbol names, so the order of `sh`
    // matters.
    sh[1] = Elf32_Shdr{1, SHT_SYMTAB, 0, 0, symtab_at,
                       static_cast<Elf32_Word>(syms.size() * sizeof(Elf32_Sym)), 2, 1, 4,
                       symbol_entry_size};
    sh[2] = Elf32_Shdr{9, SHT_STRTAB, 0, 0, strtab_at, static_cast<Elf32_Word>(strtab.size()),
                       0, 0, 1, 0};
    sh[3] = Elf32_Shdr{17, SHT_STRTAB, 0, 0, shstrtab_at,
                       static_cast<Elf32_Word>(shstrtab.size()), 0, 0, 1, 0};
    while (out.size() % 4) out.push_back(0);
    const Elf32_Off shoff = append(sh, sizeof sh);

    Elf32_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS32;
    eh.e_ident[EI_DATA] = byte_order;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = type;
    eh.e_machine = machine;
    eh.e_version = EV_CURRENT;
    eh.e_entry = entry;
    eh.e_phoff = phdrs.empty() ? 0 : sizeof(Elf32_Ehdr);
    eh.e_shoff = shoff;
    eh.e_ehsize = sizeof(Elf32_Ehdr);
    eh.e_phentsize = sizeof(Elf32_Phdr);
    eh.e_phnum = static_cast<Elf32_Half>(phdrs.size());
    eh.e_shentsize = sizeof(Elf32_Shdr);
    eh.e_shnum = 4;
    // Index of `.shstrtab` in `sh`; it and the count above must follow any change to that array.
    eh.e_shstrndx = 3;
    std::memcpy(out.data(), &eh, sizeof eh);
    if (!phdrs.empty()) std::memcpy(out.data() + sizeof eh, phdrs.data(), phdrs.size() * sizeof(Elf32_Phdr));
    return out;
  }

  void write(const std::string& path) const {
    const std::vector<std::uint8_t> bytes = build();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

// Two segments in the shape the firmware's link produces: code at the flash base with a
// vector table, and initialised data running in RAM whose load image follows the code.
inline ElfFixture minimal_board_image() {
  ElfFixture f;
  std::vector<std::uint8_t> text(0x40, 0x00);
  const std::uint32_t sp = 0x20018000, reset = 0x08000009;
  std::memcpy(text.data(), &sp, 4);
  std::memcpy(text.data() + 4, &reset, 4);
  // Tests change segments by position: 0 is code, 1 initialised data, 2 zero-initialised data.
  f.segments.push_back({0x08000000, 0x08000000, text});
  f.segments.push_back({0x08000100, 0x20000000, {0x00, 0x24, 0xF4, 0x00}});  // 16000000
  // Starts right after the four data bytes and has no file bytes, only a memory size of 32.
  f.segments.push_back({0x20000004, 0x20000004, {}, 0x20});                  // zero-initialised
  f.entry = reset;
  return f;
}

}  // namespace vsim::test
