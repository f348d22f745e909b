// Which of the program's replacements for pieces of the engine's hot path are in effect (see
// the .cpp): they are for one engine version and forward to the engine's own definitions on
// any other.
#pragma once

namespace vsim {

struct EngineShims {
  bool store_path_shortened = false;  // guest stores skip the engine's unread page bookkeeping
  bool memory_map_cached = false;     // the engine's mapped-block lookup is kept per 1 KiB granule
  bool stores_in_code = false;        // guest stores to RAM stay in generated code
};

// The core asks once when it opens the engine, which also keeps the definitions in every
// program that links the core.
EngineShims engine_shims();

}  // namespace vsim
