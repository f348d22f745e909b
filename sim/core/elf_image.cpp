#include "core/text.hpp"
#include "elf_image.hpp"

#include <gelf.h>
#include <libelf.h>

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>


namespace vsim {

namespace {

// Long enough for any C++ signature a person would read in a report.
constexpr std::size_t kLongestShownName = 200;

std::string machine_name(unsigned machine) {
  switch (machine) {
    case EM_ARM: return "Arm";
    case EM_AARCH64: return "AArch64";
    case EM_X86_64: return "x86-64";
    case EM_386: return "x86";
    case EM_RISCV: return "RISC-V";
    default: return "machine " + std::to_string(machine);
  }
}

// C++ names as a person reads them; plain C names pass through.
std::string demangled(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : name;
}

struct ElfCloser {
  void operator()(Elf* e) const { elf_end(e); }
};

}  // namespace

// Everything that needs libelf lives here, so the header stays free of it.
class ElfReader {
 public:
  ElfReader(std::span<const std::uint8_t> bytes, std::string name, const LoadLayout& layout)
      : buffer_(bytes.begin(), bytes.end()), layout_(layout) {
    image_.name_ = std::move(name);
    image_.flash_base_ = layout.flash.base;
  }

  ElfImage read() {
    if (elf_version(EV_CURRENT) == EV_NONE) fail("the ELF library refuses this program's ELF version");
    elf_.reset(elf_memory(buffer_.data(), buffer_.size()));
    if (!elf_ || elf_kind(elf_.get()) != ELF_K_ELF) {
      const bool has_magic = buffer_.size() >= SELFMAG && std::memcmp(buffer_.data(), ELFMAG, SELFMAG) == 0;
      fail(has_magic ? "malformed ELF (truncated or damaged header)" : "not an ELF file");
    }
    check_header();
    collect_segments();
    collect_symbols();
    return std::move(image_);
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw ElfError(image_.name_ + ": " + what);
  }
  // libelf's own messages speak of its handles and internals, not of the file: say which part
  // of the file could not be read instead.
  [[noreturn]] void fail_malformed(const std::string& what) const { fail("malformed ELF (" + what + ")"); }

  void check_header() {
    GElf_Ehdr eh;
    if (!gelf_getehdr(elf_.get(), &eh)) fail_malformed("unreadable file header");
    if (eh.e_ident[EI_DATA] != ELFDATA2LSB)
      fail("wrong architecture: big-endian ELF, the board runs little-endian 32-bit Arm");
    const int cls = gelf_getclass(elf_.get());
    if (cls != ELFCLASS32 || eh.e_machine != EM_ARM) {
      fail("wrong architecture: " + machine_name(eh.e_machine) + " (" +
           (cls == ELFCLASS64 ? "64" : "32") + "-bit) ELF, the board runs 32-bit Arm");
    }
    if (eh.e_type != ET_EXEC) {
      fail(eh.e_type == ET_REL   ? "not an executable (a relocatable object file)"
           : eh.e_type == ET_DYN ? "not an executable (a shared object)"
                                 : "not an executable (ELF type " + std::to_string(eh.e_type) + ")");
    }
    image_.entry_ = static_cast<std::uint32_t>(eh.e_entry);
  }

  bool in_memory(std::uint64_t address, std::uint64_t length) const {
    return layout_.flash.contains(address, length) || layout_.ram.contains(address, length);
  }

  void collect_segments() {
    std::size_t count = 0;
    if (elf_getphdrnum(elf_.get(), &count) != 0) fail_malformed("unreadable program header table");
    const std::uint64_t flash_end = std::uint64_t{layout_.flash.base} + layout_.flash.size;
    std::uint64_t used_end = layout_.flash.base;

    for (std::size_t i = 0; i < count; ++i) {
      GElf_Phdr ph;
      if (!gelf_getphdr(elf_.get(), static_cast<int>(i), &ph)) fail_malformed("unreadable program header " + std::to_string(i));
      if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;

      // A segment that starts in flash but runs past its end is an image too big for the
      // chip, which deserves a clearer message than "outside".
      if (ph.p_filesz > 0 && layout_.flash.contains(ph.p_paddr, 1) &&
          ph.p_paddr + ph.p_filesz > flash_end) {
        fail("image too large for flash: it needs " +
             std::to_string(ph.p_paddr + ph.p_filesz - layout_.flash.base) +
             " bytes, flash holds " + std::to_string(layout_.flash.size));
      }
      if (!in_memory(ph.p_paddr, ph.p_filesz) || !in_memory(ph.p_vaddr, ph.p_memsz)) {
        fail("segment at " + hex(static_cast<std::uint32_t>(ph.p_paddr)) + " (" + std::to_string(ph.p_memsz) +
             " bytes) lies outside flash and RAM");
      }
      // Two segments sharing bytes would leave the result to the order of the program headers
      // (where they are loaded) or have the reset code's copy and clear overwrite each other
      // (where they run): a broken link either way.
      check_disjoint(loaded_, {ph.p_paddr, ph.p_filesz}, "loaded");
      check_disjoint(running_, {ph.p_vaddr, ph.p_memsz}, "running");
      if (ph.p_filesz == 0) continue;  // zero-initialised: the reset code clears it

      if (ph.p_offset + ph.p_filesz > buffer_.size()) fail("malformed ELF (segment past end of file)");
      const auto* from = reinterpret_cast<const std::uint8_t*>(buffer_.data()) + ph.p_offset;
      if (layout_.flash.contains(ph.p_paddr, ph.p_filesz)) {
        const std::size_t at = ph.p_paddr - layout_.flash.base;
        if (image_.flash_.size() < at + ph.p_filesz) image_.flash_.resize(at + ph.p_filesz, 0xFF);
        std::memcpy(image_.flash_.data() + at, from, ph.p_filesz);
        used_end = std::max(used_end, ph.p_paddr + ph.p_filesz);
      } else {
        image_.ram_segments_.push_back(
            RamSegment{static_cast<std::uint32_t>(ph.p_paddr), {from, from + ph.p_filesz}});
      }
    }
    if (image_.flash_.empty()) fail("nothing to load into flash (no loadable segment there)");
  }

  struct Span {
    std::uint64_t start, size;
  };
  void check_disjoint(std::vector<Span>& seen, Span s, const char* where) {
    if (s.size == 0) return;
    for (const Span& o : seen) {
      if (s.start < o.start + o.size && o.start < s.start + s.size) {
        fail("segments overlap where they are " + std::string(where) + ": " + hex(static_cast<std::uint32_t>(s.start)) + " (" +
             std::to_string(s.size) + " bytes) and " + hex(static_cast<std::uint32_t>(o.start)) + " (" + std::to_string(o.size) +
             " bytes)");
      }
    }
    seen.push_back(s);
  }

  void collect_symbols() {
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf_.get(), scn)) != nullptr) {
      GElf_Shdr sh;
      if (!gelf_getshdr(scn, &sh)) fail_malformed("unreadable section header");
      if (sh.sh_type != SHT_SYMTAB) continue;
      if (sh.sh_entsize != sizeof(Elf32_Sym))
        fail_malformed("symbol table entry size " + std::to_string(sh.sh_entsize) + ", expected " +
                       std::to_string(sizeof(Elf32_Sym)));
      Elf_Data* data = elf_getdata(scn, nullptr);
      if (!data) fail_malformed("symbol table past end of file");
      const std::size_t n = data->d_size / sizeof(Elf32_Sym);
      for (std::size_t i = 1; i < n; ++i) {
        GElf_Sym sym;
        if (!gelf_getsym(data, static_cast<int>(i), &sym)) fail_malformed("unreadable symbol " + std::to_string(i));
        add_symbol(sym, elf_strptr(elf_.get(), sh.sh_link, sym.st_name));
      }
    }
  }

  void add_symbol(const GElf_Sym& sym, const char* raw_name) {
    const int type = GELF_ST_TYPE(sym.st_info);
    if (type == STT_SECTION || type == STT_FILE || !raw_name || !*raw_name) return;
    // "$t", "$d", "$a": the toolchain's markers for Thumb code, data and Arm code.
    if (raw_name[0] == '$') return;
    if (sym.st_shndx == SHN_UNDEF) return;

    const int bind = GELF_ST_BIND(sym.st_info);
    ElfSymbol s{raw_name, static_cast<std::uint32_t>(sym.st_value),
                static_cast<std::uint32_t>(sym.st_size),
                type == STT_FUNC     ? ElfSymbol::Kind::Function
                : type == STT_OBJECT ? ElfSymbol::Kind::Object
                                     : ElfSymbol::Kind::Other,
                bind == STB_GLOBAL || bind == STB_WEAK};

    auto& table = image_.symbols_;
    auto found = image_.by_name_.find(s.name);
    if (found == image_.by_name_.end()) {
      image_.by_name_.emplace(s.name, table.size());
      table.push_back(std::move(s));
    } else if (s.global && !table[found->second].global) {
      table[found->second] = std::move(s);
    }
  }

  std::vector<char> buffer_;  // libelf reads in place and wants it writable
  LoadLayout layout_;
  std::unique_ptr<Elf, ElfCloser> elf_;
  std::vector<Span> loaded_, running_;
  ElfImage image_;
};

ElfImage ElfImage::from_bytes(std::span<const std::uint8_t> bytes, std::string name,
                              const LoadLayout& layout) {
  return ElfReader(bytes, std::move(name), layout).read();
}

ElfImage ElfImage::from_file(const std::string& path, const LoadLayout& layout) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ElfError(path + ": cannot open: " + std::strerror(errno));
  // Directories open like files; devices such as /dev/zero never end.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw ElfError(path + ": not a regular file");
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ElfError(path + ": cannot read: " + std::strerror(errno));
  return from_bytes(bytes, path, layout);
}

const ElfSymbol* ElfImage::find(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? nullptr : &symbols_[it->second];
}

const ElfSymbol& ElfImage::symbol(std::string_view name) const {
  if (const ElfSymbol* s = find(name)) return *s;
  throw ElfError(name_ + ": no symbol named " + quote(name) +
                 (symbols_.empty() ? " (the image has no symbol table)" : ""));
}

std::string ElfImage::describe(std::uint32_t address) const {
  const ElfSymbol* best = nullptr;
  for (const ElfSymbol& s : symbols_) {
    if (s.kind == ElfSymbol::Kind::Object || s.address() > address) continue;
    // A symbol without a size (a linker-script boundary such as _estack, a label) names its
    // own address only: taking it to reach up to the next symbol would put a wild PC "inside"
    // whatever boundary happens to lie below it.
    if (address - s.address() >= std::max<std::uint32_t>(s.size, 1)) continue;
    // Prefer the closest start; at equal starts a function beats a bare label.
    if (!best || s.address() > best->address() ||
        (s.address() == best->address() && s.kind == ElfSymbol::Kind::Function))
      best = &s;
  }
  if (!best) return hex(static_cast<std::uint32_t>(address));
  // The name comes from the file: escaped, so that it cannot split or drive a report line.
  const std::string name = printable(demangled(best->name), kLongestShownName);
  const std::uint32_t offset = address - best->address();
  if (offset == 0) return name;
  char buf[16];
  std::snprintf(buf, sizeof buf, "+0x%x", offset);
  return name + buf;
}

}  // namespace vsim
