// Which of the program's replacements for pieces of the engine's hot path are in effect (see
// the .cpp): they are for one engine version and forward to the engine's own definitions on
// any other.
#pragma once

#include <cstdint>

struct uc_struct;

namespace vsim {

struct EngineShims {
  bool store_path_shortened = false;  // guest stores skip the engine's unread page bookkeeping
  bool memory_map_cached = false;     // the engine's mapped-block lookup is kept per 1 KiB granule
  bool stores_in_code = false;        // guest stores to RAM stay in generated code
};

// The core asks once when it opens the engine, which also keeps the definitions in every
// program that links the core.
EngineShims engine_shims();

// r0-r14 where the engine keeps them, for reading without a call per register, or nullptr
// with any other engine version or when the layout does not check out (the caller then reads
// through the engine). The words are read only, between the engine's instructions.
const std::uint32_t* engine_core_registers(uc_struct* uc);

}  // namespace vsim
