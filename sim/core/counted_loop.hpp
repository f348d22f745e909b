// Counted busy loops computed instead of executed.
//
// A busy wait such as `for (volatile int i = 0; i < n; ++i)` keeps its counter in a stack
// slot: each pass loads it, adds one, stores it back and compares. No pass is like the one
// before, so the idle detector cannot skip it, and in the engine every one of those stores
// takes the slow path. When the detector has seen such a loop touch nothing but core
// registers and its own stack (no device, no opaque instruction), the CPU hands it here:
// its blocks are run on the host, one whole translated block at a time, exactly as the core
// would execute them (same registers, flags, stack bytes and, from the block cache, the same
// cycles), until the loop leaves the blocks this runner understands or the slice's budget is
// reached; the engine then goes on from that block start.
//
// The runner understands a small set of 16-bit instructions: loads and stores of words at
// [SP, #imm], MOVS/ADDS/SUBS/CMP with an 8-bit immediate, ADDS/SUBS with a register or a
// 3-bit immediate, LSLS/LSRS/ASRS by an immediate, CMP/TST/ANDS/ORRS/EORS between low
// registers, MOV between r0-r12, B, B<cond> and NOP. Anything else, SP moving, or an IT block
// in progress ends the run before that block.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vsim {

class CountedLoop {
 public:
  // r0-r12, SP, LR, xPSR, in the idle detector's order.
  using Regs = std::array<std::uint32_t, 16>;

  // The loop's memory: the bytes from SP up, as far as [SP, #imm8 * 4] reaches.
  static constexpr std::size_t kStackReach = 1024;

  // Decodes the block of `bytes` at `pc` for a stack of `stack_size` bytes from SP. False if
  // the block has an instruction outside the set or reaches past the stack.
  bool decode(std::uint32_t pc, std::span<const std::uint8_t> bytes, std::size_t stack_size);
  // Executes the decoded block on `regs` and `stack` (the bytes from SP up); returns the
  // address of the next block.
  std::uint32_t execute(Regs& regs, std::span<std::uint8_t> stack) const;

 private:
  enum class Kind : std::uint8_t {
    LoadSp, StoreSp, MovImm, CmpImm, AddImm, SubImm, AddReg, SubReg, Lsl, Lsr, Asr,
    CmpReg, TstReg, AndReg, OrrReg, EorReg, Mov, Branch, BranchCond, Nop,
  };
  struct Op {
    Kind kind;
    std::uint8_t d, n, m;  // register numbers (d also the condition of BranchCond)
    std::uint32_t imm;     // immediate, offset from SP, or branch target
  };
  std::vector<Op> ops_;
  std::uint32_t end_ = 0;  // address after the block
};

}  // namespace vsim
