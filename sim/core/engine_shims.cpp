// Definitions that take the place of two pieces of the engine's hot path, for the engine
// version whose machine code was read (Unicorn 2.0.1). The engine calls the functions below
// through its procedure linkage table, so a definition in the program takes the place of its
// own; with any other version each one forwards to the engine's definition unchanged.
//
// 1. The page collection around each guest store. This engine keeps no dirty-memory bitmap,
//    so every writable RAM page stays "not dirty" in the translation buffer and every guest
//    store to SRAM leaves the generated fast path. The store helper checks whether the stored
//    bytes hold translated code (tb_invalidate_phys_page_fast: a page lookup, and the
//    translations the bytes overlap are dropped), and around that check it builds a page
//    collection: a heap block, a tree (two more allocations), a walk of the page's
//    translations to fill it, all freed at the unlock. Nothing reads the collection: the
//    invalidation functions were compiled without that argument, and page locks do nothing in
//    an engine that runs one CPU on one thread. At about 1,650 stores per console line of the
//    firmware that bookkeeping was a fifth of the simulator's host time. Here every collection
//    is one shared empty object; the invalidation itself still runs, so a store over
//    translated code still drops it. Until the engine first translates code from anywhere but
//    the read-only flash (and its alias), no stored byte can hold translated code, and the
//    check itself is skipped: the engine's translator is reached through the same table, so
//    the first translation from writable memory is seen before any of its code runs.
//
// 2. memory_mapping, the engine's lookup of the mapped block that holds an address. The store
//    helper calls it for every guest store, the MMIO path for every device access; it tries one
//    cached index that this version never updates (so it always holds the lowest block, the
//    boot alias) and then binary-searches all mapped blocks, one per device here. Its answer
//    depends only on the engine and its mappings, and is the same across a 1 KiB granule
//    (every mapping is whole engine pages, and this core's pages are at least 1 KiB), so it is
//    kept per granule in a small direct-mapped table. Every call that changes any engine's
//    mappings, opens or closes an engine passes through the wrappers below, which start a new
//    generation of the table.
#include "engine_shims.hpp"

#include "bus.hpp"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <array>
#include <atomic>
#include <cstdint>

extern "C" {
struct page_collection;
struct MemoryRegion;
struct TranslationBlock;
}

namespace vsim {
namespace {

constexpr unsigned kVersion201 = (2u << 24) | (0u << 16) | (1u << 8) | 255u;  // uc_version's packing
constexpr unsigned kGranuleBits = 10;
constexpr std::uint64_t kGranuleMask = (std::uint64_t{1} << kGranuleBits) - 1;
constexpr std::size_t kMapEntries = 64;

template <typename F>
F engine_definition(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct Engine {
  using Lock = page_collection* (*)(uc_struct*, std::uint64_t, std::uint64_t);
  using Invalidate = void (*)(uc_struct*, page_collection*, std::uint64_t, int, std::uintptr_t);
  using Translate = TranslationBlock* (*)(void*, std::uint32_t, std::uint32_t, std::uint32_t, int);
  using Unlock = void (*)(page_collection*);
  using Mapping = MemoryRegion* (*)(uc_struct*, std::uint64_t);
  using Open = uc_err (*)(uc_arch, uc_mode, uc_engine**);
  using Close = uc_err (*)(uc_engine*);
  using Map = uc_err (*)(uc_engine*, std::uint64_t, std::size_t, std::uint32_t);
  using MapPtr = uc_err (*)(uc_engine*, std::uint64_t, std::size_t, std::uint32_t, void*);
  using MmioMap = uc_err (*)(uc_engine*, std::uint64_t, std::size_t, uc_cb_mmio_read_t, void*,
                             uc_cb_mmio_write_t, void*);
  using Unmap = uc_err (*)(uc_engine*, std::uint64_t, std::size_t);
  using Protect = uc_err (*)(uc_engine*, std::uint64_t, std::size_t, std::uint32_t);

  Lock lock = engine_definition<Lock>("page_collection_lock_arm");
  Unlock unlock = engine_definition<Unlock>("page_collection_unlock_arm");
  Invalidate invalidate = engine_definition<Invalidate>("tb_invalidate_phys_page_fast_arm");
  Translate translate = engine_definition<Translate>("tb_gen_code_arm");
  Mapping mapping = engine_definition<Mapping>("memory_mapping");
  Open open = engine_definition<Open>("uc_open");
  Close close = engine_definition<Close>("uc_close");
  Map map = engine_definition<Map>("uc_mem_map");
  MapPtr map_ptr = engine_definition<MapPtr>("uc_mem_map_ptr");
  MmioMap mmio_map = engine_definition<MmioMap>("uc_mmio_map");
  Unmap unmap = engine_definition<Unmap>("uc_mem_unmap");
  Protect protect = engine_definition<Protect>("uc_mem_protect");
  bool known = uc_version(nullptr, nullptr) == kVersion201;
  bool store_path_shortened = known && lock && unlock && invalidate && translate;
  bool memory_map_cached = known && mapping && open && close && map && map_ptr && mmio_map &&
                           unmap && protect;
};

const Engine& engine() {
  static const Engine e;
  return e;
}

// Stands for every page collection handed out while shortened; never read, never freed.
alignas(16) unsigned char g_empty_collection[16];
page_collection* empty_collection() { return reinterpret_cast<page_collection*>(g_empty_collection); }
std::atomic<bool> g_store_path_short{false};  // known once the first collection was asked for
// Set for good by the first translation from outside the flash: from then on every store is
// checked for code.
std::atomic<bool> g_writable_code{false};

bool in_flash(std::uint32_t pc) {
  return pc - memmap::kFlashBase < memmap::kFlashSize || pc - memmap::kAliasBase < memmap::kFlashSize;
}

struct MapEntry {
  uc_struct* uc = nullptr;
  std::uint64_t granule = 0;
  std::uint64_t generation = 0;  // 0: never current
  MemoryRegion* region = nullptr;
};
std::atomic<std::uint64_t> g_map_generation{1};
// Per thread: an engine runs on one thread at a time, and the table is only a cache.
constinit thread_local std::array<MapEntry, kMapEntries> t_map{};
// Set once the engine's definitions are known and the table may be used; cleared for good by
// a mapping the granule cannot represent (the engine would refuse it on this core).
std::atomic<bool> g_map_cache_on{false};

void new_map_generation() { g_map_generation.fetch_add(1, std::memory_order_relaxed); }

void note_mapping(std::uint64_t address, std::size_t size) {
  if (((address | size) & kGranuleMask) != 0) g_map_cache_on.store(false, std::memory_order_relaxed);
  new_map_generation();
}

// A call that changes an engine's mappings, forwarded; the table starts a new generation.
template <auto Definition, typename... Args>
uc_err map_change(std::uint64_t address, std::size_t size, Args... args) {
  const auto f = engine().*Definition;
  const uc_err r = f ? f(args...) : UC_ERR_HANDLE;
  note_mapping(address, size);
  return r;
}

// Kept out of line so that a hit saves no registers.
[[gnu::noinline]] MemoryRegion* fill_mapping(MapEntry& m, uc_struct* uc, std::uint64_t address,
                                             std::uint64_t generation) {
  MemoryRegion* region = engine().mapping(uc, address);
  m = {uc, address >> kGranuleBits, generation, region};
  return region;
}

// The first lookup, and every one while the table is off.
MemoryRegion* engine_mapping(uc_struct* uc, std::uint64_t address) {
  static const bool first = [] {
    if (engine().memory_map_cached) g_map_cache_on.store(true, std::memory_order_relaxed);
    return true;
  }();
  (void)first;
  const auto mapping = engine().mapping;
  return mapping ? mapping(uc, address) : nullptr;
}

}  // namespace

EngineShims engine_shims() {
  const Engine& e = engine();
  return {e.store_path_shortened, e.memory_map_cached};
}

}  // namespace vsim

extern "C" {

using vsim::engine;

page_collection* page_collection_lock_arm(uc_struct* uc, std::uint64_t start, std::uint64_t end) {
  if (vsim::g_store_path_short.load(std::memory_order_relaxed)) [[likely]]
    return vsim::empty_collection();
  const vsim::Engine& e = engine();
  if (e.store_path_shortened) {
    vsim::g_store_path_short.store(true, std::memory_order_relaxed);
    return vsim::empty_collection();
  }
  return e.lock ? e.lock(uc, start, end) : nullptr;
}

void page_collection_unlock_arm(page_collection* set) {
  if (set == vsim::empty_collection()) return;
  if (const auto unlock = engine().unlock) unlock(set);
}

void tb_invalidate_phys_page_fast_arm(uc_struct* uc, page_collection* pages, std::uint64_t start,
                                      int len, std::uintptr_t retaddr) {
  if (vsim::g_store_path_short.load(std::memory_order_relaxed) &&
      !vsim::g_writable_code.load(std::memory_order_relaxed)) [[likely]]
    return;
  if (const auto invalidate = engine().invalidate) invalidate(uc, pages, start, len, retaddr);
}

TranslationBlock* tb_gen_code_arm(void* cpu, std::uint32_t pc, std::uint32_t cs_base, std::uint32_t flags,
                                  int cflags) {
  if (!vsim::in_flash(pc)) vsim::g_writable_code.store(true, std::memory_order_relaxed);
  const auto translate = engine().translate;
  return translate ? translate(cpu, pc, cs_base, flags, cflags) : nullptr;
}

MemoryRegion* memory_mapping(uc_struct* uc, std::uint64_t address) {
  if (!vsim::g_map_cache_on.load(std::memory_order_relaxed)) [[unlikely]]
    return vsim::engine_mapping(uc, address);
  const std::uint64_t granule = address >> vsim::kGranuleBits;
  const std::uint64_t generation = vsim::g_map_generation.load(std::memory_order_relaxed);
  vsim::MapEntry& m = vsim::t_map[granule % vsim::kMapEntries];
  if (m.uc == uc && m.granule == granule && m.generation == generation) return m.region;
  return vsim::fill_mapping(m, uc, address, generation);
}

uc_err uc_open(uc_arch arch, uc_mode mode, uc_engine** uc) {
  vsim::new_map_generation();
  const auto open = engine().open;
  return open ? open(arch, mode, uc) : UC_ERR_HANDLE;
}

uc_err uc_close(uc_engine* uc) {
  // After this the engine's address may be handed to the next one opened.
  const auto close = engine().close;
  const uc_err r = close ? close(uc) : UC_ERR_HANDLE;
  vsim::new_map_generation();
  return r;
}

uc_err uc_mem_map(uc_engine* uc, std::uint64_t address, std::size_t size, std::uint32_t perms) {
  return vsim::map_change<&vsim::Engine::map>(address, size, uc, address, size, perms);
}

uc_err uc_mem_map_ptr(uc_engine* uc, std::uint64_t address, std::size_t size, std::uint32_t perms,
                      void* ptr) {
  return vsim::map_change<&vsim::Engine::map_ptr>(address, size, uc, address, size, perms, ptr);
}

uc_err uc_mmio_map(uc_engine* uc, std::uint64_t address, std::size_t size, uc_cb_mmio_read_t read_cb,
                   void* user_data_read, uc_cb_mmio_write_t write_cb, void* user_data_write) {
  return vsim::map_change<&vsim::Engine::mmio_map>(address, size, uc, address, size, read_cb,
                                                   user_data_read, write_cb, user_data_write);
}

uc_err uc_mem_unmap(uc_engine* uc, std::uint64_t address, std::size_t size) {
  return vsim::map_change<&vsim::Engine::unmap>(address, size, uc, address, size);
}

// Splits blocks: the block that holds an address can change.
uc_err uc_mem_protect(uc_engine* uc, std::uint64_t address, std::size_t size, std::uint32_t perms) {
  return vsim::map_change<&vsim::Engine::protect>(address, size, uc, address, size, perms);
}

}  // extern "C"
