/*
 * Decodes accesses to the system control space: SysTick, the NVIC and the system control block.
 * Enable, pending, active and priority state stays in the exception model and the timer's in
 * SysTick, so those registers are views computed at each access, while fields held here back the
 * rest. Aligned reads of word registers go straight to read_word(); other reads go through
 * read_bytes(). Writes all enter write_bytes(), which handles the byte-accessible registers and
 * passes only aligned words on to write_word().
 */
#include "scs.hpp"

#include <cstdio>
#include <string>

#include "core/text.hpp"

namespace vsim {

namespace {
// SHCSR bit -> exception number.
struct ShcsrBit {
  unsigned bit;
  unsigned number;
};
constexpr ShcsrBit kShcsrActive[] = {{0, exc::kMemManage}, {1, exc::kBusFault},
                                     {3, exc::kUsageFault}, {7, exc::kSvCall},
                                     {8, exc::kDebugMonitor}, {10, exc::kPendSv},
                                     {11, exc::kSysTick}};
constexpr ShcsrBit kShcsrPending[] = {{12, exc::kUsageFault}, {13, exc::kMemManage},
                                      {14, exc::kBusFault}, {15, exc::kSvCall}};
constexpr ShcsrBit kShcsrEnable[] = {{16, exc::kMemManage}, {17, exc::kBusFault},
                                     {18, exc::kUsageFault}};

// Half-open range: with size 4 it accepts base to base + 3, so an offset in the middle of a
// register matches too.
bool in(std::uint32_t off, std::uint32_t base, std::uint32_t size) {
  return off >= base && off < base + size;
}
}  // namespace

Scs::Scs(const Instance& instance, ExceptionModel& exceptions, SysTick& systick, ViolationLog& violations,
         std::function<Time()> now)
    : MmioDevice(instance, {}, violations, std::move(now)), exc_(exceptions), systick_(systick) {
  // SysTick can change with no write arriving here, so its changes are passed on as activity of
  // this device. The callback holds `this`, so SysTick must not call it once this object is gone.
  systick_.on_state_change([this] { touch(); });
}

// Restores only the fields kept here; the exception model and SysTick are not reset by this call.
void Scs::reset() {
  vectactive_ = 0;
  vtor_ = 0;
  scr_ = 0;
  ccr_ = scb::CCR_RESET;
  cfsr_ = hfsr_ = mmfar_ = bfar_ = 0;
  cpacr_ = 0;
  fpccr_ = scb::FPCCR_RESET;
  fpcar_ = fpdscr_ = 0;
  touch();
}

bool Scs::read_depends_on_time(std::uint32_t offset) const {
  return in(offset, systick::CVR, 4);
}

// Registers that take accesses of any size. Even a full-word read of a priority register must
// leave the read_word() path, which has no case for it and would report it as unmodelled.
bool Scs::byte_register(std::uint32_t offset) const {
  return in(offset, nvic::IPR, nvic::IPR_END - nvic::IPR) || in(offset, scb::SHPR1, scb::SHPR_END - scb::SHPR1) ||
         in(offset, scb::CFSR, 4);
}

void Scs::unknown(std::uint32_t offset, bool is_write) {
  // A debugger's peek is not a firmware mistake, so it leaves no violation.
  if (peeking_) return;
  violation(std::string(is_write ? "write" : "read") + " of unmodelled system control register " +
            hex(instance().base + offset));
}

std::uint32_t Scs::icsr() const {
  std::uint32_t v = vectactive_ & 0x1FF;
  // RETTOBASE has a meaning only inside a handler, so it stays clear while vectactive_ is 0
  // (thread mode).
  if (vectactive_ != 0 && exc_.returning_to_base()) v |= scb::ICSR_RETTOBASE;
  // The pending exception's number sits from bit 12 up: SysTick, number 15, shows as 0xF000.
  v |= (exc_.highest_pending() & 0x1FF) << 12;
  // ISRPENDING covers external interrupts only, so the scan skips the system exceptions and stops
  // at the first hit.
  for (unsigned n = exc::kFirstIrq; n < exc::kCount; ++n)
    if (exc_.pending(n)) {
      v |= scb::ICSR_ISRPENDING;
      break;
    }
  if (exc_.pending(exc::kSysTick)) v |= scb::ICSR_PENDSTSET;
  if (exc_.pending(exc::kPendSv)) v |= scb::ICSR_PENDSVSET;
  if (exc_.pending(exc::kNmi)) v |= scb::ICSR_NMIPENDSET;
  return v;
}

std::uint32_t Scs::shcsr() const {
  std::uint32_t v = 0;
  for (auto b : kShcsrActive) v |= std::uint32_t{exc_.active(b.number)} << b.bit;
  for (auto b : kShcsrPending) v |= std::uint32_t{exc_.pending(b.number)} << b.bit;
  for (auto b : kShcsrEnable) v |= std::uint32_t{exc_.enabled(b.number)} << b.bit;
  return v;
}

// Bits are assigned, not just set: a zero disables, deactivates or unpends. Writing 0x00070000
// enables the three faults but also clears every active and pending bit in the tables, so firmware
// has to read, modify and write back.
void Scs::write_shcsr(std::uint32_t value) {
  for (auto b : kShcsrEnable) exc_.set_enabled(b.number, (value >> b.bit) & 1);
  for (auto b : kShcsrActive) exc_.set_active(b.number, (value >> b.bit) & 1);
  for (auto b : kShcsrPending) exc_.set_pending(b.number, (value >> b.bit) & 1);
}

std::uint32_t Scs::read_word(std::uint32_t off) {
  if (in(off, systick::CSR, 0x10)) return systick_.read(off);
  // Groups of 32 lines, rounded up, minus one: 82 lines would give 113 / 32 - 1 = 2.
  if (off == scb::ICTR) return (exc::kIrqLines + 31) / 32 - 1;
  if (off == scb::ACTLR) return 0;
  auto nvic_bits = [&](std::uint32_t base, auto bit_of) {
    std::uint32_t v = 0;
    const unsigned first = (off - base) / 4 * 32;
    for (unsigned i = 0; i < 32 && first + i < exc::kIrqLines; ++i)
      v |= std::uint32_t{bit_of(exc::irq_exception(first + i))} << i;
    return v;
  };
  // The set and clear registers of a pair read back the same state; only the base differs.
  if (in(off, nvic::ISER, nvic::BIT_REGS_SIZE) || in(off, nvic::ICER, nvic::BIT_REGS_SIZE))
    return nvic_bits(in(off, nvic::ISER, nvic::BIT_REGS_SIZE) ? nvic::ISER : nvic::ICER,
                     [&](unsigned n) { return exc_.enabled(n); });
  if (in(off, nvic::ISPR, nvic::BIT_REGS_SIZE) || in(off, nvic::ICPR, nvic::BIT_REGS_SIZE))
    return nvic_bits(in(off, nvic::ISPR, nvic::BIT_REGS_SIZE) ? nvic::ISPR : nvic::ICPR,
                     [&](unsigned n) { return exc_.pending(n); });
  if (in(off, nvic::IABR, nvic::BIT_REGS_SIZE))
    return nvic_bits(nvic::IABR, [&](unsigned n) { return exc_.active(n); });
  switch (off) {
    case scb::CPUID: return scb::CPUID_VALUE;
    case scb::ICSR: return icsr();
    case scb::VTOR: return vtor_;
    // The upper half reads as VECTKEYSTAT, not the key a write needs, so a read-modify-write must
    // replace it.
    case scb::AIRCR: return (scb::AIRCR_VECTKEYSTAT << 16) | (exc_.prigroup() << 8);
    case scb::SCR: return scr_;
    case scb::CCR: return ccr_;
    case scb::SHCSR: return shcsr();
    case scb::CFSR: return cfsr_;
    case scb::HFSR: return hfsr_;
    case scb::DFSR: return 0;
    case scb::MMFAR: return mmfar_;
    case scb::BFAR: return bfar_;
    case scb::AFSR: return 0;
    case scb::CPACR: return cpacr_;
    case scb::FPCCR: return fpccr_;
    case scb::FPCAR: return fpcar_;
    case scb::FPDSCR: return fpdscr_;
    case scb::MVFR0: return scb::MVFR0_VALUE;
    case scb::MVFR1: return scb::MVFR1_VALUE;
    case scb::STIR: return 0;  // write-only
    default: unknown(off, false); return 0;
  }
}

void Scs::write_word(std::uint32_t off, std::uint32_t value) {
  if (in(off, systick::CSR, 0x10)) {
    systick_.write(off, value);
    return;
  }
  // Zero bits change nothing, so firmware can write a single one bit without reading first and
  // leave the other lines alone.
  auto for_set_bits = [&](std::uint32_t base, auto action) {
    const unsigned first = (off - base) / 4 * 32;
    for (unsigned i = 0; i < 32 && first + i < exc::kIrqLines; ++i)
      if ((value >> i) & 1) action(exc::irq_exception(first + i));
  };
  if (in(off, nvic::ISER, nvic::BIT_REGS_SIZE))
    return for_set_bits(nvic::ISER, [&](unsigned n) { exc_.set_enabled(n, true); });
  if (in(off, nvic::ICER, nvic::BIT_REGS_SIZE))
    return for_set_bits(nvic::ICER, [&](unsigned n) { exc_.set_enabled(n, false); });
  if (in(off, nvic::ISPR, nvic::BIT_REGS_SIZE))
    return for_set_bits(nvic::ISPR, [&](unsigned n) { exc_.set_pending(n, true); });
  if (in(off, nvic::ICPR, nvic::BIT_REGS_SIZE))
    return for_set_bits(nvic::ICPR, [&](unsigned n) { exc_.set_pending(n, false); });
  if (in(off, nvic::IABR, nvic::BIT_REGS_SIZE)) return;  // read-only
  switch (off) {
    case scb::ICTR:
    case scb::CPUID:
    case scb::MVFR0:
    case scb::MVFR1:
    case scb::DFSR:
    case scb::AFSR: return;  // read-only
    case scb::ACTLR: return;
    case scb::ICSR:
      if (value & scb::ICSR_NMIPENDSET) exc_.set_pending(exc::kNmi, true);
      // When the set and clear bits are written together, clear wins; the same holds for SysTick
      // below.
      if (value & scb::ICSR_PENDSVCLR) exc_.set_pending(exc::kPendSv, false);
      else if (value & scb::ICSR_PENDSVSET) exc_.set_pending(exc::kPendSv, true);
      if (value & scb::ICSR_PENDSTCLR) exc_.set_pending(exc::kSysTick, false);
      else if (value & scb::ICSR_PENDSTSET) exc_.set_pending(exc::kSysTick, true);
      return;
    case scb::VTOR: vtor_ = value & scb::VTOR_WRITABLE; return;
    case scb::AIRCR:
      // Without the key the write is ignored.
      if ((value >> 16) != scb::AIRCR_VECTKEY) return;
      // The grouping is stored before the reset listeners run, and a keyed reset request with
      // zeros in this field sets it to 0.
      exc_.set_prigroup((value >> 8) & 7);
      if ((value & scb::AIRCR_SYSRESETREQ) ) reset_request_listeners_();
      return;
    case scb::SCR: scr_ = value & scb::SCR_WRITABLE; return;
    case scb::CCR: ccr_ = value & scb::CCR_WRITABLE; return;
    case scb::SHCSR: write_shcsr(value); return;
    case scb::CFSR: cfsr_ &= ~value; return;  // write one to clear
    case scb::HFSR: hfsr_ &= ~value; return;
    case scb::MMFAR: mmfar_ = value; return;
    case scb::BFAR: bfar_ = value; return;
    case scb::CPACR: cpacr_ = value & scb::CPACR_CP10_CP11; return;
    case scb::STIR:
      // A number beyond the last line is dropped silently.
      if ((value & 0x1FF) < exc::kIrqLines) exc_.set_pending(exc::irq_exception(value & 0x1FF), true);
      return;
    case scb::FPCCR: fpccr_ = value & scb::FPCCR_WRITABLE; return;
    // The low three bits are dropped, keeping the address a multiple of 8: 0x2000010C becomes
    // 0x20000108.
    case scb::FPCAR: fpcar_ = value & ~7u; return;
    case scb::FPDSCR: fpdscr_ = value & 0x07C00000; return;
    default: unknown(off, true); return;
  }
}

std::uint32_t Scs::read_bytes(std::uint32_t off, unsigned size) {
  // Narrow reads take the containing word and cut the bytes out: one byte at word offset 2 shifts
  // by 16 and masks with 0xFF.
  const std::uint32_t base = off & ~3u;
  const unsigned shift = (off & 3u) * 8;
  std::uint32_t word;
  if (in(base, nvic::IPR, nvic::IPR_END - nvic::IPR) || in(base, scb::SHPR1, scb::SHPR_END - scb::SHPR1)) {
    // One byte per exception: the offset into IPR is the line number, and SHPR1 starts at
    // MemManage (4), so SHPR1 + 11 is SysTick (15).
    const unsigned first = in(base, nvic::IPR, nvic::IPR_END - nvic::IPR) ? exc::irq_exception(base - nvic::IPR)
                                                          : exc::kMemManage + (base - scb::SHPR1);
    word = 0;
    for (unsigned i = 0; i < 4; ++i)
      if (first + i < exc::kCount) word |= std::uint32_t{exc_.priority_byte(first + i)} << (8 * i);
  } else {
    word = read_word(base);
  }
  // Size 4 is handled apart because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t mask = size >= 4 ? ~0u : ((1u << (8 * size)) - 1);
  return (word >> shift) & mask;
}

void Scs::write_bytes(std::uint32_t off, std::uint32_t value, unsigned size) {
  const bool ipr = in(off, nvic::IPR, nvic::IPR_END - nvic::IPR);
  const bool shpr = in(off, scb::SHPR1, scb::SHPR_END - scb::SHPR1);
  if (ipr || shpr) {
    // Each byte sets its own exception's priority, so a word store sets four and a byte store
    // leaves the neighbours alone. Bytes past the last exception are ignored.
    for (unsigned i = 0; i < size; ++i) {
      const std::uint32_t o = off + i;
      const unsigned n = ipr ? exc::irq_exception(o - nvic::IPR) : exc::kMemManage + (o - scb::SHPR1);
      if (n < exc::kCount) exc_.set_priority_byte(n, static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return;
  }
  if (in(off, scb::CFSR, 4)) {
    // MMFSR, BFSR and UFSR may be cleared through their own byte/halfword addresses.
    cfsr_ &= ~(value << ((off - scb::CFSR) * 8));
    return;
  }
  if (size == 4 && (off & 3u) == 0) return write_word(off, value);
  violation(std::to_string(size) + "-byte write to word register " + hex(instance().base + off) + " ignored");
}

std::uint32_t Scs::serve_read(std::uint32_t offset, unsigned size) {
  // Reading CSR with COUNTFLAG set clears it: a side effect the idle detector must see.
  if (in(offset, systick::CSR, 4) && (systick_.csr() & systick::CSR_COUNTFLAG)) touch();
  if (size == 4 && (offset & 3u) == 0 && !byte_register(offset)) return read_word(offset);
  return read_bytes(offset, size);
}

std::uint32_t Scs::serve_peek(std::uint32_t offset, unsigned size) {
  // SysTick CSR clears COUNTFLAG when read; the debugger sees it set.
  if (offset == systick::CSR && size == 4) return systick_.csr();
  // unknown() checks this flag, so it must be lowered again after the read, or later firmware
  // accesses to unmodelled registers would go unreported.
  peeking_ = true;
  const std::uint32_t v = serve_read(offset, size);
  peeking_ = false;
  return v;
}

void Scs::serve_write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  // Every write counts as activity, even one that is then ignored.
  touch();
  write_bytes(offset, value, size);
}

}  // namespace vsim
