// Why the instruction engine stopped, turned into what the Cortex-M4 would do about it: a
// fault exception with its status bits, a resume, sleep, or a stop of the run.
//
// The engine reports trouble three ways: the error code of the run (unmapped or protected
// accesses and fetches, instructions it refuses), numbered events through its interrupt
// hook (svc, bkpt, undefined instructions and invalid states, exception return), and the
// core's own hooks, which stop it at breakpoints, slice ends and FP instructions with
// CP10/CP11 closed. Data accesses that the bus refused leave their address in a BusError.
// This unit decides from those facts alone; the CPU applies the outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bus.hpp"

namespace vsim {

// What the core's hooks saw when they stopped the engine.
enum class EngineEvent : std::uint8_t {
  None,          // engine returned by itself (WFI) or with an error
  Slice,         // budget spent or a boundary check requested
  Breakpoint,
  Bkpt,
  Svc,
  FpDenied,      // FP instruction with CP10/CP11 closed
  PrefetchAbort, // fetch from an execute-never region (incl. the call-return address)
  InvState,
  Unaligned,
  Udef,
  InvPc,         // a malformed EXC_RETURN or a frame that cannot be unstacked
  Unknown,       // an engine interrupt the core has no model for
};

// The engine's interrupt-hook number for a branch to EXC_RETURN in handler mode; the CPU
// handles it inside the hook (it is not a stop).
inline constexpr std::uint32_t kEngineExceptionExit = 8;
// The event an engine interrupt number stands for.
EngineEvent engine_event(std::uint32_t interrupt);

// The code bytes at an address (empty or short where nothing readable is mapped); `scratch`
// may hold them.
using CodeReader = std::function<std::span<const std::uint8_t>(
    std::uint32_t address, std::uint32_t size, std::vector<std::uint8_t>& scratch)>;

struct EngineStop {
  int error = 0;  // the engine's error code for the run (0: none)
  EngineEvent event = EngineEvent::None;
  std::uint32_t event_pc = 0;   // where the hook saw the event
  std::uint32_t interrupt = 0;  // the engine's number, for EngineEvent::Unknown
  std::uint32_t pc = 0;         // the engine's PC after the run
  bool thumb = true;            // EPSR.T
  std::optional<BusError> bus_error;
  std::uint32_t block_address = 0;  // the translated block that was running
  std::uint32_t block_size = 0;
  std::optional<std::uint32_t> call_return;  // the return address of a host call in progress
};

struct StopOutcome {
  enum class Kind : std::uint8_t {
    Resume,        // carry on (from `pc` when set)
    Sleep,         // WFI executed: sleep until an exception could be taken
    CallReturned,  // the host call reached its return address
    Fault,         // take `exception`, stacking `return_pc`
    Breakpoint,
    Bkpt,          // report `report_pc`, resume after the instruction
    EngineError,   // no architectural answer: stop the run
  };
  Kind kind = Kind::Resume;
  std::optional<std::uint32_t> pc;  // written to the engine's PC first (bit 0 = Thumb)
  unsigned exception = 0;
  std::uint32_t cfsr = 0;             // status bits the fault records
  std::optional<std::uint32_t> bfar;  // the faulting data address
  std::uint32_t return_pc = 0;
  std::uint32_t report_pc = 0;
  std::string detail;  // what happened, for the fault or the stop
};

StopOutcome translate_engine_stop(const EngineStop& stop, const CodeReader& code);

}  // namespace vsim
