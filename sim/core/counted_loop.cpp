/*
 * Runs one block of 16-bit Thumb code on the host in two phases. Decoding turns the bytes into a
 * list of operations with immediates and absolute branch targets already worked out, and gives up
 * on the whole block at the first instruction it cannot reproduce. Execution then walks that list
 * over the caller's registers and stack bytes without checking anything again, so it relies on a
 * decode that returned true and on a stack at least as large as the size decoded for. Flags live
 * in the xPSR slot of the registers, which carries a compare's outcome to a later conditional
 * branch, even one in another block.
 */
#include "counted_loop.hpp"

#include <cstring>

#include "thumb_decode.hpp"

namespace vsim {

namespace {

constexpr std::size_t kXpsr = 15;
constexpr std::uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;

// Flips the sign bit, then subtracts it, in wrapping unsigned arithmetic: with 8 bits, 0xFE
// becomes 0x7E, and less 0x80 that is 0xFFFFFFFE, or -2.
std::uint32_t sign_extend(std::uint32_t v, unsigned bits) {
  const std::uint32_t m = 1u << (bits - 1);
  return (v ^ m) - m;
}

// C and V stay as they were, as moves and logical operations need.
void set_nz(std::uint32_t& xpsr, std::uint32_t result) {
  xpsr = (xpsr & ~(kN | kZ)) | (result & kN) | (result == 0 ? kZ : 0u);
}

// The architecture's AddWithCarry, setting N, Z, C and V.
std::uint32_t add_with_carry(std::uint32_t& xpsr, std::uint32_t x, std::uint32_t y, std::uint32_t carry) {
  // Summed in 64 bits so that the carry out survives as bit 32. Subtraction passes ~y with a carry
  // of 1, so C set means no borrow: 5 - 3 gives 0x100000002, result 2 with C set.
  const std::uint64_t sum = std::uint64_t{x} + y + carry;
  const auto result = static_cast<std::uint32_t>(sum);
  xpsr &= ~(kN | kZ | kC | kV);
  // V is set when both operands have the sign opposite to the result's.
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

}  // namespace

// A false return can leave the operations before the rejected instruction in the list, so the
// object must not be executed then. An empty block also returns false.
bool CountedLoop::decode(std::uint32_t pc, std::span<const std::uint8_t> bytes, std::size_t stack_size) {
  ops_.clear();
  end_ = pc + static_cast<std::uint32_t>(bytes.size());
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto hw = static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8));
    const auto a = static_cast<std::uint32_t>(pc + i);
    const auto r0 = static_cast<std::uint8_t>(hw & 7), r3 = static_cast<std::uint8_t>((hw >> 3) & 7),
               r6 = static_cast<std::uint8_t>((hw >> 6) & 7), r8 = static_cast<std::uint8_t>((hw >> 8) & 7);
    Op op{Kind::Nop, 0, 0, 0, 0};
    if (thumb::is_wide(hw)) return false;
    if ((hw & 0xF000) == 0x9000) {  // LDR/STR Rt, [SP, #imm8 * 4]
      op = {(hw & 0x0800) ? Kind::LoadSp : Kind::StoreSp, r8, 0, 0, (hw & 0xFFu) * 4};
      // The whole word must fit: offset 1020 needs a stack of 1024 bytes.
      if (op.imm + 4 > stack_size) return false;
    } else if ((hw & 0xE000) == 0x2000) {  // MOVS/CMP/ADDS/SUBS Rdn, #imm8
      static constexpr Kind kinds[] = {Kind::MovImm, Kind::CmpImm, Kind::AddImm, Kind::SubImm};
      op = {kinds[(hw >> 11) & 3], r8, r8, 0, hw & 0xFFu};
    } else if ((hw & 0xF800) == 0x1800) {  // ADDS/SUBS Rd, Rn, Rm / #imm3
      const bool imm = hw & 0x0400, sub = hw & 0x0200;
      // The same three bits are a register number or an immediate, so both fields get them and the
      // kind decides which is read.
      op = {sub ? (imm ? Kind::SubImm : Kind::SubReg) : (imm ? Kind::AddImm : Kind::AddReg), r0, r3, r6, r6};
    } else if ((hw & 0xE000) == 0x0000) {  // LSLS/LSRS/ASRS Rd, Rm, #imm5
      // Three entries are enough because the fourth encoding, 0x1800, was taken by the branch
      // above; the order of these two tests matters.
      static constexpr Kind kinds[] = {Kind::Lsl, Kind::Lsr, Kind::Asr};
      op = {kinds[(hw >> 11) & 3], r0, r3, 0, (hw >> 6) & 0x1Fu};
    } else if ((hw & 0xFC00) == 0x4000) {  // data processing between low registers
      switch ((hw >> 6) & 0xF) {
        case 0x0: op = {Kind::AndReg, r0, r0, r3, 0}; break;
        case 0x1: op = {Kind::EorReg, r0, r0, r3, 0}; break;
        case 0x8: op = {Kind::TstReg, r0, r0, r3, 0}; break;
        case 0xA: op = {Kind::CmpReg, r0, r0, r3, 0}; break;
        case 0xC: op = {Kind::OrrReg, r0, r0, r3, 0}; break;
        default: return false;
      }
    } else if ((hw & 0xFF00) == 0x4600) {  // MOV Rd, Rm
      const auto d = static_cast<std::uint8_t>(((hw >> 4) & 8) | r0), m = static_cast<std::uint8_t>((hw >> 3) & 0xF);
      // Slots 13 to 15 hold SP, LR and xPSR, so a PC operand would otherwise read or overwrite the
      // flags.
      if (d > 12 || m > 12) return false;
      op = {Kind::Mov, d, m, 0, 0};
    } else if ((hw & 0xF000) == 0xD000 && ((hw >> 8) & 0xF) < 14) {  // B<cond>
      // Offsets count halfwords from the instruction's address plus 4: at 0x100, a low byte of
      // 0xFA is -6, giving 0x104 - 12 = 0xF8.
      op = {Kind::BranchCond, static_cast<std::uint8_t>((hw >> 8) & 0xF), 0, 0,
            a + 4 + sign_extend(hw & 0xFFu, 8) * 2};
    } else if ((hw & 0xF800) == 0xE000) {  // B
      op = {Kind::Branch, 0, 0, 0, a + 4 + sign_extend(hw & 0x7FFu, 11) * 2};
    } else if (hw != 0xBF00) {  // NOP
      return false;
    }
    // The engine ends a translated block at a branch.
    if ((op.kind == Kind::Branch || op.kind == Kind::BranchCond) && i + 2 != bytes.size()) return false;
    ops_.push_back(op);
  }
  return !ops_.empty();
}

std::uint32_t CountedLoop::execute(Regs& r, std::span<std::uint8_t> stack) const {
  std::uint32_t& xpsr = r[kXpsr];
  for (const Op& op : ops_) {
    switch (op.kind) {
      case Kind::LoadSp: std::memcpy(&r[op.d], stack.data() + op.imm, 4); break;
      case Kind::StoreSp: std::memcpy(stack.data() + op.imm, &r[op.d], 4); break;
      case Kind::MovImm: r[op.d] = op.imm; set_nz(xpsr, op.imm); break;
      case Kind::CmpImm: add_with_carry(xpsr, r[op.n], ~op.imm, 1); break;
      case Kind::AddImm: r[op.d] = add_with_carry(xpsr, r[op.n], op.imm, 0); break;
      case Kind::SubImm: r[op.d] = add_with_carry(xpsr, r[op.n], ~op.imm, 1); break;
      case Kind::AddReg: r[op.d] = add_with_carry(xpsr, r[op.n], r[op.m], 0); break;
      case Kind::SubReg: r[op.d] = add_with_carry(xpsr, r[op.n], ~r[op.m], 1); break;
      case Kind::CmpReg: add_with_carry(xpsr, r[op.n], ~r[op.m], 1); break;
      case Kind::Lsl: {
        const std::uint32_t v = r[op.n];
        // A shift of 0 keeps the old carry, and skipping it also avoids an undefined host shift by
        // 32.
        if (op.imm) set_carry(xpsr, (v >> (32 - op.imm)) & 1);
        r[op.d] = op.imm ? v << op.imm : v;
        set_nz(xpsr, r[op.d]);
        break;
      }
      case Kind::Lsr: {  // an immediate of 0 shifts by 32
        const std::uint32_t v = r[op.n];
        const unsigned s = op.imm ? op.imm : 32;
        set_carry(xpsr, (v >> (s - 1)) & 1);
        // Shifting a 32-bit value by 32 is undefined in C++, so that result is written out; C has
        // already received bit 31.
        r[op.d] = s == 32 ? 0 : v >> s;
        set_nz(xpsr, r[op.d]);
        break;
      }
      case Kind::Asr: {
        const std::uint32_t v = r[op.n];
        const unsigned s = op.imm ? op.imm : 32;
        set_carry(xpsr, (v >> (s - 1)) & 1);
        r[op.d] = s == 32 ? ((v & kN) ? ~0u : 0u)
                          : static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> s);
        set_nz(xpsr, r[op.d]);
        break;
      }
      case Kind::TstReg: set_nz(xpsr, r[op.n] & r[op.m]); break;
      case Kind::AndReg: r[op.d] = r[op.n] & r[op.m]; set_nz(xpsr, r[op.d]); break;
      case Kind::OrrReg: r[op.d] = r[op.n] | r[op.m]; set_nz(xpsr, r[op.d]); break;
      case Kind::EorReg: r[op.d] = r[op.n] ^ r[op.m]; set_nz(xpsr, r[op.d]); break;
      case Kind::Mov: r[op.d] = r[op.n]; break;
      case Kind::Branch: return op.imm;
      case Kind::BranchCond:
        // When the condition fails the loop simply runs out, since decoding allows a branch only
        // as the last instruction, and the fall-through address is returned.
        if (condition_holds(op.d, xpsr)) return op.imm;
        break;
      case Kind::Nop: break;
    }
  }
  return end_;
}

}  // namespace vsim
