/*
 * Runs one block of Thumb instructions directly on the host. decode turns the bytes into a list of
 * ops or refuses the block; execute applies the ops in order to the registers and Memory and
 * returns where control goes next. With a Shadow, shadow_op first records how registers, flags and
 * stored words depend on words read from memory, and which branches depend on them.
 * Test::first_turn then finds by arithmetic the first repetition in which such a branch would go
 * the other way. A block must have been accepted by decode before it is executed.
 */
#include "host_block.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "thumb_decode.hpp"

namespace vsim {

namespace {

// Slot 15 of the register array holds xPSR, not PC: the next address travels in Next. An operand
// naming register 15 would therefore reach the flags, which is why decode turns it down.
constexpr std::size_t kSp = 13, kLr = 14, kXpsr = 15;
constexpr std::uint8_t kImmediate = 16;  // Op::m of a load or store with an immediate offset
constexpr std::uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;

// Flipping the sign bit and subtracting it again spreads it upwards: for 8 bits, 0xFE becomes
// 0x7E, and minus 0x80 that is 0xFFFFFFFE. Bits of v above the field must be clear.
std::uint32_t sign_extend(std::uint32_t v, unsigned bits) {
  const std::uint32_t m = 1u << (bits - 1);
  return (v ^ m) - m;
}

void set_nz(std::uint32_t& xpsr, std::uint32_t result) {
  xpsr = (xpsr & ~(kN | kZ)) | (result & kN) | (result == 0 ? kZ : 0u);
}

// The architecture's AddWithCarry, setting N, Z, C and V.
std::uint32_t add_with_carry(std::uint32_t& xpsr, std::uint32_t x, std::uint32_t y, std::uint32_t carry) {
  // The 64-bit sum keeps the carry in bit 32. Subtraction comes in as x + ~y + 1, so 5 - 5 sums to
  // 0x100000000: the result is 0 with Z set, and C set means no borrow.
  const std::uint64_t sum = std::uint64_t{x} + y + carry;
  const auto result = static_cast<std::uint32_t>(sum);
  xpsr &= ~(kN | kZ | kC | kV);
  // V is set when both operands differ in sign from the result.
  xpsr |= (result & kN) | (result == 0 ? kZ : 0u) | ((sum >> 32) ? kC : 0u) |
          ((((x ^ result) & (y ^ result)) >> 31) ? kV : 0u);
  return result;
}

void set_carry(std::uint32_t& xpsr, bool c) { xpsr = (xpsr & ~kC) | (c ? kC : 0u); }

bool condition_holds(unsigned cond, std::uint32_t xpsr) {
  const bool n = xpsr & kN, z = xpsr & kZ, c = xpsr & kC, v = xpsr & kV;
  switch (cond) {
    case 0: return z;
    case 1: return !z;
    case 2: return c;
    case 3: return !c;
    case 4: return n;
    case 5: return !n;
    case 6: return v;
    case 7: return !v;
    case 8: return c && !z;
    case 9: return !c || z;
    case 10: return n == v;
    case 11: return n != v;
    case 12: return !z && n == v;
    default: return z || n != v;  // 13; 14 and 15 are not branches
  }
}

// ThumbExpandImm: a byte in one of four patterns, or a byte with its top bit set rotated.
std::uint32_t expand_immediate(std::uint32_t imm12) {
  const std::uint32_t b = imm12 & 0xFF;
  if ((imm12 >> 10) == 0) {
    switch ((imm12 >> 8) & 3) {
      case 0: return b;
      case 1: return b | (b << 16);
      case 2: return (b << 8) | (b << 24);
      default: return b | (b << 8) | (b << 16) | (b << 24);
    }
  }
  // The rotation is the top five bits, the lowest of which takes the place of the byte's top bit,
  // hence the forced 0x80. For 0x4FF, 0xFF is rotated right by 9 to give 0x7F800000.
  return std::rotr((imm12 & 0x7F) | 0x80u, static_cast<int>(imm12 >> 7));
}

// A write to PC by BX, BLX or POP: an EXC_RETURN value (0xFxxxxxxx) is for the caller to
// judge; otherwise bit 0 must select Thumb state, or the core faults (INVSTATE).
HostBlock::Next interworking_branch(std::uint32_t target) {
  using K = HostBlock::Next::Kind;
  if ((target >> 28) == 0xF) return {K::ExceptionReturn, target};
  if (!(target & 1)) return {K::Refused, target};
  return {K::Block, target & ~1u};
}

}  // namespace

// Undoes the logged stores newest first, so where two of them overlap the oldest bytes are what
// remains. changes_ goes down for each entry whose bytes differ from the old ones.
void HostBlock::Memory::rollback() noexcept {
  while (logged_ > 0) {
    const Undo& u = log_[--logged_];
    std::uint8_t* const p = ram_.data() + u.offset;
    if (get(p, u.size) != u.old) --changes_;
    put(p, u.size, u.old);
  }
}

// Returns false at the first instruction it cannot represent; ops_ may then hold the ones before
// it, so a refused block must not be executed. An empty range is refused too.
bool HostBlock::decode(std::uint32_t pc, std::span<const std::uint8_t> bytes) {
  ops_.clear();
  end_ = pc + static_cast<std::uint32_t>(bytes.size());
  for (std::size_t i = 0; i + 1 < bytes.size();) {
    const auto hw = static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8));
    const auto a = static_cast<std::uint32_t>(pc + i);
    const auto r0 = static_cast<std::uint8_t>(hw & 7), r3 = static_cast<std::uint8_t>((hw >> 3) & 7),
               r6 = static_cast<std::uint8_t>((hw >> 6) & 7), r8 = static_cast<std::uint8_t>((hw >> 8) & 7);
    Op op{Kind::Nop, 0, 0, 0, 0};
    std::size_t width = 2;
    if (thumb::is_wide(hw)) {
      if (i + 3 >= bytes.size()) return false;
      const auto hw2 = static_cast<std::uint16_t>(bytes[i + 2] | (bytes[i + 3] << 8));
      width = 4;
      const auto rd = static_cast<std::uint8_t>((hw2 >> 8) & 0xF);
      const std::uint32_t imm12 = (((hw >> 10) & 1u) << 11) | (((hw2 >> 12) & 7u) << 8) | (hw2 & 0xFFu);
      // The mask leaves out the i bit, which is part of the constant, but keeps the S bit, so the
      // flag-setting form is refused. Kind::Adr serves for a constant written without touching the
      // flags.
      if (!(hw2 & 0x8000) && rd < 13 && (hw & 0xFBFF) == 0xF04F) {  // MOV.W Rd, #const (flags kept)
        op = {Kind::Adr, rd, 0, 0, expand_immediate(imm12)};
        ops_.push_back(op);
        i += width;
        continue;
      }
      if (!(hw2 & 0x8000) && rd < 13 && ((hw & 0xFBF0) == 0xF240 || (hw & 0xFBF0) == 0xF2C0)) {  // MOVW, MOVT
        // The four bits of hw go above i:imm3:imm8: halfwords 0xF241 0x2034 give 0x1234 for r0.
        // Bit 7 tells MOVT, which also reads Rd to keep its low half.
        op = {(hw & 0x0080) ? Kind::Movt : Kind::Adr, rd, rd, 0, ((hw & 0xFu) << 12) | imm12};
        ops_.push_back(op);
        i += width;
        continue;
      }
      // B.W (T4) and BL: S:I1:I2:imm10:imm11:0 with I = NOT(J XOR S).
      // B<cond>.W, the control space and BLX to ARM state are not among them.
      if ((hw & 0xF800) != 0xF000 || !(hw2 & 0x8000) || (hw2 & 0xD000) == 0x8000 || (hw2 & 0x5000) == 0x4000)
        return false;
      const std::uint32_t s = (hw >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
      const std::uint32_t offset = (s << 24) | ((~(j1 ^ s) & 1) << 23) | ((~(j2 ^ s) & 1) << 22) |
                                   ((hw & 0x3FFu) << 12) | ((hw2 & 0x7FFu) << 1);
      op = {(hw2 & 0x4000) ? Kind::BranchLink : Kind::Branch, 0, 0, 0, a + 4 + sign_extend(offset, 25)};
    } else if ((hw & 0xF000) == 0x9000) {  // LDR/STR Rt, [SP, #imm8 * 4]
      op = {(hw & 0x0800) ? Kind::Load : Kind::Store, r8, kSp, kImmediate, (hw & 0xFFu) * 4};
    } else if ((hw & 0xE000) == 0x6000 || (hw & 0xF000) == 0x8000) {  // LDR/STR{B,H} Rt, [Rn, #imm5]
      // The 5-bit offset counts units of the access size: 3 means 12 bytes for a word, 6 for a
      // halfword and 3 for a byte.
      const std::uint8_t size = (hw & 0xF000) == 0x6000 ? 4 : (hw & 0xF000) == 0x7000 ? 1 : 2;
      op = {(hw & 0x0800) ? Kind::Load : Kind::Store, r0, r3, kImmediate, ((hw >> 6) & 0x1Fu) * size, size};
    } else if ((hw & 0xF000) == 0x5000) {  // loads and stores, register offset
      // Both tables are indexed by bits 11:9, in the order STR, STRH, STRB, LDRSB, LDR, LDRH,
      // LDRB, LDRSH.
      static constexpr std::uint8_t sizes[] = {4, 2, 1, 1, 4, 2, 1, 2};
      static constexpr Kind kinds[] = {Kind::Store, Kind::Store, Kind::Store, Kind::LoadSigned,
                                       Kind::Load, Kind::Load, Kind::Load, Kind::LoadSigned};
      const unsigned opc = (hw >> 9) & 7;
      op = {kinds[opc], r0, r3, r6, 0, sizes[opc]};
    } else if ((hw & 0xF800) == 0x4800) {  // LDR Rt, [PC, #imm8 * 4]
      // The base is the PC, four bytes ahead, rounded down to a word: for an instruction at 0x102
      // it is 0x104.
      op = {Kind::LoadLiteral, r8, 0, 0, ((a + 4) & ~3u) + (hw & 0xFFu) * 4};
    } else if ((hw & 0xFE00) == 0xB400 || (hw & 0xFE00) == 0xBC00) {  // PUSH {.., LR}, POP {.., PC}
      const bool pop = hw & 0x0800;
      // imm becomes a register mask, with LR at bit 14 or PC at bit 15: PUSH {r4, LR} is 0x4010.
      op = {pop ? Kind::Pop : Kind::Push, 0, 0, 0, (hw & 0xFFu) | ((hw & 0x100u) ? (pop ? 0x8000u : 0x4000u) : 0u)};
    } else if ((hw & 0xFF00) == 0xB000) {  // ADD/SUB SP, SP, #imm7 * 4
      const std::uint32_t imm = (hw & 0x7Fu) * 4;
      op = {Kind::AddNoFlags, kSp, kSp, 0, (hw & 0x80) ? 0u - imm : imm};
    } else if ((hw & 0xF800) == 0xA800) {  // ADD Rd, SP, #imm8 * 4
      op = {Kind::AddNoFlags, r8, kSp, 0, (hw & 0xFFu) * 4};
    } else if ((hw & 0xF800) == 0xA000) {  // ADR Rd, #imm8 * 4
      op = {Kind::Adr, r8, 0, 0, ((a + 4) & ~3u) + (hw & 0xFFu) * 4};
    } else if ((hw & 0xE000) == 0x2000) {  // MOVS/CMP/ADDS/SUBS Rdn, #imm8
      static constexpr Kind kinds[] = {Kind::MovImm, Kind::CmpImm, Kind::AddImm, Kind::SubImm};
      op = {kinds[(hw >> 11) & 3], r8, r8, 0, hw & 0xFFu};
    } else if ((hw & 0xF800) == 0x1800) {  // ADDS/SUBS Rd, Rn, Rm / #imm3
      const bool imm = hw & 0x0400, sub = hw & 0x0200;
      // The same three bits go into m and imm, and the kind decides which is used. These encodings
      // also match the shift pattern below, so they have to be tested first; that also keeps index
      // 3 out of the shift table.
      op = {sub ? (imm ? Kind::SubImm : Kind::SubReg) : (imm ? Kind::AddImm : Kind::AddReg), r0, r3, r6, r6};
    } else if ((hw & 0xE000) == 0x0000) {  // LSLS/LSRS/ASRS Rd, Rm, #imm5
      static constexpr Kind kinds[] = {Kind::Lsl, Kind::Lsr, Kind::Asr};
      op = {kinds[(hw >> 11) & 3], r0, r3, 0, (hw >> 6) & 0x1Fu};
    } else if ((hw & 0xFC00) == 0x4000) {  // data processing between low registers
      switch ((hw >> 6) & 0xF) {
        case 0x0: op = {Kind::AndReg, r0, r0, r3, 0}; break;
        case 0x1: op = {Kind::EorReg, r0, r0, r3, 0}; break;
        case 0x8: op = {Kind::TstReg, r0, r0, r3, 0}; break;
        case 0x9: op = {Kind::Rsb, r0, r3, 0, 0}; break;
        case 0xA: op = {Kind::CmpReg, r0, r0, r3, 0}; break;
        case 0xB: op = {Kind::CmnReg, r0, r0, r3, 0}; break;
        case 0xC: op = {Kind::OrrReg, r0, r0, r3, 0}; break;
        case 0xD: op = {Kind::Mul, r0, r0, r3, 0}; break;
        case 0xE: op = {Kind::BicReg, r0, r0, r3, 0}; break;
        case 0xF: op = {Kind::MvnReg, r0, 0, r3, 0}; break;
        // Shifts by a register, ROR, ADC and SBC are refused.
        default: return false;
      }
    } else if ((hw & 0xFC00) == 0x4400) {  // ADD, MOV, BX, BLX with high registers
      const auto d = static_cast<std::uint8_t>(((hw >> 4) & 8) | r0), m = static_cast<std::uint8_t>((hw >> 3) & 0xF);
      switch ((hw >> 8) & 3) {
        case 0:
          if (d == 15 || m == 15) return false;
          op = {Kind::AddHigh, d, d, m, 0};
          break;
        case 2:
          if (d == 15 || m == 15) return false;
          op = {Kind::Mov, d, m, 0, 0};
          break;
        case 3:
          if (m == 15 || (hw & 7)) return false;
          op = {(hw & 0x80) ? Kind::Blx : Kind::Bx, 0, m, 0, 0};
          break;
        default: return false;  // CMP with high registers
      }
    } else if ((hw & 0xF500) == 0xB100) {  // CBZ/CBNZ Rn, label
      // CBZ and CBNZ branch forward, by 0 to 126 bytes from the PC. sign is set for CBNZ, so the
      // branch is taken when (Rn != 0) equals it.
      op = {Kind::Cbz, 0, r0, 0, a + 4 + ((((hw >> 9) & 1u) << 6) | (((hw >> 3) & 0x1Fu) << 1)), 4,
            (hw & 0x0800) != 0};
    } else if ((hw & 0xFF00) == 0xB200) {  // SXTH, SXTB, UXTH, UXTB
      const unsigned opc = (hw >> 6) & 3;
      op = {Kind::Extend, r0, r3, 0, 0, static_cast<std::uint8_t>((opc & 1) ? 1 : 2), opc < 2};
    } else if ((hw & 0xF000) == 0xD000 && ((hw >> 8) & 0xF) < 14) {  // B<cond>
      // d carries the condition here, not a register. An offset byte of 0xFE is -2 halfwords,
      // which leads back to the instruction itself.
      op = {Kind::BranchCond, static_cast<std::uint8_t>((hw >> 8) & 0xF), 0, 0,
            a + 4 + sign_extend(hw & 0xFFu, 8) * 2};
    } else if ((hw & 0xF800) == 0xE000) {  // B
      op = {Kind::Branch, 0, 0, 0, a + 4 + sign_extend(hw & 0x7FFu, 11) * 2};
    } else if (hw != 0xBF00) {  // NOP
      return false;
    }
    // The engine ends a translated block at any branch.
    const bool branch = op.kind == Kind::Branch || op.kind == Kind::BranchCond || op.kind == Kind::BranchLink ||
                        op.kind == Kind::Cbz || op.kind == Kind::Bx || op.kind == Kind::Blx ||
                        (op.kind == Kind::Pop && (op.imm & 0x8000));
    // end_ serves as the return address of BL and BLX, which is right only if the branch is the
    // last instruction of the block.
    if (branch && i + width != bytes.size()) return false;
    ops_.push_back(op);
    i += width;
  }
  return !ops_.empty();
}

// Accepts ops that reach memory through word slots at fixed offsets from SP and that leave SP
// alone. SP must not move, because the offsets are checked against the stack size here, ahead of
// the run. Limiting MOV to r0 to r12 keeps SP out; the other accepted register forms name low
// registers.
bool HostBlock::stack_slot_op(const Op& op, std::size_t stack_size) {
  switch (op.kind) {
    case Kind::Load:
    case Kind::Store:
      return op.n == kSp && op.m == kImmediate && op.size == 4 && op.imm + 4 <= stack_size;
    case Kind::Mov: return op.d <= 12 && op.n <= 12;
    case Kind::MovImm: case Kind::CmpImm: case Kind::AddImm: case Kind::SubImm: case Kind::AddReg: case Kind::SubReg:
    case Kind::Lsl: case Kind::Lsr: case Kind::Asr: case Kind::CmpReg: case Kind::TstReg:
    case Kind::AndReg: case Kind::OrrReg: case Kind::EorReg: case Kind::BranchCond: case Kind::Nop:
      return true;
    case Kind::Branch: return true;
    default: return false;
  }
}

bool HostBlock::stack_slots(std::size_t stack_size) const {
  return std::all_of(ops_.begin(), ops_.end(), [&](const Op& op) { return stack_slot_op(op, stack_size); });
}

std::uint32_t HostBlock::add_flags(std::uint32_t x, std::uint32_t y, std::uint32_t carry) {
  std::uint32_t xpsr = 0;
  add_with_carry(xpsr, x, y, carry);
  return xpsr;
}

bool HostBlock::condition(unsigned cond, std::uint32_t xpsr) { return condition_holds(cond, xpsr); }

// Evaluates the form for one round, with word_value being what the tracked word holds then. An
// addition changes just the four flags, so the other bits of xPSR come from seen; kinds that
// depend on no word give seen back whole.
std::uint32_t HostBlock::Form::value(std::uint32_t word_value, std::uint32_t seen) const noexcept {
  switch (kind) {
    case Kind::Word: return word_value + k;
    case Kind::Flags: return (seen & ~(kN | kZ | kC | kV)) | add_flags(word_value + k, y, carry);
    case Kind::Shifted: return (word_value + k) << y;
    default: return seen;
  }
}

namespace {
// The ranges are half-open: 4 bytes at 0x100 and 4 at 0x104 touch but do not overlap.
bool overlap(std::uint32_t a, std::uint32_t an, std::uint32_t b, std::uint32_t bn) { return a < b + bn && b < a + an; }
}  // namespace

// Says whether the branch goes the recorded way for this word value. cond 16 and 17 lie beyond the
// architecture's conditions and stand for CBZ and CBNZ, which look at the value itself and not at
// flags.
bool HostBlock::Shadow::Test::holds(std::uint32_t word_value) const noexcept {
  const std::uint32_t v = form.value(word_value, 0);
  return (cond >= 16 ? (v != 0) == (cond == 17) : condition(cond, v)) == taken;
}

// Returns the first round from 1 to most whose outcome differs from the recorded one, or most + 1
// if none does. In round n the word is base + n * step modulo 2^32. For SUBS #1 with BNE, base 10
// and step 0xFFFFFFFF, the word is 9 in round 1; the nearest point not above it is 2, so the next
// round to try is 9, where the word is 1, the result 0 and the branch not taken.
std::uint64_t HostBlock::Shadow::Test::first_turn(std::uint32_t base, std::uint32_t step,
                                                  std::uint64_t most) const noexcept {
  // The outcome is a function of x = word + k alone, constant on each arc of x between the
  // points below (taken round the circle of 2^32 values). A CBZ tests x == 0. A compare
  // adds s = y + carry: between its points x does not wrap and keeps its sign, and so does
  // the result x + s, which is 0 at one point only; so N, Z, C and V are all constant there.
  std::array<std::uint32_t, 5> points{};
  std::size_t count = 0;
  const std::uint32_t k = form.k;
  if (form.kind == Form::Kind::Word) {
    points = {0u - k, 1u - k};
    count = 2;
  } else if (form.kind == Form::Kind::Flags) {
    const std::uint32_t s = form.y + form.carry;
    // In order: x wraps to 0, x changes sign, the result becomes 0, the result leaves 0, the
    // result changes sign.
    points = {0u - k, kN - k, 0u - s - k, 1u - s - k, kN - s - k};
    count = 5;
  }
  const auto word = [&](std::uint64_t round) { return base + static_cast<std::uint32_t>(round) * step; };
  if (most == 0) return 1;
  if (!holds(word(1))) return 1;
  if (count == 0 || step == 0) return most + 1;  // the outcome never changes
  // A step below 2^31 moves up the circle, any other down it by 2^32 - step. The next round
  // that may turn is the first to reach the nearest point ahead (up) or to pass below the
  // nearest point at or behind (down): every round before it stays on the same arc.
  constexpr std::uint64_t kCircle = std::uint64_t{1} << 32;
  const bool up = step < kN;
  const std::uint64_t stride = up ? step : kCircle - step;
  for (std::uint64_t round = 1;;) {
    const std::uint32_t w = word(round);
    std::uint64_t distance = kCircle;
    for (std::size_t i = 0; i < count; ++i) {
      // Going up, a gap of 0 means the arc of that point has just begun, so the point is a full
      // circle away. Going down, a point belongs to the arc above it, so one more than the gap is
      // needed to pass below it.
      const std::uint32_t gap = up ? points[i] - w : w - points[i];
      distance = std::min<std::uint64_t>(distance, up ? (gap ? gap : kCircle) : std::uint64_t{gap} + 1);
    }
    // Rounding up lands on the first round at or past the boundary. The distance is at least 1, so
    // the round advances.
    round += (distance + stride - 1) / stride;
    if (round > most) return most + 1;
    // The new arc may have the same outcome, in which case the search goes on from there.
    if (!holds(word(round))) return round;
  }
}

// A store into a range that load() took as unchanging voids that assumption, whichever of the two
// came first.
bool HostBlock::Shadow::stores_assumed() const noexcept {
  for (const Slot& s : memory)
    for (const auto& [a, n] : assumed)
      if (overlap(a, n, s.address, s.size)) return true;
  return false;
}

// Gives the form of a loaded value. Earlier stores are searched newest first and an exact match
// passes its form on, which keeps a counter tracked after it is written back. Where no store
// overlaps, all_words makes an aligned RAM word a Word form; without it just the addresses in
// words become one, and other RAM is assumed constant.
HostBlock::Form HostBlock::Shadow::load(const Memory& mem, std::uint32_t address, unsigned size) {
  using K = Form::Kind;
  const auto assume = [&] {  // read as the same every round: checked where that matters
    const std::pair<std::uint32_t, std::uint32_t> range{address, size};
    if (std::find(assumed.begin(), assumed.end(), range) == assumed.end()) assumed.push_back(range);
    return Form{};
  };
  if (!mem.in_ram(address, size)) return assume();  // code
  bool stored = false;
  for (auto it = memory.rbegin(); it != memory.rend(); ++it) {
    if (!overlap(it->address, it->size, address, size)) continue;
    if (it->address == address && it->size == size) return it->form;
    if (it->form.kind != K::Same) return {K::Bad};
    stored = true;
  }
  const auto word = [&] {
    if (std::find(read_words.begin(), read_words.end(), address) == read_words.end()) read_words.push_back(address);
    return Form{K::Word, address};
  };
  if (all_words) return stored || size != 4 || address % 4 ? Form{K::Bad} : word();
  for (std::uint32_t w : words) {
    if (!overlap(w, 4, address, size)) continue;
    // A form describes a whole tracked word, so reading a piece of one, or one that is partly
    // overwritten, cannot be expressed.
    if (stored || w != address || size != 4) return {K::Bad};
    return word();
  }
  return stored ? Form{} : assume();
}

void HostBlock::Shadow::store(const Memory& mem, std::uint32_t address, unsigned size, const Form& form,
                              std::uint32_t value) {
  if (!mem.in_ram(address, size)) return;  // refused by the run itself
  // A varying value is followed through aligned whole words; storing it any other way ends the
  // proof.
  if (form.kind != Form::Kind::Same && (size != 4 || address % 4)) failed = true;
  for (auto it = memory.begin(); it != memory.end();) {
    if (!overlap(it->address, it->size, address, size)) {
      ++it;
    } else if (it->address >= address && it->address + it->size <= address + size) {
      // An older store that this one covers entirely is dropped, as none of its bytes can be read
      // again.
      it = memory.erase(it);
    } else {
      failed = true;  // part of an earlier store overwritten
      ++it;
    }
  }
  // The size test also avoids a shift by 32 for a word, which C++ leaves undefined.
  if (size < 4) value &= (1u << (8 * size)) - 1;
  memory.push_back({address, size, form, value});
}

// The forms after `op`, from the registers before it. Only what the proof can follow keeps a
// form other than Bad: moves, stores and loads of any form, and adds and compares of one Word
// form with values that are the same every round.
void HostBlock::shadow_op(const Op& op, const Regs& r, const Memory& mem, Shadow& s) const {
  using K = Form::Kind;
  std::array<Form, 16>& f = s.regs;
  const Form same{}, bad{K::Bad};
  const auto is_same = [](const Form& x) { return x.kind == K::Same; };
  // Operations that keep no form but Same: Same in, Same out.
  const auto plain = [&](std::initializer_list<unsigned> in) {
    for (unsigned i : in)
      if (!is_same(f[i])) return bad;
    return same;
  };
  // Flags set by an operation that sets only N and Z, or a result's NZ of a plain one.
  const auto nz_flags = [&](const Form& result) { f[kXpsr] = is_same(result) && is_same(f[kXpsr]) ? same : bad; };
  // AddWithCarry(x, y, carry), y the same every round: the result and flags.
  const auto add = [&](const Form& x, std::uint32_t xv, const Form& y, std::uint32_t yv, std::uint32_t carry,
                       Form* result) {
    // With one varying side, the sum and the flags are both expressed through the same word. Two
    // varying sides stay Bad, as a form holds a single word.
    Form sum = bad, flags = bad;
    const Form* word = nullptr;
    std::uint32_t other = 0;
    if (is_same(x) && is_same(y)) {
      sum = flags = same;
    } else if (x.kind == K::Word && is_same(y)) {
      word = &x, other = yv;
    } else if (is_same(x) && y.kind == K::Word) {
      word = &y, other = xv;  // AddWithCarry is symmetric in x and y
    }
    if (word) {
      // For SUBS #1, other is 0xFFFFFFFE and carry is 1, so k goes down by 1. The flags keep the k
      // from before the addition, since C and V depend on the operands.
      sum = {K::Word, word->word, word->k + other + carry};
      flags = {K::Flags, word->word, word->k, other, carry};
    }
    if (result) *result = sum;
    f[kXpsr] = flags;
  };
  const auto address_same = [&](unsigned n) {
    // Loads and stores are recorded at this round's address, so a varying address would make the
    // record useless for other rounds.
    if (!is_same(f[n]) || (op.m != kImmediate && !is_same(f[op.m]))) s.failed = true;
  };
  switch (op.kind) {
    case Kind::Load:
    case Kind::LoadSigned: {
      address_same(op.n);
      const Form v = s.load(mem, r[op.n] + (op.m == kImmediate ? op.imm : r[op.m]), op.size);
      f[op.d] = op.kind == Kind::LoadSigned && !is_same(v) ? bad : v;
      break;
    }
    case Kind::Store:
      address_same(op.n);
      s.store(mem, r[op.n] + (op.m == kImmediate ? op.imm : r[op.m]), op.size, f[op.d], r[op.d]);
      break;
    case Kind::LoadLiteral: f[op.d] = s.load(mem, op.imm, 4); break;
    case Kind::Push: {
      std::uint32_t address = r[kSp] - 4 * static_cast<unsigned>(std::popcount(op.imm));
      for (unsigned reg = 0; reg < 15; ++reg)
        if ((op.imm >> reg) & 1) {
          s.store(mem, address, 4, f[reg], r[reg]);
          address += 4;
        }
      break;
    }
    case Kind::Pop: {
      std::uint32_t address = r[kSp];
      for (unsigned reg = 0; reg < 16; ++reg)
        if ((op.imm >> reg) & 1) {
          const Form v = s.load(mem, address, 4);
          if (reg == 15) {
            // A varying PC could lead to a different block from one round to the next.
            if (!is_same(v)) s.failed = true;
          } else {
            f[reg] = v;
          }
          address += 4;
        }
      break;
    }
    case Kind::MovImm: f[op.d] = same; nz_flags(same); break;
    case Kind::Adr: f[op.d] = same; break;
    case Kind::Movt: f[op.d] = plain({op.n}); break;
    case Kind::CmpImm: add(f[op.n], r[op.n], same, ~op.imm, 1, nullptr); break;
    case Kind::AddImm: add(f[op.n], r[op.n], same, op.imm, 0, &f[op.d]); break;
    case Kind::SubImm: add(f[op.n], r[op.n], same, ~op.imm, 1, &f[op.d]); break;
    case Kind::AddReg: add(f[op.n], r[op.n], f[op.m], r[op.m], 0, &f[op.d]); break;
    // Subtracting a varying value would give the word a factor of -1, which a Word form cannot
    // hold, so the subtrahend has to be the same every round.
    case Kind::SubReg: add(f[op.n], r[op.n], is_same(f[op.m]) ? same : bad, ~r[op.m], 1, &f[op.d]); break;
    case Kind::CmpReg: add(f[op.n], r[op.n], is_same(f[op.m]) ? same : bad, ~r[op.m], 1, nullptr); break;
    case Kind::CmnReg: add(f[op.n], r[op.n], f[op.m], r[op.m], 0, nullptr); break;
    case Kind::Rsb: add(is_same(f[op.n]) ? same : bad, ~r[op.n], same, 0, 1, &f[op.d]); break;
    case Kind::Lsl:
      // i << 8 stored beside a counter: a value only carried, whose flags nothing tests.
      if (f[op.n].kind == K::Word) {
        f[op.d] = {K::Shifted, f[op.n].word, f[op.n].k, op.imm};
        f[kXpsr] = bad;
        break;
      }
      [[fallthrough]];
    case Kind::Lsr: case Kind::Asr: case Kind::MvnReg:
      f[op.d] = plain({op.kind == Kind::MvnReg ? op.m : op.n});
      nz_flags(f[op.d]);
      break;
    case Kind::TstReg: nz_flags(plain({op.n, op.m})); break;
    case Kind::AndReg: case Kind::OrrReg: case Kind::EorReg: case Kind::BicReg: case Kind::Mul:
      f[op.d] = plain({op.n, op.m});
      nz_flags(f[op.d]);
      break;
    case Kind::Mov: f[op.d] = f[op.n]; break;
    case Kind::AddHigh:
    case Kind::AddNoFlags: {
      // Unlike add(), this leaves the form of the flags alone, as these instructions set none.
      const Form& x = f[op.n];
      const Form y = op.kind == Kind::AddHigh ? f[op.m] : same;
      const std::uint32_t yv = op.kind == Kind::AddHigh ? r[op.m] : op.imm;
      if (is_same(x) && is_same(y)) f[op.d] = same;
      else if (x.kind == K::Word && is_same(y)) f[op.d] = {K::Word, x.word, x.k + yv};
      else if (is_same(x) && y.kind == K::Word) f[op.d] = {K::Word, y.word, y.k + r[op.n]};
      else f[op.d] = bad;
      break;
    }
    case Kind::Extend: f[op.d] = plain({op.n}); break;
    case Kind::Branch: break;
    case Kind::BranchLink: case Kind::Blx:
      if (op.kind == Kind::Blx && !is_same(f[op.n])) s.failed = true;
      f[kLr] = same;
      break;
    case Kind::BranchCond:
      // The branch is recorded with the way it goes now, judged from the real flags. Flags that
      // are neither Same nor those of a tracked addition cannot be evaluated for another round and
      // fail the proof.
      if (f[kXpsr].kind == K::Flags) s.test({f[kXpsr], op.d, condition_holds(op.d, r[kXpsr])});
      else if (!is_same(f[kXpsr])) s.failed = true;
      break;
    case Kind::Cbz:
      if (f[op.n].kind == K::Word) s.test({f[op.n], static_cast<std::uint8_t>(op.sign ? 17 : 16), (r[op.n] != 0) == op.sign});
      else if (!is_same(f[op.n])) s.failed = true;
      break;
    case Kind::Bx: if (!is_same(f[op.n])) s.failed = true; break;
    case Kind::Nop: break;
  }
  if (!is_same(f[kSp])) s.failed = true;
}

// Runs the ops until a branch is taken, an access or branch target is refused, or the list ends. A
// Refused result leaves earlier register writes and stores in place; rollback() undoes logged
// stores, but the registers are the caller's to restore.
HostBlock::Next HostBlock::execute(Regs& r, Memory& mem, Shadow* shadow) const {
  using K = Next::Kind;
  const auto refuse = [] { return Next{K::Refused, 0}; };
  std::uint32_t& xpsr = r[kXpsr];
  for (const Op& op : ops_) {
    // The shadow goes first because it needs the operands before the op overwrites them, as in LDR
    // r0, [r0].
    if (shadow) shadow_op(op, r, mem, *shadow);
    switch (op.kind) {
      case Kind::Load:
      case Kind::LoadSigned: {
        const std::uint32_t address = r[op.n] + (op.m == kImmediate ? op.imm : r[op.m]);
        std::uint32_t v;
        if (!mem.load(address, op.size, v)) return refuse();
        r[op.d] = op.kind == Kind::LoadSigned ? sign_extend(v, 8 * op.size) : v;
        break;
      }
      case Kind::Store:
        if (!mem.store(r[op.n] + (op.m == kImmediate ? op.imm : r[op.m]), op.size, r[op.d])) return refuse();
        break;
      case Kind::LoadLiteral:
        if (!mem.load(op.imm, 4, r[op.d])) return refuse();
        break;
      case Kind::Push: {
        const unsigned count = static_cast<unsigned>(std::popcount(op.imm));
        // The lowest register gets the lowest address: three registers pushed from SP 0x20001000
        // start at 0x20000FF4. SP itself changes after the last store.
        std::uint32_t address = r[kSp] - 4 * count;
        for (unsigned reg = 0; reg < 15; ++reg)
          if ((op.imm >> reg) & 1) {
            if (!mem.store(address, 4, r[reg])) return refuse();
            address += 4;
          }
        r[kSp] -= 4 * count;
        break;
      }
      case Kind::Pop: {  // r0-r7 and PC: SP is not among them, and a refused block is undone
        std::uint32_t address = r[kSp], pc = 0;
        for (unsigned reg = 0; reg < 16; ++reg)
          if ((op.imm >> reg) & 1) {
            if (!mem.load(address, 4, reg == 15 ? pc : r[reg])) return refuse();
            address += 4;
          }
        r[kSp] = address;
        if (op.imm & 0x8000) {
          const Next next = interworking_branch(pc);
          return next.kind == K::Refused ? refuse() : next;
        }
        break;
      }
      case Kind::MovImm: r[op.d] = op.imm; set_nz(xpsr, op.imm); break;
      case Kind::Adr: r[op.d] = op.imm; break;
      case Kind::Movt: r[op.d] = (r[op.n] & 0xFFFF) | (op.imm << 16); break;
      case Kind::CmpImm: add_with_carry(xpsr, r[op.n], ~op.imm, 1); break;
      case Kind::AddImm: r[op.d] = add_with_carry(xpsr, r[op.n], op.imm, 0); break;
      case Kind::SubImm: r[op.d] = add_with_carry(xpsr, r[op.n], ~op.imm, 1); break;
      case Kind::AddReg: r[op.d] = add_with_carry(xpsr, r[op.n], r[op.m], 0); break;
      case Kind::SubReg: r[op.d] = add_with_carry(xpsr, r[op.n], ~r[op.m], 1); break;
      case Kind::CmpReg: add_with_carry(xpsr, r[op.n], ~r[op.m], 1); break;
      case Kind::CmnReg: add_with_carry(xpsr, r[op.n], r[op.m], 0); break;
      case Kind::Rsb: r[op.d] = add_with_carry(xpsr, ~r[op.n], 0, 1); break;
      case Kind::Lsl: {
        const std::uint32_t v = r[op.n];
        // LSLS by 0 is a plain move that keeps C, and the test also avoids an undefined shift by
        // 32.
        if (op.imm) set_carry(xpsr, (v >> (32 - op.imm)) & 1);
        r[op.d] = op.imm ? v << op.imm : v;
        set_nz(xpsr, r[op.d]);
        break;
      }
      case Kind::Lsr: {  // an immediate of 0 shifts by 32
        const std::uint32_t v = r[op.n];
        const unsigned s = op.imm ? op.imm : 32;
        // C takes the last bit shifted out: bit 0 for a shift by 1, bit 31 for a shift by 32.
        set_carry(xpsr, (v >> (s - 1)) & 1);
        r[op.d] = s == 32 ? 0 : v >> s;
        set_nz(xpsr, r[op.d]);
        break;
      }
      case Kind::Asr: {
        const std::uint32_t v = r[op.n];
        const unsigned s = op.imm ? op.imm : 32;
        set_carry(xpsr, (v >> (s - 1)) & 1);
        // A shift by 32 fills the result with the sign bit; it is written out because C++ does not
        // define such a shift.
        r[op.d] = s == 32 ? ((v & kN) ? ~0u : 0u)
                          : static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> s);
        set_nz(xpsr, r[op.d]);
        break;
      }
      case Kind::TstReg: set_nz(xpsr, r[op.n] & r[op.m]); break;
      case Kind::AndReg: r[op.d] = r[op.n] & r[op.m]; set_nz(xpsr, r[op.d]); break;
      case Kind::OrrReg: r[op.d] = r[op.n] | r[op.m]; set_nz(xpsr, r[op.d]); break;
      case Kind::EorReg: r[op.d] = r[op.n] ^ r[op.m]; set_nz(xpsr, r[op.d]); break;
      case Kind::BicReg: r[op.d] = r[op.n] & ~r[op.m]; set_nz(xpsr, r[op.d]); break;
      case Kind::MvnReg: r[op.d] = ~r[op.m]; set_nz(xpsr, r[op.d]); break;
      case Kind::Mul: r[op.d] = r[op.n] * r[op.m]; set_nz(xpsr, r[op.d]); break;  // C and V kept
      case Kind::Mov: r[op.d] = r[op.n]; break;
      case Kind::AddHigh: r[op.d] = r[op.n] + r[op.m]; break;
      case Kind::AddNoFlags: r[op.d] = r[op.n] + op.imm; break;
      case Kind::Extend: {
        const std::uint32_t v = op.size == 1 ? (r[op.n] & 0xFF) : (r[op.n] & 0xFFFF);
        r[op.d] = op.sign ? sign_extend(v, 8 * op.size) : v;
        break;
      }
      case Kind::Branch: return {K::Block, op.imm};
      case Kind::BranchLink:
        // decode accepts a call only at the end of a block, so end_ is the address after it. Bit 0
        // marks Thumb state for the later return.
        r[kLr] = end_ | 1u;
        return {K::Block, op.imm};
      case Kind::BranchCond:
        if (condition_holds(op.d, xpsr)) return {K::Block, op.imm};
        break;
      case Kind::Cbz:
        if ((r[op.n] != 0) == op.sign) return {K::Block, op.imm};
        break;
      case Kind::Bx: {
        const Next next = interworking_branch(r[op.n]);
        return next.kind == K::Refused ? refuse() : next;
      }
      case Kind::Blx: {
        // The target is read before LR is written, so BLX LR works. A target in the EXC_RETURN
        // range is refused here, whereas BX passes it on.
        const std::uint32_t target = r[op.n];
        const Next next = interworking_branch(target);
        if (next.kind != K::Block) return refuse();
        r[kLr] = end_ | 1u;
        return next;
      }
      case Kind::Nop: break;
    }
  }
  return {K::Block, end_};
}

// Meant for blocks that stack_slots() accepted with this stack's size: the window starts at SP, so
// a slot's offset is its index into stack. Next::Kind is dropped, and a refused access would come
// back as address 0.
std::uint32_t HostBlock::execute(Regs& regs, std::span<std::uint8_t> stack) const {
  Memory memory(regs[kSp], stack, 0, {}, false);
  return execute(regs, memory).address;
}

}  // namespace vsim
