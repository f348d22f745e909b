// The engine's store path, without the bookkeeping this engine version does and never reads.
//
// Unicorn 2.0.1 keeps no dirty-memory bitmap, so every writable RAM page stays "not dirty" in
// the translation buffer and every guest store to SRAM leaves the generated fast path. The
// store helper then checks whether the stored bytes hold translated code
// (tb_invalidate_phys_page_fast: a page lookup, and the translations the bytes overlap are
// dropped), and around that check it builds a page collection: a heap block, a tree (two more
// allocations), a walk of the page's translations to fill it, all freed again at the unlock.
// In this build nothing reads the collection: the invalidation functions were compiled
// without that argument, and page locks do nothing in an engine that runs one CPU on one
// thread, so the unlock's frees are its only use. At about 1,650 stores per console line of
// the firmware, that bookkeeping was a fifth of the simulator's host time.
//
// The engine calls these two functions through its procedure linkage table, so the
// definitions below, in the program, take their place. For exactly the engine version whose
// machine code was read they hand out one shared, empty collection and free nothing; the
// invalidation still runs as before, so a store over translated code still drops it. With any
// other version they forward to the engine's own definitions.
#include "engine_store_path.hpp"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <cstdint>

extern "C" {
struct page_collection;
}

namespace vsim {
namespace {

using LockFn = page_collection* (*)(uc_struct*, std::uint64_t, std::uint64_t);
using UnlockFn = void (*)(page_collection*);

struct EngineStorePath {
  bool shortened = false;
  LockFn lock = nullptr;
  UnlockFn unlock = nullptr;

  EngineStorePath() {
    lock = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "page_collection_lock_arm"));
    unlock = reinterpret_cast<UnlockFn>(dlsym(RTLD_NEXT, "page_collection_unlock_arm"));
    // uc_version packs major, minor, patch and release (255 for a final release) into bytes.
    constexpr unsigned kVersion201 = (2u << 24) | (0u << 16) | (1u << 8) | 255u;
    shortened = uc_version(nullptr, nullptr) == kVersion201 && lock != nullptr && unlock != nullptr;
  }
};

const EngineStorePath& store_path() {
  static const EngineStorePath p;
  return p;
}

// Stands for every collection handed out while shortened; never read, never freed.
alignas(16) unsigned char g_empty_collection[16];

page_collection* empty_collection() { return reinterpret_cast<page_collection*>(g_empty_collection); }

}  // namespace

bool engine_store_path_shortened() { return store_path().shortened; }

}  // namespace vsim

extern "C" {

page_collection* page_collection_lock_arm(uc_struct* uc, std::uint64_t start, std::uint64_t end) {
  const vsim::EngineStorePath& p = vsim::store_path();
  if (p.shortened) return vsim::empty_collection();
  return p.lock ? p.lock(uc, start, end) : nullptr;
}

void page_collection_unlock_arm(page_collection* set) {
  if (set == vsim::empty_collection()) return;
  const vsim::EngineStorePath& p = vsim::store_path();
  if (p.unlock) p.unlock(set);
}

}  // extern "C"
