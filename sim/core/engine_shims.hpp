// Which of the program's replacements for pieces of the engine's hot path are in effect (see
// the .cpp): they are for one engine version and forward to the engine's own definitions on
// any other.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>

namespace vsim {

struct EngineShims {
  bool store_path_shortened = false;  // guest stores skip the engine's unread page bookkeeping
  bool memory_map_cached = false;     // the engine's mapped-block lookup is kept per 1 KiB granule
  bool stores_in_code = false;        // guest stores to RAM stay in generated code
  bool direct_mmio = false;           // device accesses go straight to the MMIO callbacks
  bool direct_loads = false;          // and device words straight from the load and store helpers
};

// The core asks once when it opens the engine, which also keeps the definitions in every
// program that links the core.
EngineShims engine_shims();

// For an engine set up with the core's block hook (its callback and user data given) and no
// other hook yet but the bus's: whether the layout the direct device accesses rely on checks out,
// in which case they are allowed for it until it is closed.
bool allow_direct_loads(uc_struct* uc, void* block_callback, void* block_data);

// The core registers where the engine keeps them, for reading without a call per register:
// r0-r14 as words, and xPSR composed from the words the engine keeps its flags in, as the
// engine's own register read composes it. Empty with any other engine version or when the
// layout does not check out (the caller then reads through the engine). Read only, between
// the engine's instructions.
class EngineCore {
 public:
  // The engine's ids of r0-r12, SP, LR and xPSR, in the order regs() and xpsr() read them.
  static constexpr std::array<int, 16> kIds = {
      UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4, UC_ARM_REG_R5,
      UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
      UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR};

  explicit operator bool() const noexcept { return regs_ != nullptr; }
  const std::uint32_t* regs() const noexcept { return regs_; }  // r0-r14
  std::uint32_t xpsr() const noexcept;

  // CONTROL, the stack pointer not in use and the priority masks, as the engine's register
  // reads give them from privileged code (unprivileged code reads all of them but CONTROL as
  // 0). False when they could not be checked (the engine was asked from handler or
  // unprivileged mode, where its register writes are not all taken).
  struct Special {
    std::uint32_t control, other_sp, primask, basepri, faultmask;
    bool operator==(const Special&) const = default;
  };
  bool special(Special& s) const noexcept;

 private:
  friend EngineCore engine_core(uc_struct* uc);
  const std::uint32_t* regs_ = nullptr;
  std::uintptr_t state_ = 0;
  std::uint32_t xpsr_mask_ = 0;
  bool special_ = false;
};
EngineCore engine_core(uc_struct* uc);

}  // namespace vsim
