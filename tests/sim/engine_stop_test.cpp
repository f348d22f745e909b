// The translation of engine stops into what the core does: which fault with which status
// bits and return address, or resume, sleep, a reported stop. No engine runs here; the
// code bytes come from a small buffer.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <string>
#include <vector>

#include "core/engine_stop.hpp"

namespace vsim::testing {
namespace {

// Builds engine stops by hand, passes each one to translate_engine_stop together with read_code,
// and compares the outcome with a row of expected values. The two base helpers, error and event,
// describe an engine that failed and an engine that was stopped by a named event; the other
// helpers take or make such a stop and change one aspect of it. The sixteen bytes in kProgram
// matter because the translation looks at the code around the PC to tell apart stops that
// otherwise look the same. Nothing mutable is shared, so the cases can run in any order.
constexpr std::uint32_t kCode = 0x08000100;
// nop; wfe; udf #0; mcr p15 (a coprocessor other than the FPU); nop; wfi
const std::vector<std::uint8_t> kProgram = {0x00, 0xBF, 0x20, 0xBF, 0x00, 0xDE, 0x00, 0xEE,
                                            0x10, 0x0F, 0x00, 0xBF, 0x30, 0xBF, 0x00, 0xBF};

// Serves code from kProgram and gives an empty span for a range not wholly inside it. The lower
// bound has to be tested first, because address - kCode wraps for smaller addresses. At kCode + 14
// a size of 2 yields the last nop, while a size of 4 makes 18 > 16 and yields nothing.
std::span<const std::uint8_t> read_code(std::uint32_t address, std::uint32_t size, std::vector<std::uint8_t>&) {
  if (address < kCode || address - kCode + size > kProgram.size()) return {};
  return std::span(kProgram).subspan(address - kCode, size);
}

using Kind = StopOutcome::Kind;

// One stop and its expected outcome. The exception, cfsr and return_pc fields are compared for
// Kind::Fault alone, so rows of another kind leave them 0.
struct StopCase {
  const char* name;
  EngineStop stop;
  Kind kind;
  unsigned exception;
  std::uint32_t cfsr;
  // Written without the Thumb bit, unlike pc below: a refused read expects kCode here but kCode |
  // 1 there.
  std::uint32_t return_pc;
  std::optional<std::uint32_t> pc;  // what the engine's PC is set to
};

EngineStop error(int err, std::uint32_t pc) {
  EngineStop s;
  s.error = err;
  s.pc = pc;
  // The block covers the whole program whatever pc is, so a pc inside it is not taken for the end
  // of the block.
  s.block_address = kCode;
  s.block_size = static_cast<std::uint32_t>(kProgram.size());
  return s;
}

// The engine ended the block at `end` (its PC) and refused to go on.
EngineStop refused_at_block_end(std::uint32_t end) {
  EngineStop s = error(UC_ERR_INSN_INVALID, end);
  // Shrinks the block so that it ends exactly at the PC. With end = kCode + 4 the size is 4 and
  // the instruction just before is the wfe, so the run resumes; the "undefined" case has the same
  // error and PC but a size of 16, and faults on the udf.
  s.block_size = end - kCode;
  return s;
}

EngineStop event(EngineEvent e, std::uint32_t at) {
  EngineStop s;
  s.event = e;
  s.event_pc = at;
  s.pc = at;
  return s;
}

// Marks the stop as belonging to a call that returns to call_return. Bit 0 does not spoil the
// match for a prefetch abort: 0xDEAD0001 still counts as reaching 0xDEAD0000.
EngineStop with_call(EngineStop s, std::uint32_t call_return) {
  s.call_return = call_return;
  return s;
}

// Turns a refused instruction into an invalid-state fault: the case using it points at a plain
// nop, so the cleared Thumb state is what decides.
EngineStop arm_state(EngineStop s) {
  s.thumb = false;
  return s;
}

// The PC is kCode + 4 while the block starts at kCode, so an outcome of kCode proves that the
// block start was used and not the PC.
EngineStop refused_read(int err) {
  EngineStop s = error(err, 0x08000104);
  s.bus_error = BusError{BusError::Kind::Read, 0x60000000, 4, false};
  return s;
}

// CFSR packs three status fields: MemManage in bits 0 to 7, BusFault in 8 to 15 and UsageFault
// from 16 up, matching exceptions 4, 5 and 6. A precise data fault with a valid address is thus
// 0x8200.
constexpr std::uint32_t kPreciseErr = 1u << 9, kBfarValid = 1u << 15, kIbusErr = 1u << 8,
                        kIaccViol = 1u << 0, kUndefInstr = 1u << 16, kInvState = 1u << 17,
                        kUnaligned = 1u << 24, kNoCp = 1u << 19, kInvPc = 1u << 18;

class Translation : public ::testing::TestWithParam<StopCase> {};

TEST_P(Translation, GivesTheCoresAnswer) {
  const StopCase c = GetParam();
  const StopOutcome o = translate_engine_stop(c.stop, read_code);
  EXPECT_EQ(o.kind, c.kind) << o.detail;
  // Checked for every kind; an empty optional means that the translation must ask for no change of
  // the PC.
  EXPECT_EQ(o.pc, c.pc);
  if (c.kind == Kind::Fault) {
    EXPECT_EQ(o.exception, c.exception);
    EXPECT_EQ(o.cfsr, c.cfsr);
    EXPECT_EQ(o.return_pc, c.return_pc);
    EXPECT_FALSE(o.detail.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, Translation,
    ::testing::Values(
        // A refused data access: the block's start is stacked and resumed from.
        StopCase{"data_read_unmapped", refused_read(UC_ERR_READ_UNMAPPED), Kind::Fault, 5,
                 kPreciseErr | kBfarValid, kCode, kCode | 1},
        StopCase{"flash_write", refused_read(UC_ERR_WRITE_PROT), Kind::Fault, 5, kPreciseErr | kBfarValid,
                 kCode, kCode | 1},
        StopCase{"fetch_unmapped", error(UC_ERR_FETCH_UNMAPPED, 0x30000000), Kind::Fault, 5, kIbusErr,
                 0x30000000, std::nullopt},
        StopCase{"fetch_at_the_call_return", with_call(error(UC_ERR_FETCH_UNMAPPED, 0xDEAD0000), 0xDEAD0000),
                 Kind::CallReturned, 0, 0, 0, std::nullopt},
        StopCase{"fetch_at_that_address_without_a_call", error(UC_ERR_FETCH_UNMAPPED, 0xDEAD0000),
                 Kind::Fault, 5, kIbusErr, 0xDEAD0000, std::nullopt},
        StopCase{"execute_never", error(UC_ERR_FETCH_PROT, 0xE0000000), Kind::Fault, 4, kIaccViol,
                 0xE0000000, std::nullopt},
        StopCase{"t_bit_clear", arm_state(error(UC_ERR_INSN_INVALID, kCode)), Kind::Fault, 6, kInvState,
                 kCode, std::nullopt},
        StopCase{"undefined", error(UC_ERR_INSN_INVALID, kCode + 4), Kind::Fault, 6, kUndefInstr,
                 kCode + 4, std::nullopt},
        StopCase{"other_coprocessor", error(UC_ERR_INSN_INVALID, kCode + 6), Kind::Fault, 6, kNoCp,
                 kCode + 6, std::nullopt},
        // WFE ends its block and comes back as a refused instruction with PC past it.
        StopCase{"wfe_executes", refused_at_block_end(kCode + 4), Kind::Resume, 0, 0, 0, (kCode + 4) | 1},
        StopCase{"block_end_not_after_a_hint", refused_at_block_end(kCode + 6), Kind::Fault, 6, kNoCp,
                 kCode + 6, std::nullopt},
        StopCase{"unknown_engine_error", error(UC_ERR_NOMEM, kCode), Kind::EngineError, 0, 0, 0,
                 std::nullopt},
        StopCase{"slice_end", event(EngineEvent::Slice, kCode + 2), Kind::Resume, 0, 0, 0, (kCode + 2) | 1},
        StopCase{"breakpoint", event(EngineEvent::Breakpoint, kCode + 2), Kind::Breakpoint, 0, 0, 0,
                 (kCode + 2) | 1},
        StopCase{"svc", event(EngineEvent::Svc, kCode + 2), Kind::Fault, 11, 0, kCode + 2, std::nullopt},
        StopCase{"fp_closed", event(EngineEvent::FpDenied, kCode + 6), Kind::Fault, 6, kNoCp, kCode + 6,
                 (kCode + 6) | 1},
        StopCase{"prefetch_abort", event(EngineEvent::PrefetchAbort, 0xE0000000), Kind::Fault, 4, kIaccViol,
                 0xE0000000, std::nullopt},
        StopCase{"prefetch_abort_at_the_call_return",
                 with_call(event(EngineEvent::PrefetchAbort, 0xDEAD0001), 0xDEAD0000), Kind::CallReturned, 0, 0,
                 0, std::nullopt},
        StopCase{"invalid_state", event(EngineEvent::InvState, kCode), Kind::Fault, 6, kInvState, kCode,
                 std::nullopt},
        StopCase{"unaligned", event(EngineEvent::Unaligned, kCode), Kind::Fault, 6, kUnaligned, kCode,
                 std::nullopt},
        StopCase{"udef_event", event(EngineEvent::Udef, kCode + 4), Kind::Fault, 6, kUndefInstr, kCode + 4,
                 std::nullopt},
        StopCase{"bad_exc_return", event(EngineEvent::InvPc, 0xFFFFFFF5), Kind::Fault, 6, kInvPc, 0xFFFFFFF5,
                 std::nullopt},
        StopCase{"unknown_event", event(EngineEvent::Unknown, kCode), Kind::EngineError, 0, 0, 0, std::nullopt},
        StopCase{"returned_after_wfi", event(EngineEvent::None, kCode + 14), Kind::Sleep, 0, 0, 0,
                 std::nullopt},
        StopCase{"returned_for_no_reason", event(EngineEvent::None, kCode + 4), Kind::EngineError, 0, 0, 0,
                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers bfar and report_pc, which the table does not compare. A bkpt is two bytes long, so one at
// kCode + 2 is reported there and continues at kCode + 4 with the Thumb bit set.
TEST(Translation, ADataFaultCarriesTheRefusedAddressAndABkptIsReportedAtItself) {
  const StopOutcome data = translate_engine_stop(refused_read(UC_ERR_READ_UNMAPPED), read_code);
  EXPECT_EQ(data.bfar, 0x60000000u);
  EXPECT_NE(data.detail.find("0x60000000"), std::string::npos) << data.detail;

  const StopOutcome bkpt = translate_engine_stop(event(EngineEvent::Bkpt, kCode + 2), read_code);
  EXPECT_EQ(bkpt.kind, Kind::Bkpt);
  EXPECT_EQ(bkpt.report_pc, kCode + 2);
  EXPECT_EQ(bkpt.pc, (kCode + 4) | 1) << "a continued run goes on after the bkpt";
}

TEST(Translation, EngineInterruptNumbersNameTheirEvents) {
  // Numbers without a meaning of their own must map to Unknown, both in a gap between known ones
  // (5) and beyond them (99).
  const std::pair<std::uint32_t, EngineEvent> table[] = {
      {1, EngineEvent::Udef},      {2, EngineEvent::Svc},       {3, EngineEvent::PrefetchAbort},
      {7, EngineEvent::Bkpt},      {17, EngineEvent::FpDenied}, {18, EngineEvent::InvState},
      {22, EngineEvent::Unaligned}, {5, EngineEvent::Unknown},  {99, EngineEvent::Unknown}};
  for (const auto& [number, expected] : table) EXPECT_EQ(engine_event(number), expected) << number;
}

}  // namespace
}  // namespace vsim::testing
