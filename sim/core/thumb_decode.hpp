// The little Thumb-2 decoding the core needs outside the instruction engine: instruction
// lengths and the cycle cost of a block (time is counted per translated block), the
// coprocessor space (to catch FP instructions while CP10/CP11 are closed, which the engine
// does not check), and what a block can change, core registers included (for the idle
// detector's proofs).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vsim::thumb {

// A Thumb instruction is 32 bits wide when its first halfword has bits [15:11] = 0b11101,
// 0b11110 or 0b11111; otherwise it is 16 bits wide.
constexpr bool is_wide(std::uint16_t first_halfword) {
  return (first_halfword >> 11) >= 0x1D;
}

// Cycle costs the Cortex-M4 instruction timing gives with zero-wait-state memory, as used by
// block_cost(). P, the pipeline refill after a taken branch, is 1 to 3 on the core depending
// on the target's alignment and width; the model takes 2. Division terminates early on the
// silicon (2 to 12 cycles by the operands' leading bits); a block's cost is fixed when it is
// translated, so every UDIV/SDIV is charged its worst case.
namespace cost {
inline constexpr unsigned kRefill = 2;       // P
inline constexpr unsigned kDivide = 12;      // UDIV, SDIV
inline constexpr unsigned kMultiplyAccumulate = 2;  // MLA, MLS (MUL and the long forms: 1)
inline constexpr unsigned kFpDivide = 14;    // VDIV, VSQRT
inline constexpr unsigned kIsb = 1 + kRefill;
}  // namespace cost

// The static timing of a run of instructions (a translated block, or its first part).
// - cycles: at zero wait states with the taken-branch refill left out; the core adds the
//   refill when the next block does not follow on (it cannot know statically whether a
//   conditional branch is taken).
// - Single loads and stores cost 2; in a run of them each after the first costs 1 (the core
//   pipelines the address phase of one with the data phase of the previous), and a store with
//   an immediate offset always costs 1 (its data phase overlaps the next instruction).
//   LDM/STM/PUSH/POP cost 1 + registers, LDRD/STRD 3.
// - fetch_lines: 16-byte flash lines the instruction fetch enters sequentially inside the run
//   (each costs the flash wait states unless the prefetch buffer hides it).
// - literal_loads: PC-relative data reads (literal pools, TBB/TBH tables), which read flash
//   through the data path and pay the wait states unless the data cache holds them.
// - access_offsets: for the first kMaxAccessOffsets loads and stores that can reach a device
//   (not SP- or PC-relative), the cycle offset from the run's start at which the access's
//   data phase happens. The engine does not say which instruction makes a device access; the
//   k-th device access of a block is stamped at the k-th offset. Set-up code runs long
//   straight blocks of register accesses (a clock enable and its read-back for each port,
//   then the port's first write), so the table covers 32 of them.
inline constexpr unsigned kMaxAccessOffsets = 32;
struct BlockCost {
  std::uint32_t instructions = 0;
  std::uint32_t cycles = 0;
  std::uint16_t fetch_lines = 0;
  std::uint16_t literal_loads = 0;
  std::uint8_t accesses = 0;  // entries used in access_offsets
  std::uint16_t access_offsets[kMaxAccessOffsets] = {};
};

// The cost of the instructions of `bytes` (whole instructions, little-endian, starting at
// `address`) that start before byte `limit` (all of them by default).
BlockCost block_cost(std::span<const std::uint8_t> bytes, std::uint32_t address,
                     std::uint32_t limit = ~std::uint32_t{0});

// What the instructions of a block can change, as far as the idle detector needs to know.
// The detector compares r0-r12, SP, LR and xPSR and the stack around SP between two passes
// of a loop; a block is `opaque` when it can change anything else: memory other than through
// SP (a store from any other base register), FP registers, special registers (MSR, CPS),
// the exclusive monitor, or when it moves SP in a way not decoded here, or traps (SVC,
// BKPT, UDF) or sleeps (WFI, WFE, YIELD, SEV). Otherwise its stores are SP-relative: each
// writes [SP + store_low, SP + store_high) with SP its value at that store, and SP moves at
// most sp_down bytes down and sp_up bytes up over the block. Conditional instructions
// count as executed, so the figures are bounds.
struct BlockEffects {
  bool opaque = false;
  bool stores = false;
  std::int32_t store_low = 0;
  std::int32_t store_high = 0;
  std::uint32_t sp_down = 0;
  std::uint32_t sp_up = 0;
  // Ends in a call (BL, BLX register): the next block is a callee, not a loop's head.
  bool calls = false;
  // The compared registers an instruction of the block may write: bit i for r0-r12, SP
  // (13) and LR (14) as the destination, a writeback base or a loaded list entry, and bit
  // 15 (kWritesXpsr) for the flags, GE, Q or the IT state. Whatever is not decoded here is
  // taken to write all of them (kWritesAll).
  std::uint16_t writes = 0;
};
inline constexpr std::uint16_t kWritesXpsr = 1u << 15;
inline constexpr std::uint16_t kWritesAll = 0xFFFF;
BlockEffects block_effects(std::span<const std::uint8_t> bytes);

// Coprocessor instructions (LDC/STC/MCR/MRC/MCRR/MRRC/CDP and their "2" forms): first
// halfword 0b111x11xx_xxxxxxxx. Their coprocessor number is bits [11:8] of the second
// halfword; on the Cortex-M4 only CP10 and CP11 exist, and they are the FP unit.
constexpr bool is_coprocessor(std::uint16_t hw1) { return (hw1 & 0xEC00) == 0xEC00; }
constexpr unsigned coprocessor_number(std::uint16_t hw2) { return (hw2 >> 8) & 0xF; }
constexpr bool is_fp(std::uint16_t hw1, std::uint16_t hw2) {
  return is_coprocessor(hw1) && (coprocessor_number(hw2) & 0xE) == 0xA;
}

// The byte offset of the first FP instruction in `bytes` (from an instruction start), if any.
std::optional<std::uint32_t> first_fp(std::span<const std::uint8_t> bytes);

// Hint instructions: 16-bit 0xBF00 | hint << 4, 32-bit 0xF3AF 0x8000 | hint.
enum class Hint : std::uint8_t { Nop = 0, Yield = 1, Wfe = 2, Wfi = 3, Sev = 4, None = 0xFF };
struct HintInstruction {
  Hint hint;
  unsigned size;  // bytes
};
constexpr HintInstruction decode_hint(std::uint16_t hw1, std::uint16_t hw2) {
  if ((hw1 & 0xFF0F) == 0xBF00 && ((hw1 >> 4) & 0xF) <= 4)
    return {static_cast<Hint>((hw1 >> 4) & 0xF), 2};
  if (hw1 == 0xF3AF && (hw2 & 0xFFF8) == 0x8000 && (hw2 & 7) <= 4)
    return {static_cast<Hint>(hw2 & 7), 4};
  return {Hint::None, 0};
}

}  // namespace vsim::thumb
