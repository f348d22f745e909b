/*
 * Works out what taking an exception stacks and what leaving one restores, as values for the
 * caller to apply; nothing is written here. enter_exception chooses the stack, size and alignment
 * of the frame and lays the registers out in ascending address order. return_from_exception reads
 * the same layout back from the stack bytes, so an offset changed on one side must change on the
 * other. On a fault it returns early, with registers and state still zeroed.
 */
#include "exception_frame.hpp"

namespace vsim {

namespace {

// Builds the word from little-endian bytes whatever the host's byte order. It checks no bounds, so
// holds() must have accepted the range first.
std::uint32_t word_at(const StackMemory& stack, std::uint32_t address) {
  const std::uint8_t* b = stack.bytes.data() + (address - stack.base);
  return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
         (std::uint32_t{b[3]} << 24);
}

}  // namespace

ExceptionEntry enter_exception(const EntryRequest& request, const StackMemory& stack) {
  using namespace core;
  const CoreState& st = request.state;
  const FrameRegisters& regs = request.registers;
  const bool from_handler = (st.xpsr & XPSR_IPSR) != 0;
  const bool on_psp = !from_handler && (st.control & CONTROL_SPSEL);
  const bool fp = st.control & CONTROL_FPCA;
  const bool force_align = fp || request.stkalign;
  const std::uint32_t sp = on_psp ? st.psp : st.msp;

  ExceptionEntry e;
  e.frame_bytes = fp ? FP_FRAME_BYTES : BASIC_FRAME_BYTES;
  // Masking after the subtraction adds the padding word: with 8-byte alignment, sp 0x2000100C and
  // a basic frame give 0x20000FEC, moved down to 0x20000FE8.
  e.frame = (sp - e.frame_bytes) & (force_align ? ~7u : ~3u);
  e.stacked = stack.holds(e.frame, e.frame_bytes);
  const bool padded = force_align && (sp & 4u);

  for (int i = 0; i < 4; ++i) e.words[i] = regs.r[i];
  e.words[4] = regs.r12;
  e.words[5] = regs.lr;
  e.words[6] = regs.pc;
  // Bit 9 is cleared before it is chosen again, so the stacked value reports this entry's padding
  // alone.
  e.words[7] = (st.xpsr & ~XPSR_FRAME_PADDED) | (padded ? XPSR_FRAME_PADDED : 0u);
  if (fp) {
    for (int i = 0; i < 16; ++i) e.words[8 + i] = regs.s[i];
    e.words[24] = regs.fpscr;
  }

  e.state = st;
  (on_psp ? e.state.psp : e.state.msp) = e.frame;
  e.state.control = st.control & ~(CONTROL_SPSEL | CONTROL_FPCA);
  e.state.xpsr = (st.xpsr & XPSR_APSR) | ((request.vector & 1u) ? XPSR_T : 0u) |
                 (request.exception & XPSR_IPSR);
  // A basic frame from thread mode on PSP gives 0xFFFFFFFD; an extended one from a handler gives
  // 0xFFFFFFE1.
  e.exc_return = 0xFFFFFFE0u | (fp ? 0u : EXC_RETURN_BASIC_FRAME) |
                 (from_handler ? EXC_RETURN_HANDLER
                               : on_psp ? EXC_RETURN_THREAD_PSP : EXC_RETURN_THREAD_MSP);
  return e;
}

ExceptionReturn return_from_exception(const CoreState& st, std::uint32_t exc_return,
                                      const StackMemory& stack) {
  using namespace core;
  ExceptionReturn r;
  r.returning_from = st.xpsr & XPSR_IPSR;
  const std::uint32_t kind = exc_return & EXC_RETURN_KIND;
  // Filling the low five bits with ones accepts 0xFFFFFFE0 to 0xFFFFFFFF, which leaves bit 4 free
  // to tell the frame size.
  if ((exc_return | 0x1F) != 0xFFFFFFFFu ||
      (kind != EXC_RETURN_HANDLER && kind != EXC_RETURN_THREAD_MSP && kind != EXC_RETURN_THREAD_PSP) ||
      r.returning_from == 0) {
    r.fault = ReturnFault::InvalidReturn;
    return r;
  }
  const bool to_thread = kind != EXC_RETURN_HANDLER;
  const bool on_psp = kind == EXC_RETURN_THREAD_PSP;
  r.fp = !(exc_return & EXC_RETURN_BASIC_FRAME);
  const std::uint32_t frame_bytes = r.fp ? FP_FRAME_BYTES : BASIC_FRAME_BYTES;
  const std::uint32_t frame = on_psp ? st.psp : st.msp;
  if (!stack.holds(frame, frame_bytes)) {
    r.fault = ReturnFault::Unstacking;
    return r;
  }
  const std::uint32_t stacked_xpsr = word_at(stack, frame + 28);
  // Returning to thread mode with a stacked exception number, or to handler mode without
  // one, is an INVPC UsageFault on the Cortex-M4.
  if (to_thread != ((stacked_xpsr & XPSR_IPSR) == 0)) {
    r.fault = ReturnFault::InvalidReturn;
    return r;
  }

  FrameRegisters& regs = r.registers;
  for (std::uint32_t i = 0; i < 4; ++i) regs.r[i] = word_at(stack, frame + 4 * i);
  regs.r12 = word_at(stack, frame + 16);
  regs.lr = word_at(stack, frame + 20);
  regs.pc = (word_at(stack, frame + 24) & ~1u) | ((stacked_xpsr & XPSR_T) ? 1u : 0u);
  if (r.fp) {
    for (std::uint32_t i = 0; i < 16; ++i) regs.s[i] = word_at(stack, frame + 32 + 4 * i);
    regs.fpscr = word_at(stack, frame + 96);
  }

  r.state = st;
  // Undoes the padding of entry: frame 0x20000FE8 plus 0x20 is 0x20001008, and the OR brings back
  // 0x2000100C.
  const std::uint32_t sp = (frame + frame_bytes) | ((stacked_xpsr & XPSR_FRAME_PADDED) ? 4u : 0u);
  (on_psp ? r.state.psp : r.state.msp) = sp;
  r.state.control = (st.control & ~(CONTROL_SPSEL | CONTROL_FPCA)) | (on_psp ? CONTROL_SPSEL : 0u) |
                    (r.fp ? CONTROL_FPCA : 0u);
  r.state.xpsr = stacked_xpsr & ~XPSR_FRAME_PADDED;
  return r;
}

}  // namespace vsim
