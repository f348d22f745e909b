#include "scs.hpp"

#include <cstdio>

namespace vsim {

namespace {
// Register offsets from 0xE000E000.
constexpr std::uint32_t kIctr = 0x004, kActlr = 0x008;
constexpr std::uint32_t kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280, kIabr = 0x300;
constexpr std::uint32_t kNvicBitRegsSize = 0x40;  // 16 words each; lines >= 85 read as zero
constexpr std::uint32_t kIpr = 0x400, kIprEnd = 0x400 + 0xF0;
constexpr std::uint32_t kCpuid = 0xD00, kIcsr = 0xD04, kVtor = 0xD08, kAircr = 0xD0C, kScr = 0xD10,
                        kCcr = 0xD14, kShpr = 0xD18, kShprEnd = 0xD24, kShcsr = 0xD24,
                        kCfsr = 0xD28, kHfsr = 0xD2C, kDfsr = 0xD30, kMmfar = 0xD34,
                        kBfar = 0xD38, kAfsr = 0xD3C, kCpacr = 0xD88;
constexpr std::uint32_t kStir = 0xF00, kFpccr = 0xF34, kFpcar = 0xF38, kFpdscr = 0xF3C,
                        kMvfr0 = 0xF40, kMvfr1 = 0xF44;

// Single-precision FPv4: MVFR0/1 as the Cortex-M4F reports them.
constexpr std::uint32_t kMvfr0Value = 0x10110021, kMvfr1Value = 0x11000011;

// ICSR bits.
constexpr std::uint32_t kRetToBase = 1u << 11, kIsrPending = 1u << 22, kPendStClr = 1u << 25,
                        kPendStSet = 1u << 26, kPendSvClr = 1u << 27, kPendSvSet = 1u << 28,
                        kNmiPendSet = 1u << 31;
// AIRCR.
constexpr std::uint32_t kVectKey = 0x05FA, kVectKeyStat = 0xFA05, kSysResetReq = 1u << 2;
// Writable bits of CCR, SCR and FPCCR (ASPEN, LSPEN and the lazy-state flags).
constexpr std::uint32_t kCcrWritable = 0x31B, kScrWritable = 0x16, kFpccrWritable = 0xC000013B;
constexpr std::uint32_t kVtorMask = 0xFFFFFF80;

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

bool in(std::uint32_t off, std::uint32_t base, std::uint32_t size) {
  return off >= base && off < base + size;
}
}  // namespace

Scs::Scs(ExceptionModel& exceptions, SysTick& systick, ViolationLog& violations,
         std::function<Time()> now)
    : exc_(exceptions), systick_(systick), violations_(violations), now_(std::move(now)) {
  systick_.on_state_change([this] { touch(); });
}

void Scs::reset() {
  vectactive_ = 0;
  vtor_ = 0;
  scr_ = 0;
  ccr_ = scb::kCcrReset;
  cfsr_ = hfsr_ = mmfar_ = bfar_ = 0;
  cpacr_ = 0;
  fpccr_ = scb::kFpccrReset;
  fpcar_ = fpdscr_ = 0;
  touch();
}

bool Scs::read_depends_on_time(std::uint32_t offset) const {
  return in(offset, SysTick::kCvr, 4);
}

bool Scs::byte_register(std::uint32_t offset) const {
  return in(offset, kIpr, kIprEnd - kIpr) || in(offset, kShpr, kShprEnd - kShpr) ||
         in(offset, kCfsr, 4);
}

void Scs::unknown(std::uint32_t offset, bool is_write) {
  if (peeking_) return;
  char what[96];
  std::snprintf(what, sizeof what, "%s of unmodelled system control register 0x%08X",
                is_write ? "write" : "read", scb::kBase + offset);
  violations_.record(now_(), "SCS", what);
}

std::uint32_t Scs::icsr() const {
  std::uint32_t v = vectactive_ & 0x1FF;
  if (vectactive_ != 0 && exc_.returning_to_base()) v |= kRetToBase;
  v |= (exc_.highest_pending() & 0x1FF) << 12;
  for (unsigned n = exc::kFirstIrq; n < exc::kCount; ++n)
    if (exc_.pending(n)) {
      v |= kIsrPending;
      break;
    }
  if (exc_.pending(exc::kSysTick)) v |= kPendStSet;
  if (exc_.pending(exc::kPendSv)) v |= kPendSvSet;
  if (exc_.pending(exc::kNmi)) v |= kNmiPendSet;
  return v;
}

std::uint32_t Scs::shcsr() const {
  std::uint32_t v = 0;
  for (auto b : kShcsrActive) v |= std::uint32_t{exc_.active(b.number)} << b.bit;
  for (auto b : kShcsrPending) v |= std::uint32_t{exc_.pending(b.number)} << b.bit;
  for (auto b : kShcsrEnable) v |= std::uint32_t{exc_.enabled(b.number)} << b.bit;
  return v;
}

void Scs::write_shcsr(std::uint32_t value) {
  for (auto b : kShcsrEnable) exc_.set_enabled(b.number, (value >> b.bit) & 1);
  for (auto b : kShcsrActive) exc_.set_active(b.number, (value >> b.bit) & 1);
  for (auto b : kShcsrPending) exc_.set_pending(b.number, (value >> b.bit) & 1);
}

std::uint32_t Scs::read_word(std::uint32_t off) {
  if (in(off, SysTick::kCsr, 0x10)) return systick_.read(off);
  if (off == kIctr) return (exc::kIrqLines + 31) / 32 - 1;
  if (off == kActlr) return 0;
  auto nvic_bits = [&](std::uint32_t base, auto bit_of) {
    std::uint32_t v = 0;
    const unsigned first = (off - base) / 4 * 32;
    for (unsigned i = 0; i < 32 && first + i < exc::kIrqLines; ++i)
      v |= std::uint32_t{bit_of(exc::irq_exception(first + i))} << i;
    return v;
  };
  if (in(off, kIser, kNvicBitRegsSize) || in(off, kIcer, kNvicBitRegsSize))
    return nvic_bits(in(off, kIser, kNvicBitRegsSize) ? kIser : kIcer,
                     [&](unsigned n) { return exc_.enabled(n); });
  if (in(off, kIspr, kNvicBitRegsSize) || in(off, kIcpr, kNvicBitRegsSize))
    return nvic_bits(in(off, kIspr, kNvicBitRegsSize) ? kIspr : kIcpr,
                     [&](unsigned n) { return exc_.pending(n); });
  if (in(off, kIabr, kNvicBitRegsSize))
    return nvic_bits(kIabr, [&](unsigned n) { return exc_.active(n); });
  switch (off) {
    case kCpuid: return scb::kCpuid;
    case kIcsr: return icsr();
    case kVtor: return vtor_;
    case kAircr: return (kVectKeyStat << 16) | (exc_.prigroup() << 8);
    case kScr: return scr_;
    case kCcr: return ccr_;
    case kShcsr: return shcsr();
    case kCfsr: return cfsr_;
    case kHfsr: return hfsr_;
    case kDfsr: return 0;
    case kMmfar: return mmfar_;
    case kBfar: return bfar_;
    case kAfsr: return 0;
    case kCpacr: return cpacr_;
    case kFpccr: return fpccr_;
    case kFpcar: return fpcar_;
    case kFpdscr: return fpdscr_;
    case kMvfr0: return kMvfr0Value;
    case kMvfr1: return kMvfr1Value;
    case kStir: return 0;  // write-only
    default: unknown(off, false); return 0;
  }
}

void Scs::write_word(std::uint32_t off, std::uint32_t value) {
  if (in(off, SysTick::kCsr, 0x10)) {
    systick_.write(off, value);
    return;
  }
  auto for_set_bits = [&](std::uint32_t base, auto action) {
    const unsigned first = (off - base) / 4 * 32;
    for (unsigned i = 0; i < 32 && first + i < exc::kIrqLines; ++i)
      if ((value >> i) & 1) action(exc::irq_exception(first + i));
  };
  if (in(off, kIser, kNvicBitRegsSize))
    return for_set_bits(kIser, [&](unsigned n) { exc_.set_enabled(n, true); });
  if (in(off, kIcer, kNvicBitRegsSize))
    return for_set_bits(kIcer, [&](unsigned n) { exc_.set_enabled(n, false); });
  if (in(off, kIspr, kNvicBitRegsSize))
    return for_set_bits(kIspr, [&](unsigned n) { exc_.set_pending(n, true); });
  if (in(off, kIcpr, kNvicBitRegsSize))
    return for_set_bits(kIcpr, [&](unsigned n) { exc_.set_pending(n, false); });
  if (in(off, kIabr, kNvicBitRegsSize)) return;  // read-only
  switch (off) {
    case kIctr:
    case kCpuid:
    case kMvfr0:
    case kMvfr1:
    case kDfsr:
    case kAfsr: return;  // read-only
    case kActlr: return;
    case kIcsr:
      if (value & kNmiPendSet) exc_.set_pending(exc::kNmi, true);
      if (value & kPendSvClr) exc_.set_pending(exc::kPendSv, false);
      else if (value & kPendSvSet) exc_.set_pending(exc::kPendSv, true);
      if (value & kPendStClr) exc_.set_pending(exc::kSysTick, false);
      else if (value & kPendStSet) exc_.set_pending(exc::kSysTick, true);
      return;
    case kVtor: vtor_ = value & kVtorMask; return;
    case kAircr:
      // Without the key the write is ignored.
      if ((value >> 16) != kVectKey) return;
      exc_.set_prigroup((value >> 8) & 7);
      if ((value & kSysResetReq) && on_reset_request_) on_reset_request_();
      return;
    case kScr: scr_ = value & kScrWritable; return;
    case kCcr: ccr_ = value & kCcrWritable; return;
    case kShcsr: write_shcsr(value); return;
    case kCfsr: cfsr_ &= ~value; return;  // write one to clear
    case kHfsr: hfsr_ &= ~value; return;
    case kMmfar: mmfar_ = value; return;
    case kBfar: bfar_ = value; return;
    case kCpacr: {
      const bool was_open = fpu_open();
      cpacr_ = value & scb::kCpacrFpMask;
      if (fpu_open() != was_open && on_fpu_access_) on_fpu_access_(fpu_open());
      return;
    }
    case kStir:
      if ((value & 0x1FF) < exc::kIrqLines) exc_.set_pending(exc::irq_exception(value & 0x1FF), true);
      return;
    case kFpccr: fpccr_ = value & kFpccrWritable; return;
    case kFpcar: fpcar_ = value & ~7u; return;
    case kFpdscr: fpdscr_ = value & 0x07C00000; return;
    default: unknown(off, true); return;
  }
}

std::uint32_t Scs::read_bytes(std::uint32_t off, unsigned size) {
  const std::uint32_t base = off & ~3u;
  const unsigned shift = (off & 3u) * 8;
  std::uint32_t word;
  if (in(base, kIpr, kIprEnd - kIpr) || in(base, kShpr, kShprEnd - kShpr)) {
    const unsigned first = in(base, kIpr, kIprEnd - kIpr) ? exc::irq_exception(base - kIpr)
                                                          : exc::kMemManage + (base - kShpr);
    word = 0;
    for (unsigned i = 0; i < 4; ++i)
      if (first + i < exc::kCount) word |= std::uint32_t{exc_.priority_byte(first + i)} << (8 * i);
  } else {
    word = read_word(base);
  }
  const std::uint32_t mask = size >= 4 ? ~0u : ((1u << (8 * size)) - 1);
  return (word >> shift) & mask;
}

void Scs::write_bytes(std::uint32_t off, std::uint32_t value, unsigned size) {
  const bool ipr = in(off, kIpr, kIprEnd - kIpr);
  const bool shpr = in(off, kShpr, kShprEnd - kShpr);
  if (ipr || shpr) {
    for (unsigned i = 0; i < size; ++i) {
      const std::uint32_t o = off + i;
      const unsigned n = ipr ? exc::irq_exception(o - kIpr) : exc::kMemManage + (o - kShpr);
      if (n < exc::kCount) exc_.set_priority_byte(n, static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return;
  }
  if (in(off, kCfsr, 4)) {
    // MMFSR, BFSR and UFSR may be cleared through their own byte/halfword addresses.
    cfsr_ &= ~(value << ((off - kCfsr) * 8));
    return;
  }
  if (size == 4 && (off & 3u) == 0) return write_word(off, value);
  char what[96];
  std::snprintf(what, sizeof what, "%u-byte write to word register 0x%08X ignored", size,
                scb::kBase + off);
  violations_.record(now_(), "SCS", what);
}

std::uint32_t Scs::read(std::uint32_t offset, unsigned size) {
  // Reading CSR with COUNTFLAG set clears it: a side effect the idle detector must see.
  if (in(offset, SysTick::kCsr, 4) && (systick_.csr() & SysTick::kCsrCountFlag)) touch();
  if (size == 4 && (offset & 3u) == 0 && !byte_register(offset)) return read_word(offset);
  return read_bytes(offset, size);
}

std::uint32_t Scs::peek(std::uint32_t offset, unsigned size) {
  // SysTick CSR clears COUNTFLAG when read; the debugger sees it set.
  if (offset == SysTick::kCsr && size == 4) return systick_.csr();
  peeking_ = true;
  const std::uint32_t v = read(offset, size);
  peeking_ = false;
  return v;
}

void Scs::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  touch();
  write_bytes(offset, value, size);
}

}  // namespace vsim
