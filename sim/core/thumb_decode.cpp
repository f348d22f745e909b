#include "thumb_decode.hpp"

#include <algorithm>

namespace vsim::thumb {

namespace {
std::uint16_t halfword(std::span<const std::uint8_t> b, std::size_t i) {
  return static_cast<std::uint16_t>(b[i] | (b[i + 1] << 8));
}
}  // namespace

unsigned instructions_before(std::span<const std::uint8_t> bytes, std::uint32_t offset) {
  unsigned n = 0;
  std::size_t i = 0;
  while (i + 1 < bytes.size() && i < offset) {
    i += is_wide(halfword(bytes, i)) ? 4 : 2;
    ++n;
  }
  return n;
}

unsigned count_instructions(std::span<const std::uint8_t> bytes) {
  return instructions_before(bytes, static_cast<std::uint32_t>(bytes.size()));
}

namespace {

constexpr unsigned kSp = 13;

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

BlockEffects block_effects(std::span<const std::uint8_t> bytes) {
  EffectsBuilder b;
  std::size_t i = 0;
  while (i + 1 < bytes.size()) {
    const std::uint16_t hw = halfword(bytes, i);
    if (!is_wide(hw)) {
      narrow(b, hw);
      i += 2;
    } else if (i + 3 < bytes.size()) {
      wide(b, hw, halfword(bytes, i + 2));
      i += 4;
    } else {
      b.opaque();
      break;
    }
  }
  return b.e;
}

}  // namespace vsim::thumb
