// Whether the engine's store path runs without its unread page bookkeeping (see the .cpp).
#pragma once

namespace vsim {

// True when the program's definitions replace the engine's page collection for this engine
// version; false when they forward to the engine's own. The core asks once when it opens the
// engine, which also keeps the definitions in every program that links the core.
bool engine_store_path_shortened();

}  // namespace vsim
