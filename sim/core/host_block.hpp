// Translated blocks run on the host instead of in the engine.
//
// Two kinds of code are cheaper to compute than to execute:
// - counted busy loops such as `for (volatile int i = 0; i < n; ++i)`, whose counter lives in
//   a stack slot: no pass is like the one before, so the idle detector cannot skip them, and
//   in the engine every store takes the slow path. When the detector has seen such a loop
//   touch nothing but core registers and its own stack, the CPU runs its blocks here on a
//   copy of the stack (blocks of the stack-slot subset below only);
// - the tick: a SysTick handler that adds to a counter in RAM, and the wait that polls that
//   counter. Each virtual millisecond would otherwise cost an engine run for the handler and
//   another for the wait; the CPU computes entry, handler, return and wait here instead, on
//   SRAM itself, as long as every block is one this runner understands and touches no device.
//
// A block is run exactly as the core would execute it: same registers, flags and memory; the
// CPU adds the cycles from its block cache. The runner understands the 16-bit instructions
// below and B.W, BL, MOV.W (no flags), MOVW and MOVT; anything else (an IT block, a 32-bit load, a write to PC other than
// a branch) is a block it refuses. The stack-slot subset keeps to: loads and stores of
// words at [SP, #imm] inside the stack, MOVS/ADDS/SUBS/CMP with an 8-bit immediate,
// ADDS/SUBS with a register or a 3-bit immediate, LSLS/LSRS/ASRS by an immediate,
// CMP/TST/ANDS/ORRS/EORS between low registers, MOV between r0-r12, B, B<cond> and NOP.
// The full set adds loads and stores of words, halfwords and bytes with an immediate or
// register offset, PC-relative loads, PUSH/POP (POP into PC included), ADD/SUB SP, ADD Rd,
// SP, ADR, ADD and MOV with high registers, BICS/MVNS/RSBS/CMN/MULS, the byte and halfword
// extensions, CBZ/CBNZ, BX, BLX with a register, B.W and BL.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace vsim {

class HostBlock {
 public:
  // r0-r12, SP, LR, xPSR, in the idle detector's order.
  using Regs = std::array<std::uint32_t, 16>;

  // The counted loop's memory: the bytes from SP up, as far as [SP, #imm8 * 4] reaches.
  static constexpr std::size_t kStackReach = 1024;

  // What a block may touch: RAM it may read and write (every store logged, so a block that
  // fails half-way can be taken back) and code it may only read. Anything else is a device,
  // which no block run here may access.
  class Memory {
   public:
    // Without `undo` stores are neither logged (they cannot be taken back) nor counted.
    Memory(std::uint32_t ram_base, std::span<std::uint8_t> ram, std::uint32_t rom_base = 0,
           std::span<const std::uint8_t> rom = {}, bool undo = true)
        : ram_base_(ram_base), ram_(ram), rom_base_(rom_base), rom_(rom), undo_(undo) {}
    bool load(std::uint32_t address, unsigned size, std::uint32_t& value) const {
      if (in_ram(address, size)) {
        value = get(ram_.data() + (address - ram_base_), size);
        return true;
      }
      if (address - rom_base_ < rom_.size() && rom_.size() - (address - rom_base_) >= size) {
        value = get(rom_.data() + (address - rom_base_), size);
        return true;
      }
      return false;
    }
    bool in_ram(std::uint32_t address, unsigned size) const noexcept {
      return address - ram_base_ < ram_.size() && ram_.size() - (address - ram_base_) >= size;
    }
    bool store(std::uint32_t address, unsigned size, std::uint32_t value) {
      if (!in_ram(address, size)) return false;
      const std::uint32_t offset = address - ram_base_;
      std::uint8_t* const p = ram_.data() + offset;
      if (!undo_) {  // a counted loop's stack copy: nothing is taken back or compared
        put(p, size, value);
        return true;
      }
      const std::uint32_t old = get(p, size);
      if (logged_ == log_.size()) return false;
      log_[logged_++] = {offset, size, old};
      put(p, size, value);
      if ((size == 4 ? value : value & ((1u << (8 * size)) - 1)) != old) ++changes_;
      return true;
    }
    // Stores since the last commit: kept, or undone (in reverse order).
    void commit() noexcept { logged_ = 0; }
    void rollback() noexcept;
    // Stores so far that changed a byte (a push of a value already there changes none).
    std::uint64_t changes() const noexcept { return changes_; }

   private:
    // Little-endian, as the core's memory and the host's; sizes 1, 2 and 4.
    static_assert(std::endian::native == std::endian::little);
    static std::uint32_t get(const std::uint8_t* p, unsigned size) noexcept {
      if (size == 4) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
      }
      return size == 2 ? std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) : p[0];
    }
    static void put(std::uint8_t* p, unsigned size, std::uint32_t v) noexcept {
      if (size == 4) {
        std::memcpy(p, &v, 4);
        return;
      }
      p[0] = static_cast<std::uint8_t>(v);
      if (size == 2) p[1] = static_cast<std::uint8_t>(v >> 8);
    }
    struct Undo {
      std::uint32_t offset;
      std::uint32_t size;
      std::uint32_t old;
    };
    std::uint32_t ram_base_;
    std::span<std::uint8_t> ram_;
    std::uint32_t rom_base_;
    std::span<const std::uint8_t> rom_;
    bool undo_;
    std::array<Undo, 64> log_;  // entries below logged_ only: left uninitialised, as a counted
                                // loop builds a Memory per block
    std::size_t logged_ = 0;
    std::uint64_t changes_ = 0;
  };

  // What a value in one tick round (from a SysTick entry to the next) is in terms of how the
  // round began: the tick computation proves with it that every round does the same, apart
  // from words in RAM that each round moves by a constant (cpu_tick.cpp).
  struct Form {
    enum class Kind : std::uint8_t {
      Same,   // the same in every round: the value seen
      Word,   // the RAM word at `word` as the round began, plus `k`
      Flags,  // NZCV of AddWithCarry(Word form, y, carry): a compare of such a word
      Start,  // register `word` as the round began: carried (moved, stored, stacked), never used
      Shifted,  // a Word form shifted left by `y`: carried or stored, never used
      Bad,    // anything else; the proof fails where such a value matters
    } kind = Kind::Same;
    std::uint32_t word = 0, k = 0, y = 0, carry = 0;
    bool operator==(const Form&) const = default;
    // The value in a round whose RAM word `word` held `word_value` as it began; `seen` is the
    // value in the round seen, which a Same form keeps (and Flags apart from NZCV). Not for
    // Start forms, whose value is the register's as the round began.
    std::uint32_t value(std::uint32_t word_value, std::uint32_t seen) const noexcept;
  };
  // The forms of a round's registers and of the RAM it stored, kept beside the concrete run.
  struct Shadow {
    struct Slot {
      std::uint32_t address, size;
      Form form;
      std::uint32_t value;  // as stored in the round seen
    };
    struct Test {  // a branch on a Word or Flags form
      Form form;
      std::uint8_t cond;  // B<cond>: the condition; CBZ: 16, CBNZ: 17
      bool taken;
      bool operator==(const Test&) const = default;
      // Whether the branch goes as it went, in a round whose word `form.word` began as
      // `word_value`.
      bool holds(std::uint32_t word_value) const noexcept;
      // The first round r of 1..most in which the branch does not go as it went, its word
      // beginning round r as base + r * step (mod 2^32); most + 1 if there is none. Found
      // from the values at which the outcome can change, not round by round.
      std::uint64_t first_turn(std::uint32_t base, std::uint32_t step, std::uint64_t most) const noexcept;
    };
    std::array<Form, 16> regs{};      // r0-r12, SP, LR, and xPSR's NZCV
    std::vector<Slot> memory;         // RAM stored in the round, latest store per range
    std::vector<std::uint32_t> words;  // RAM words the round may move: loads give Word forms
    std::vector<std::uint32_t> read_words;  // of those, the ones read before being stored
    std::vector<std::pair<std::uint32_t, std::uint32_t>> assumed;  // RAM read as Same: address, size
    std::vector<Test> tests;
    bool failed = false;
    bool all_words = false;  // every aligned word of RAM read may move (the first round seen)

    Form load(const Memory& memory, std::uint32_t address, unsigned size);
    // A wait's laps repeat their tests: each is kept once.
    void test(const Test& t) {
      if (std::find(tests.begin(), tests.end(), t) == tests.end()) tests.push_back(t);
    }
    void store(const Memory& memory, std::uint32_t address, unsigned size, const Form& form, std::uint32_t value);
    // Whether the round stored over RAM it read as the same every round: then it is not.
    bool stores_assumed() const noexcept;
  };
  // NZCV of AddWithCarry(x, y, carry), and whether condition `cond` (0-13) holds on xPSR.
  static std::uint32_t add_flags(std::uint32_t x, std::uint32_t y, std::uint32_t carry);
  static bool condition(unsigned cond, std::uint32_t xpsr);

  // Where a block went.
  struct Next {
    enum class Kind : std::uint8_t {
      Block,            // address: the next block
      ExceptionReturn,  // address: the EXC_RETURN value branched to (BX or POP into PC)
      Refused,          // the block touched a device, or branched to ARM state: run it in the engine
    } kind;
    std::uint32_t address;
  };

  // Decodes the block of `bytes` at `pc`: false if it has an instruction outside the full
  // set.
  bool decode(std::uint32_t pc, std::span<const std::uint8_t> bytes);
  // Whether the decoded block can run for a counted loop on a stack of `stack_size` bytes
  // from SP: false outside the stack-slot subset or past the stack.
  bool stack_slots(std::size_t stack_size) const;

  // Runs the decoded block on `regs` and `memory`. When it is refused, `regs` may hold part of
  // the block's work and the memory its stores uncommitted: the caller restores both.
  // With a shadow, every op also updates the forms.
  Next execute(Regs& regs, Memory& memory, Shadow* shadow = nullptr) const;
  // A counted loop's block on `stack` (the bytes from SP up); returns the next block.
  std::uint32_t execute(Regs& regs, std::span<std::uint8_t> stack) const;

 private:
  enum class Kind : std::uint8_t {
    Load, LoadSigned, Store, LoadLiteral, Push, Pop, MovImm, CmpImm, AddImm, SubImm, AddReg,
    SubReg, Lsl, Lsr, Asr, CmpReg, CmnReg, TstReg, AndReg, OrrReg, EorReg, BicReg, MvnReg,
    Rsb, Mul, Mov, AddHigh, AddNoFlags, Adr, Movt, Extend, Branch, BranchCond, BranchLink, Cbz, Bx, Blx,
    Nop,
  };
  struct Op {
    Kind kind;
    std::uint8_t d, n, m;  // registers (d also the condition of BranchCond; m 16 = immediate offset)
    std::uint32_t imm;     // immediate, offset, register list, literal address or branch target
    std::uint8_t size = 4;  // bytes of a load or store; Extend: 1 or 2, signed if `sign`
    bool sign = false;      // Extend: sign-extending; Cbz: the nonzero form
  };
  static bool stack_slot_op(const Op& op, std::size_t stack_size);
  void shadow_op(const Op& op, const Regs& regs, const Memory& memory, Shadow& shadow) const;

  std::vector<Op> ops_;
  std::uint32_t end_ = 0;  // address after the block
};

}  // namespace vsim
