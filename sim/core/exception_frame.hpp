// Exception entry and return of the Cortex-M4 as plain data: the frame that stacking writes,
// the state the core is left in, and what unstacking restores, computed from the special
// registers and the frame alone.
//
// Nothing here touches the instruction engine, the bus or time: the CPU reads the registers
// out of the engine, hands them in, writes the returned words to SRAM and the returned state
// back, and accounts whatever the entry or return costs.
//
// Architecture rules relied on (ARMv7-M, Cortex-M4 with FPv4):
// - The basic frame is r0-r3, r12, LR, the return address and xPSR (8 words); with
//   CONTROL.FPCA set the extended frame adds s0-s15, FPSCR and one reserved word (26 words).
//   Lazy FP stacking is not modelled: the extended frame always carries the FP registers.
// - The extended frame is always 8-byte aligned, the basic one when CCR.STKALIGN is set; when
//   the stack pointer had to move down by a word, bit 9 of the stacked xPSR says so and the
//   return adds the word back.
// - The frame goes on the stack in use: PSP in thread mode with CONTROL.SPSEL set, else MSP.
//   The handler runs privileged on MSP with SPSEL and FPCA clear; the APSR flags and GE bits
//   survive, the IT bits do not.
// - EXC_RETURN is 0xFFFFFFE0 | bit 4 (set: basic frame) | the return kind in bits 3:0
//   (1 handler, 9 thread on MSP, 13 thread on PSP); any other value, a return from thread
//   mode, or a stacked exception number that contradicts the return kind is an INVPC
//   UsageFault.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vsim {

namespace core {
inline constexpr std::uint32_t XPSR_IPSR = 0x1FF;  // exception number; 0 in thread mode
inline constexpr std::uint32_t XPSR_T = 1u << 24;
// Only in a stacked xPSR: the frame sits one word below the interrupted stack pointer.
inline constexpr std::uint32_t XPSR_FRAME_PADDED = 1u << 9;
// APSR flags (N Z C V Q) and the GE bits: the part of xPSR that exception entry keeps.
inline constexpr std::uint32_t XPSR_APSR = 0xF80F0000;
inline constexpr std::uint32_t CONTROL_NPRIV = 1u << 0, CONTROL_SPSEL = 1u << 1,
                               CONTROL_FPCA = 1u << 2;
inline constexpr std::uint32_t EXC_RETURN_KIND = 0xF, EXC_RETURN_HANDLER = 0x1,
                               EXC_RETURN_THREAD_MSP = 0x9, EXC_RETURN_THREAD_PSP = 0xD,
                               EXC_RETURN_BASIC_FRAME = 1u << 4;
inline constexpr std::uint32_t BASIC_FRAME_BYTES = 0x20, FP_FRAME_BYTES = 0x68;
}  // namespace core

// The special-register state that exception entry and return change together.
struct CoreState {
  std::uint32_t xpsr, control, msp, psp;
};

// The registers a frame holds besides xPSR.
struct FrameRegisters {
  std::array<std::uint32_t, 4> r{};  // r0-r3
  std::uint32_t r12 = 0;
  std::uint32_t lr = 0;
  // Entry: the return address. Return: the address to resume at, with bit 0 = the stacked
  // EPSR.T (the engine takes the Thumb state from the PC it is given).
  std::uint32_t pc = 0;
  std::array<std::uint32_t, 16> s{};  // s0-s15: extended frame only
  std::uint32_t fpscr = 0;
};

// The memory frames may occupy (the SRAM); `bytes` holds it from `base` on.
struct StackMemory {
  std::uint32_t base = 0;
  std::span<const std::uint8_t> bytes;

  bool holds(std::uint32_t address, std::uint32_t size) const noexcept {
    return address >= base && size <= bytes.size() && address - base <= bytes.size() - size;
  }
};

struct EntryRequest {
  CoreState state;
  FrameRegisters registers;  // s0-s15 and FPSCR matter only with CONTROL.FPCA set
  unsigned exception;        // the number that goes into IPSR
  std::uint32_t vector;      // the handler's vector word: bit 0 is its Thumb bit
  bool stkalign;             // CCR.STKALIGN
};

struct ExceptionEntry {
  // False when the frame would lie outside the stack memory (a stacking error); the other
  // fields are then the frame that could not be written.
  bool stacked = false;
  std::uint32_t frame = 0;  // address of the frame, the new value of the stack it went on
  std::uint32_t frame_bytes = 0;
  std::array<std::uint32_t, core::FP_FRAME_BYTES / 4> words{};  // the first frame_bytes / 4
  CoreState state{};     // in the handler: IPSR = the exception, SPSEL and FPCA clear
  std::uint32_t exc_return = 0;  // the new LR
};

ExceptionEntry enter_exception(const EntryRequest& request, const StackMemory& stack);

enum class ReturnFault : std::uint8_t {
  None,
  InvalidReturn,  // INVPC: malformed EXC_RETURN, return from thread mode, or IPSR mismatch
  Unstacking,     // UNSTKERR: the frame is not in stack memory
};

struct ExceptionReturn {
  ReturnFault fault = ReturnFault::None;
  unsigned returning_from = 0;  // the exception that ends (IPSR before the return)
  bool fp = false;              // extended frame: s0-s15 and FPSCR are restored too
  FrameRegisters registers{};
  CoreState state{};
};

// A branch to `exc_return` in handler mode, with `state` the core's state at that moment.
ExceptionReturn return_from_exception(const CoreState& state, std::uint32_t exc_return,
                                      const StackMemory& stack);

}  // namespace vsim
