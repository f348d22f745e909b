#include "engine_stop.hpp"

#include <unicorn/unicorn.h>

#include "core/text.hpp"
#include "exceptions.hpp"
#include "scs.hpp"
#include "thumb_decode.hpp"

namespace vsim {

namespace {

// Events the engine reports through its interrupt hook (its own numbering).
constexpr std::uint32_t kIntrUdef = 1, kIntrSvc = 2, kIntrPrefetchAbort = 3, kIntrBkpt = 7,
                        kIntrNoCp = 17, kIntrInvState = 18, kIntrUnaligned = 22;

std::uint16_t halfword(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

StopOutcome fault(unsigned exception, std::uint32_t cfsr, std::uint32_t return_pc, std::string what) {
  StopOutcome o;
  o.kind = StopOutcome::Kind::Fault;
  o.exception = exception;
  o.cfsr = cfsr;
  o.return_pc = return_pc;
  o.detail = std::move(what);
  return o;
}

StopOutcome with_pc(StopOutcome o, std::uint32_t pc) {
  o.pc = pc | 1u;
  return o;
}

StopOutcome outcome(StopOutcome::Kind kind, std::string detail = {}) {
  StopOutcome o;
  o.kind = kind;
  o.detail = std::move(detail);
  return o;
}

// An instruction the engine refused (it reports YIELD and WFE this way too).
StopOutcome invalid_instruction(const EngineStop& s, const CodeReader& code) {
  const std::uint32_t pc = s.pc;
  if (!s.thumb) return fault(exc::kUsageFault, scb::CFSR_INVSTATE, pc, "execution with EPSR.T clear");
  std::vector<std::uint8_t> scratch;
  // YIELD and WFE end their block and come back as this error with PC already past them; on
  // the Cortex-M4 they execute. WFE completes at once, as a spurious wake-up (which the
  // architecture allows): the engine executes SEV without reporting it, so an event register
  // could not be kept honestly. A truly undefined instruction stops with PC on it, inside its
  // block.
  if (pc == s.block_address + s.block_size) {
    for (unsigned size : {2u, 4u}) {
      const auto h = code(pc - size, 4, scratch);
      if (h.size() < 4) continue;
      const auto hint = thumb::decode_hint(halfword(h, 0), halfword(h, 2));
      if (hint.size == size && (hint.hint == thumb::Hint::Yield || hint.hint == thumb::Hint::Wfe))
        return with_pc(outcome(StopOutcome::Kind::Resume), pc);
    }
  }
  const auto b = code(pc, 2, scratch);
  const bool coproc = b.size() == 2 && thumb::is_coprocessor(halfword(b, 0));
  // The Cortex-M4 has no coprocessor but the FPU: any other coprocessor instruction is a NOCP
  // fault, not an undefined instruction.
  return fault(exc::kUsageFault, coproc ? scb::CFSR_NOCP : scb::CFSR_UNDEFINSTR, pc,
               "undefined instruction at " + hex(pc));
}

StopOutcome engine_error(const EngineStop& s, const CodeReader& code) {
  const std::uint32_t pc = s.pc;
  switch (s.error) {
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_WRITE_PROT:
    case UC_ERR_READ_PROT: {
      // The engine does not say which instruction of the block faulted (its PC is stale); the
      // start of the faulting block is the return address stacked. The instructions before
      // the access have executed.
      const std::uint32_t addr = s.bus_error ? s.bus_error->address : 0;
      StopOutcome o = with_pc(fault(exc::kBusFault, scb::CFSR_PRECISERR | scb::CFSR_BFARVALID, s.block_address,
                                    std::string(s.error == UC_ERR_WRITE_PROT ? "write to flash at "
                                                                             : "data access to ") +
                                        hex(addr)),
                              s.block_address);
      o.bfar = addr;
      return o;
    }
    case UC_ERR_FETCH_UNMAPPED:
      if (s.call_return && pc == *s.call_return) return outcome(StopOutcome::Kind::CallReturned);
      return fault(exc::kBusFault, scb::CFSR_IBUSERR, pc, "instruction fetch from " + hex(pc));
    case UC_ERR_FETCH_PROT:
      return fault(exc::kMemManage, scb::CFSR_IACCVIOL, pc, "execution from " + hex(pc));
    case UC_ERR_INSN_INVALID: return invalid_instruction(s, code);
    default:
      return outcome(StopOutcome::Kind::EngineError,
                     std::string("instruction engine: ") + uc_strerror(static_cast<uc_err>(s.error)));
  }
}

}  // namespace

EngineEvent engine_event(std::uint32_t interrupt) {
  switch (interrupt) {
    case kIntrSvc: return EngineEvent::Svc;
    case kIntrBkpt: return EngineEvent::Bkpt;
    case kIntrPrefetchAbort: return EngineEvent::PrefetchAbort;
    case kIntrNoCp: return EngineEvent::FpDenied;
    case kIntrInvState: return EngineEvent::InvState;
    case kIntrUnaligned: return EngineEvent::Unaligned;
    case kIntrUdef: return EngineEvent::Udef;
    default: return EngineEvent::Unknown;
  }
}

StopOutcome translate_engine_stop(const EngineStop& s, const CodeReader& code) {
  if (s.error != UC_ERR_OK) return engine_error(s, code);

  const std::uint32_t at = s.event_pc;
  switch (s.event) {
    case EngineEvent::Slice: return with_pc(outcome(StopOutcome::Kind::Resume), at);
    case EngineEvent::Breakpoint: return with_pc(outcome(StopOutcome::Kind::Breakpoint), at);
    case EngineEvent::Bkpt: {
      // Reported at the bkpt, resumed after it, so a continued run goes on.
      StopOutcome o = with_pc(outcome(StopOutcome::Kind::Bkpt), at + 2);
      o.report_pc = at;
      return o;
    }
    case EngineEvent::Svc: return fault(exc::kSvCall, 0, s.pc, "svc");
    case EngineEvent::FpDenied:
      return with_pc(fault(exc::kUsageFault, scb::CFSR_NOCP, at,
                           "FP instruction at " + hex(at) + " with CP10/CP11 closed"),
                     at);
    case EngineEvent::PrefetchAbort:
      if (s.call_return && (at & ~1u) == *s.call_return) return outcome(StopOutcome::Kind::CallReturned);
      return fault(exc::kMemManage, scb::CFSR_IACCVIOL, at,
                   "instruction fetch from execute-never address " + hex(at));
    case EngineEvent::InvState: return fault(exc::kUsageFault, scb::CFSR_INVSTATE, at, "invalid state");
    case EngineEvent::Unaligned: return fault(exc::kUsageFault, scb::CFSR_UNALIGNED, at, "unaligned access");
    case EngineEvent::Udef:
      return fault(exc::kUsageFault, scb::CFSR_UNDEFINSTR, at, "undefined instruction at " + hex(at));
    case EngineEvent::InvPc: return fault(exc::kUsageFault, scb::CFSR_INVPC, at, "invalid EXC_RETURN");
    case EngineEvent::Unknown:
      return outcome(StopOutcome::Kind::EngineError, "instruction engine event " +
                                                         std::to_string(s.interrupt) + " at " + hex(at));
    case EngineEvent::None: break;
  }

  // The engine returns by itself only after WFI, with PC past it.
  std::vector<std::uint8_t> scratch;
  const auto b = code(s.pc - 4, 4, scratch);
  if (b.size() == 4) {
    const std::uint16_t hw_a = halfword(b, 0), hw_b = halfword(b, 2);
    if (thumb::decode_hint(hw_b, 0).hint == thumb::Hint::Wfi ||
        thumb::decode_hint(hw_a, hw_b).hint == thumb::Hint::Wfi)
      return outcome(StopOutcome::Kind::Sleep);
  }
  return outcome(StopOutcome::Kind::EngineError,
                 "instruction engine stopped without a reason at " + hex(s.pc));
}

}  // namespace vsim
