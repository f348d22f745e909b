#include "thumb_decode.hpp"

#include <algorithm>
#include <bit>

namespace vsim::thumb {

namespace {

std::uint16_t halfword(std::span<const std::uint8_t> b, std::size_t i) {
  return static_cast<std::uint16_t>(b[i] | (b[i + 1] << 8));
}

constexpr unsigned kSp = 13, kPc = 15;

// What one instruction costs and how it touches memory.
struct Timing {
  enum class Memory : std::uint8_t { None, Single, Multiple } memory = Memory::None;
  unsigned cycles = 1;           // for Single: the unpipelined cost
  bool one_cycle_store = false;  // STR with an immediate offset
  bool literal = false;          // PC-relative data read
  bool device = false;           // may reach a device (base register neither SP nor PC)
};

Timing single(unsigned base, bool load, bool store_imm) {
  Timing t;
  t.memory = Timing::Memory::Single;
  t.cycles = 2;
  t.one_cycle_store = !load && store_imm;
  t.literal = load && base == kPc;
  t.device = base != kSp && base != kPc;
  return t;
}

Timing multiple(unsigned transfers, unsigned base, bool load) {
  Timing t;
  t.memory = Timing::Memory::Multiple;
  t.cycles = 1 + transfers;
  t.literal = load && base == kPc;
  t.device = base != kSp && base != kPc;
  return t;
}

Timing fp_timing(std::uint16_t hw1, std::uint16_t hw2) {
  if ((hw1 & 0xFE00) == 0xEC00 || (hw1 & 0xFE00) == 0xEE00) {
    // Register transfers and data processing.
    if ((hw1 & 0xFE00) == 0xEE00) {
      if ((hw1 & 0xFFB0) == 0xEE80 && (hw2 & 0x0E50) == 0x0A00) return {.cycles = cost::kFpDivide};
      if ((hw1 & 0xFFBF) == 0xEEB1 && (hw2 & 0x0ED0) == 0x0AC0) return {.cycles = cost::kFpDivide};
      return {};
    }
    if ((hw1 & 0xFFE0) == 0xEC40) return {};  // VMOV between two core registers and a pair
  }
  const unsigned base = hw1 & 0xF;
  const bool load = hw1 & 0x10;
  if ((hw1 & 0xFF20) == 0xED00) {  // VLDR, VSTR
    Timing t = single(base, load, true);
    t.device = false;
    return t;
  }
  if ((hw1 & 0xFE00) == 0xEC00) {  // VLDM, VSTM, VPUSH, VPOP (0xEC00..0xEDFF)
    Timing t = multiple(hw2 & 0xFF, base, load);
    t.device = false;
    return t;
  }
  return {};
}

Timing timing16(std::uint16_t hw) {
  const unsigned op = hw >> 10;
  const unsigned low_base = (hw >> 3) & 7;
  const bool load = hw & 0x0800;
  if (op == 0x12 || op == 0x13) return single(kPc, true, false);            // LDR literal
  if (op >= 0x14 && op <= 0x17) return single(low_base, (hw & 0x0E00) >= 0x0600, false);
  if (op >= 0x18 && op <= 0x23) return single(low_base, load, true);        // imm offset
  if (op >= 0x24 && op <= 0x27) return single(kSp, load, true);             // SP-relative
  if ((hw & 0xFE00) == 0xB400 || (hw & 0xFE00) == 0xBC00)                  // PUSH, POP
    return multiple(std::popcount(static_cast<unsigned>(hw & 0x1FF)), kSp, false);
  if (op >= 0x30 && op <= 0x33)  // STM, LDM
    return multiple(std::popcount(static_cast<unsigned>(hw & 0xFF)), (hw >> 8) & 7, load);
  return {};
}

Timing timing32(std::uint16_t hw1, std::uint16_t hw2) {
  const unsigned base = hw1 & 0xF;
  const bool load = hw1 & 0x10;
  switch (hw1 >> 11) {
    case 0x1D:
      if ((hw1 & 0x0600) == 0x0000) {
        if (!(hw1 & 0x40)) {
          const unsigned mode = hw1 & 0x0180;
          if (mode == 0x0080 || mode == 0x0100)  // LDM/STM (IA, DB), PUSH.W, POP.W
            return multiple(std::popcount(static_cast<unsigned>(hw2 & 0xDFFF)), base, load);
          return {};
        }
        if ((hw1 & 0x0120) == 0) {
          if ((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000) {  // TBB, TBH
            Timing t{.cycles = 2, .literal = base == kPc};
            return t;
          }
          return single(base, load, false);  // LDREX, STREX and their byte/halfword forms
        }
        Timing t = single(base, load, false);  // LDRD, STRD
        t.memory = Timing::Memory::Multiple;
        t.cycles = 3;
        return t;
      }
      if ((hw1 & 0x0600) == 0x0200) return {};  // data processing, shifted register
      return fp_timing(hw1, hw2);
    case 0x1E:
      if ((hw2 & 0x8000) && hw1 == 0xF3BF && (hw2 & 0xFFF0) == 0x8F60) return {.cycles = cost::kIsb};
      return {};
    case 0x1F:
      if ((hw1 & 0x0600) == 0x0000) {
        // Register offset: bit 7 of the first halfword clear and bits [11:6] of the second clear.
        const bool reg_offset = !(hw1 & 0x0080) && (hw2 & 0x0FC0) == 0;
        return single(base, load, !reg_offset);
      }
      if ((hw1 & 0x0780) == 0x0300) {  // multiply and multiply-accumulate
        if ((hw1 & 0xFFF0) == 0xFB00 && ((hw2 & 0x00F0) == 0x0010 || (hw2 & 0xF0F0) < 0xF000))
          return {.cycles = cost::kMultiplyAccumulate};
        return {};
      }
      if ((hw1 & 0x0780) == 0x0380) {  // long multiply, divide
        if (((hw1 & 0xFFF0) == 0xFB90 || (hw1 & 0xFFF0) == 0xFBB0) && (hw2 & 0x00F0) == 0x00F0)
          return {.cycles = cost::kDivide};
        return {};
      }
      if (hw1 & 0x0400) return fp_timing(hw1, hw2);
      return {};
    default: return {};
  }
}

}  // namespace

BlockCost block_cost(std::span<const std::uint8_t> bytes, std::uint32_t address, std::uint32_t limit) {
  BlockCost c;
  bool after_single = false;
  std::size_t i = 0;
  while (i + 1 < bytes.size() && i < limit) {
    const std::uint16_t hw1 = halfword(bytes, i);
    const bool wide = is_wide(hw1);
    if (wide && i + 3 >= bytes.size()) break;
    const Timing t = wide ? timing32(hw1, halfword(bytes, i + 2)) : timing16(hw1);
    unsigned cycles = t.cycles;
    if (t.memory == Timing::Memory::Single && (after_single || t.one_cycle_store)) cycles = 1;
    if (t.device && c.accesses < kMaxAccessOffsets)
      c.access_offsets[c.accesses++] = static_cast<std::uint16_t>(c.cycles + (cycles > 1 ? 1 : 0));
    if (t.literal) ++c.literal_loads;
    after_single = t.memory == Timing::Memory::Single;
    c.cycles += cycles;
    ++c.instructions;
    i += wide ? 4 : 2;
  }
  if (i > 0) c.fetch_lines = static_cast<std::uint16_t>(((address + i - 1) >> 4) - (address >> 4));
  return c;
}

namespace {

struct EffectsBuilder {
  BlockEffects e;
  void opaque() { e.opaque = true; }
  // A store of `size` bytes at `offset` from the SP current at that store.
  void stack_store(std::int32_t offset, std::int32_t size) {
    if (!e.stores) {
      e.store_low = offset;
      e.store_high = offset + size;
    } else {
      e.store_low = std::min(e.store_low, offset);
      e.store_high = std::max(e.store_high, offset + size);
    }
    e.stores = true;
  }
  void sp_down(std::uint32_t n) { e.sp_down += n; }
  void sp_up(std::uint32_t n) { e.sp_up += n; }
};

unsigned popcount16(std::uint16_t v) { return static_cast<unsigned>(__builtin_popcount(v)); }

// Register r as a write mask; PC (15) is not among the compared registers.
constexpr std::uint16_t reg(unsigned r) { return r < kPc ? static_cast<std::uint16_t>(1u << r) : 0; }
constexpr std::uint16_t kFlags = kWritesXpsr;

// The registers a 16-bit instruction may write. The flag-setting forms count as setting the
// flags even inside an IT block, where they do not.
std::uint16_t narrow_writes(std::uint16_t hw) {
  const unsigned lo = hw & 7, r8 = (hw >> 8) & 7;
  switch (hw >> 12) {
    case 0x0:
    case 0x1: return reg(lo) | kFlags;  // shifts by an immediate, ADDS/SUBS with three operands
    case 0x2:
    case 0x3: return ((hw >> 11) & 3) == 1 ? kFlags : reg(r8) | kFlags;  // MOVS/CMP/ADDS/SUBS #imm8
    case 0x4:
      if (hw & 0x0800) return reg(r8);  // LDR literal
      if (!(hw & 0x0400)) {             // data processing between low registers
        const unsigned op = (hw >> 6) & 0xF;
        return (op == 0x8 || op == 0xA || op == 0xB) ? kFlags : reg(lo) | kFlags;  // TST, CMP, CMN
      }
      switch ((hw >> 8) & 3) {
        case 0:
        case 2: return reg(((hw >> 4) & 8) | lo);  // ADD, MOV with high registers: no flags
        case 1: return kFlags;                     // CMP with high registers
        default: return (hw & 0x80) ? reg(14) : 0;  // BLX, BX
      }
    case 0x5: return ((hw >> 9) & 7) >= 3 ? reg(lo) : 0;  // register offset: loads from opc 3 up
    case 0x6:
    case 0x7:
    case 0x8: return (hw & 0x0800) ? reg(lo) : 0;  // immediate offset
    case 0x9: return (hw & 0x0800) ? reg(r8) : 0;  // SP-relative
    case 0xA: return reg(r8);                      // ADR, ADD Rd, SP, #imm
    case 0xB:
      if ((hw & 0xFF00) == 0xB000) return reg(kSp);     // ADD/SUB SP, SP, #imm
      if ((hw & 0xF500) == 0xB100) return 0;            // CBZ, CBNZ
      if ((hw & 0xFF00) == 0xB200) return reg(lo);      // SXTH, SXTB, UXTH, UXTB
      if ((hw & 0xFF00) == 0xBA00 && (hw & 0xFFC0) != 0xBA80) return reg(lo);  // REV, REV16, REVSH
      if ((hw & 0xFE00) == 0xB400) return reg(kSp);     // PUSH
      if ((hw & 0xFE00) == 0xBC00) return static_cast<std::uint16_t>(reg(kSp) | (hw & 0xFF));  // POP
      if ((hw & 0xFFEC) == 0xB660) return 0;            // CPS: PRIMASK, FAULTMASK only
      if ((hw & 0xFF0F) == 0xBF00) return (hw & 0xF0) ? kWritesAll : 0;  // hints; NOP
      if ((hw & 0xFF00) == 0xBF00) return kFlags;       // IT: its state is part of xPSR
      return kWritesAll;                                // BKPT, the unallocated space
    case 0xC: return static_cast<std::uint16_t>(reg(r8) | ((hw & 0x0800) ? (hw & 0xFF) : 0));  // STM, LDM
    case 0xD: return ((hw >> 8) & 0xF) >= 0xE ? kWritesAll : 0;  // B<cond>; UDF, SVC
    case 0xE: return 0;  // B
    default: return kWritesAll;
  }
}

// The registers a 32-bit instruction may write.
std::uint16_t wide_writes(std::uint16_t hw1, std::uint16_t hw2) {
  const unsigned rn = hw1 & 0xF, rd = (hw2 >> 8) & 0xF, rt = hw2 >> 12;
  const bool s = hw1 & 0x10;  // S of data processing, L of loads and stores
  if (is_coprocessor(hw1)) return kWritesAll;  // VMOV and VMRS into core registers or the flags
  if ((hw1 & 0xFE40) == 0xE800) {  // LDM, STM; RFE, SRS
    const unsigned mode = (hw1 >> 7) & 3;
    if (mode == 0 || mode == 3) return kWritesAll;
    return static_cast<std::uint16_t>(((hw1 & 0x20) ? reg(rn) : 0) | (s ? (hw2 & 0x7FFF) : 0));
  }
  if ((hw1 & 0xFE40) == 0xE840) {  // dual, exclusive, table branch
    if ((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000) return 0;  // TBB, TBH
    if (!(hw1 & 0x100) && !(hw1 & 0x20))  // exclusives: the loaded register or the status
      return s ? static_cast<std::uint16_t>(reg(rt) | reg(rd)) : static_cast<std::uint16_t>(reg(rd) | reg(hw2 & 0xF));
    return static_cast<std::uint16_t>(((hw1 & 0x20) ? reg(rn) : 0) | (s ? reg(rt) | reg(rd) : 0));  // LDRD, STRD
  }
  if ((hw1 & 0xFE00) == 0xEA00) return static_cast<std::uint16_t>(reg(rd) | (s ? kFlags : 0));  // shifted register
  if ((hw1 & 0xF800) == 0xF000) {
    if (!(hw2 & 0x8000)) {
      if (!(hw1 & 0x0200)) return static_cast<std::uint16_t>(reg(rd) | (s ? kFlags : 0));  // modified immediate
      // Plain immediates: ADDW, SUBW, MOVW, MOVT without flags; the saturations set Q (the
      // bit-field ops, which share the upper half of the space, are counted with them).
      return static_cast<std::uint16_t>(reg(rd) | ((hw1 & 0x0100) ? kFlags : 0) | (s ? kWritesAll : 0));
    }
    if (hw2 & 0x4000) return reg(14);  // BL; BLX to ARM state faults
    if (hw2 & 0x1000) return 0;        // B.W
    const unsigned op = (hw1 >> 4) & 0x7F;
    if ((op & 0x38) != 0x38) return 0;                 // B<cond>.W
    if (op == 0x3A) return (hw2 & 0x07FF) ? kWritesAll : 0;  // hints; NOP.W
    if (op == 0x3B) return 0;                          // barriers, CLREX
    if ((op & 0x7E) == 0x3E) return reg(rd);           // MRS
    return kWritesAll;  // MSR (the flags, or MSP/PSP: SP), UDF, the rest
  }
  if ((hw1 & 0xFF10) == 0xF800 || (hw1 & 0xFE10) == 0xF810) {  // single loads and stores
    const unsigned size = (hw1 >> 5) & 3;
    if (size == 3 || (s && (hw1 & 0x100) && size == 2)) return kWritesAll;  // unallocated
    // Writeback in the 8-bit immediate forms: bit 11 set, W (bit 8) set; never from PC.
    const bool writeback = rn != kPc && !(hw1 & 0x80) && (hw2 & 0x0900) == 0x0900;
    return static_cast<std::uint16_t>((writeback ? reg(rn) : 0) | (s ? reg(rt) : 0));
  }
  if ((hw1 & 0xFF00) == 0xFA00) return static_cast<std::uint16_t>(reg(rd) | kFlags);  // shifts, extends, SIMD, CLZ, ...
  if ((hw1 & 0xFF80) == 0xFB00) {  // multiply, multiply-accumulate: MUL, MLA, MLS set no flag
    const bool plain = (hw1 & 0xFFF0) == 0xFB00 && (hw2 & 0x00E0) == 0;
    return static_cast<std::uint16_t>(reg(rd) | (plain ? 0 : kFlags));
  }
  if ((hw1 & 0xFF80) == 0xFB80) return static_cast<std::uint16_t>(reg(rt) | reg(rd));  // long multiply, divide
  return kWritesAll;
}

void narrow(EffectsBuilder& b, std::uint16_t hw) {
  if ((hw & 0xF800) == 0x9000) {  // STR Rt, [SP, #imm8 * 4]
    b.stack_store((hw & 0xFF) * 4, 4);
  } else if ((hw & 0xFE00) == 0xB400) {  // PUSH {list[, LR]}
    const std::uint32_t n = 4 * (popcount16(hw & 0xFF) + ((hw >> 8) & 1));
    b.sp_down(n);
    b.stack_store(0, static_cast<std::int32_t>(n));
  } else if ((hw & 0xFE00) == 0xBC00) {  // POP {list[, PC]}
    b.sp_up(4 * (popcount16(hw & 0xFF) + ((hw >> 8) & 1)));
  } else if ((hw & 0xFF80) == 0xB000) {  // ADD SP, SP, #imm7 * 4
    b.sp_up((hw & 0x7F) * 4);
  } else if ((hw & 0xFF80) == 0xB080) {  // SUB SP, SP, #imm7 * 4
    b.sp_down((hw & 0x7F) * 4);
  } else if ((hw & 0xFF87) == 0x4780) {  // BLX Rm
    b.e.calls = true;
  } else if ((hw & 0xFD87) == 0x4485) {  // ADD SP, Rm / MOV SP, Rm
    b.opaque();
  } else if ((hw & 0xF000) == 0x5000 && ((hw >> 9) & 7) <= 2) {  // STR/STRH/STRB register
    b.opaque();
  } else if ((hw & 0xF800) == 0x6000 || (hw & 0xF800) == 0x7000 || (hw & 0xF800) == 0x8000) {
    b.opaque();  // STR/STRB/STRH immediate: the base is a low register
  } else if ((hw & 0xF800) == 0xC000) {  // STM
    b.opaque();
  } else if ((hw & 0xFFEC) == 0xB660) {  // CPS
    b.opaque();
  } else if ((hw & 0xFF00) == 0xDF00 || (hw & 0xFF00) == 0xDE00 || (hw & 0xFF00) == 0xBE00) {
    b.opaque();  // SVC, UDF, BKPT
  } else if ((hw & 0xFF0F) == 0xBF00 && (hw & 0x00F0) != 0) {  // hints other than NOP
    b.opaque();
  }
}

void wide(EffectsBuilder& b, std::uint16_t hw1, std::uint16_t hw2) {
  const unsigned rn = hw1 & 0xF;
  if (is_coprocessor(hw1)) {  // the FP unit on this core
    b.opaque();
  } else if ((hw1 & 0xFE40) == 0xE800) {  // LDM/STM
    const bool writeback = hw1 & 0x20, load = hw1 & 0x10;
    const unsigned mode = (hw1 >> 7) & 3;  // 1: increment after, 2: decrement before
    const std::uint32_t n = 4 * popcount16(hw2);
    if (!load) {
      if (rn == kSp && writeback && mode == 2) {  // PUSH.W
        b.sp_down(n);
        b.stack_store(0, static_cast<std::int32_t>(n));
      } else {
        b.opaque();
      }
    } else if (hw2 & (1u << kSp)) {
      b.opaque();
    } else if (rn == kSp && writeback) {
      if (mode == 1) b.sp_up(n);  // POP.W
      else b.opaque();
    }
  } else if ((hw1 & 0xFE40) == 0xE840) {  // dual, exclusive, table branch
    const bool pre = hw1 & 0x100, writeback = hw1 & 0x20, load = hw1 & 0x10;
    if (!pre && !writeback) {
      // TBB/TBH only read; the exclusive loads and stores touch the monitor.
      if (!((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000)) b.opaque();
    } else {
      const std::int32_t offset = ((hw1 & 0x80) ? 1 : -1) * static_cast<std::int32_t>((hw2 & 0xFF) * 4);
      const unsigned rt = hw2 >> 12, rt2 = (hw2 >> 8) & 0xF;
      if (!load) {
        if (rn == kSp && pre && !writeback) b.stack_store(offset, 8);
        else b.opaque();
      } else if (rt == kSp || rt2 == kSp || (rn == kSp && writeback)) {
        b.opaque();
      }
    }
  } else if ((hw1 & 0xFE00) == 0xEA00) {  // data processing, shifted register
    if (((hw2 >> 8) & 0xF) == kSp) b.opaque();
  } else if ((hw1 & 0xF800) == 0xF000) {
    if (!(hw2 & 0x8000)) {  // data processing, immediate
      if (((hw2 >> 8) & 0xF) == kSp) b.opaque();
    } else if ((hw2 & 0xD000) == 0xD000) {  // BL
      b.e.calls = true;
    } else if ((hw2 & 0xD000) == 0x8000) {  // not B.W or BL
      const unsigned op = (hw1 >> 4) & 0x7F;
      if ((op & 0x38) != 0x38) return;            // conditional branch
      if (op == 0x3A) {                           // hints
        if ((hw2 & 0x07FF) != 0) b.opaque();      // anything but NOP.W
      } else if (op == 0x3B) {                    // barriers, CLREX
        if ((hw2 & 0x00F0) == 0x0020) b.opaque();
      } else if ((op & 0x7E) == 0x3E) {           // MRS
        if (((hw2 >> 8) & 0xF) == kSp) b.opaque();
      } else {
        b.opaque();  // MSR, UDF and the rest of the space
      }
    }
  } else if ((hw1 & 0xFF10) == 0xF800) {  // store single data item
    const unsigned sz = (hw1 >> 5) & 3;
    const auto size = static_cast<std::int32_t>(1u << sz);
    if (sz == 3 || rn != kSp) {
      b.opaque();
    } else if (hw1 & 0x80) {  // [SP, #imm12]
      b.stack_store(hw2 & 0xFFF, size);
    } else if (hw2 & 0x800) {  // [SP, #+-imm8] with P U W in bits 10:8
      const unsigned puw = (hw2 >> 8) & 7;
      const auto imm = static_cast<std::int32_t>(hw2 & 0xFF);
      if (puw == 6) b.stack_store(imm, size);        // offset up
      else if (puw == 4) b.stack_store(-imm, size);  // offset down
      else if (puw == 5) {                           // pre-indexed down: a single push
        b.sp_down(static_cast<std::uint32_t>(imm));
        b.stack_store(0, size);
      } else {
        b.opaque();
      }
    } else {
      b.opaque();  // register offset
    }
  } else if ((hw1 & 0xFE10) == 0xF810) {  // loads
    const unsigned rt = hw2 >> 12;
    if (rt == kSp) {
      b.opaque();
    } else if (rn == kSp && !(hw1 & 0x80) && (hw2 & 0x900) == 0x900) {  // SP written back
      if (((hw2 >> 8) & 7) == 3) b.sp_up(hw2 & 0xFF);  // post-indexed up: a single pop
      else b.opaque();
    }
  } else if ((hw1 & 0xFF00) == 0xFA00 || (hw1 & 0xFF00) == 0xFB00) {  // register, multiply
    if (((hw2 >> 8) & 0xF) == kSp || ((hw1 & 0xFF80) == 0xFB80 && (hw2 >> 12) == kSp)) b.opaque();
  } else {
    b.opaque();
  }
}

}  // namespace

std::optional<std::uint32_t> first_fp(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i + 2 <= bytes.size();) {
    const auto hw1 = static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (!is_wide(hw1)) {
      i += 2;
      continue;
    }
    if (i + 4 > bytes.size()) break;
    if (is_fp(hw1, static_cast<std::uint16_t>(bytes[i + 2] | (bytes[i + 3] << 8))))
      return static_cast<std::uint32_t>(i);
    i += 4;
  }
  return std::nullopt;
}

BlockEffects block_effects(std::span<const std::uint8_t> bytes) {
  EffectsBuilder b;
  // No code read (a block is at least one instruction): nothing is known.
  if (bytes.size() < 2) {
    b.opaque();
    b.e.writes = kWritesAll;
  }
  std::size_t i = 0;
  while (i + 1 < bytes.size()) {
    const std::uint16_t hw = halfword(bytes, i);
    if (!is_wide(hw)) {
      narrow(b, hw);
      b.e.writes |= narrow_writes(hw);
      i += 2;
    } else if (i + 3 < bytes.size()) {
      const std::uint16_t hw2 = halfword(bytes, i + 2);
      wide(b, hw, hw2);
      b.e.writes |= wide_writes(hw, hw2);
      i += 4;
    } else {
      b.opaque();
      b.e.writes = kWritesAll;
      break;
    }
  }
  return b.e;
}

}  // namespace vsim::thumb
