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
//
// 3. The "not dirty" mark on writable RAM. Because the engine keeps no dirty bitmap, it marks
//    every writable RAM page it enters in the translation buffer as not dirty, and that mark is
//    what sends each store down the slow path of 1 above. While no code has been translated
//    from writable memory, that path does nothing but the store (the check is skipped) and the
//    engine's check of the mapping's permissions, so the entry of a page mapped writable is
//    entered without the mark and the store stays in generated code. Which pages are mapped
//    writable is kept from the mapping calls below, as the engine was asked. The entry is
//    found the way the engine's own store path finds it (the offsets below were read from its
//    machine code), and is changed only when it is consistent with that reading: the CPU's and
//    its state's engine agree, the page size is the core's, the entry holds this page, and its
//    only flag is the mark. Anything else turns the shim off for good. The first translation
//    from outside the flash empties that CPU's translation buffer before any of its code runs,
//    so from then on every RAM entry is entered with the mark again. A mapping change needs
//    nothing here: the engine empties the translation buffer itself when it protects, unmaps
//    or maps a range.
//
// 4. The core registers, for the idle detector, which reads r0-r14 and xPSR at every return to
//    a loop's head. The engine keeps r0-r14 as the first 15 words of the CPU's state and xPSR
//    as separate flag words, and its register read is a call and a switch per register;
//    engine_core hands out where they are, once the layout checks out and values written
//    through the engine (xPSR with each group of its bits set in turn) read back the same
//    there.
//
// 5. The dispatch of a device access. An access to an MMIO block goes from the load or store
//    helper to memory_region_dispatch_read (or _write), which checks the access against the
//    block's operations, splits it to the sizes they take, calls the block's accessor, which
//    calls the engine's MMIO wrapper, which calls the callback given to uc_mmio_map: four
//    calls and their checks, about a sixth of a device read's cost. For a block mapped with
//    uc_mmio_map, whose operations (read from the machine code of its mapping) take every
//    size up to 4 bytes, aligned, native-endian, in one access, the dispatch is the callback
//    itself; this is done for an access of 1, 2 or 4 bytes, aligned, without a byte swap, to
//    a block whose operations were checked to be exactly those when it was mapped. Every other
//    access goes through the engine.
//
// 6. The load and store helpers of a device access. Every 32-bit guest load from a device
//    page leaves the generated code for the engine's load helper, which (read in its machine
//    code) looks up the mapped block, walks the read hooks, checks the block's permissions and
//    the alignment, finds the translation-buffer entry and, for a device page, its I/O entry's
//    section, notes the return address for the I/O path and dispatches (5 above), then walks
//    the read-after hooks: about 300 host instructions around a device read, the most frequent
//    thing a polling loop does. The store helper does the same with the write hooks. Here a
//    32-bit access at a 4-byte aligned address whose entry is in the buffer and flagged as a
//    device page and nothing else, on an engine with none of those hooks, calls the callback
//    of a block published under 5 directly, with the offset the engine's I/O path computes
//    from the I/O entry, after noting the return address as the engine does. Which block an
//    I/O entry leads to is learnt from the engine itself: an access that cannot take the
//    direct path goes through the engine's helper, and when that helper dispatches it to a
//    published block with exactly that offset and return address, the entry's section is kept
//    (per thread, until any engine's mappings change). The layout of the hook lists is checked
//    once per engine against the hooks the core installed (allow_direct_loads).
#include "engine_shims.hpp"

#include "bus.hpp"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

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
  // The attributes are a 32-bit bit-field struct, passed by value in a register.
  using SetPage = void (*)(void*, std::uint32_t, std::uint64_t, std::uint32_t, int, int, std::uint32_t);
  using Flush = void (*)(void*);
  // The memory operation (size in its low two bits, byte swap in bit 3) and the 32-bit
  // attribute bit-field pass by value in registers; the result is 0 when the access went through.
  using DispatchRead = std::uint32_t (*)(uc_struct*, MemoryRegion*, std::uint64_t, std::uint64_t*, unsigned,
                                         std::uint32_t);
  using DispatchWrite = std::uint32_t (*)(uc_struct*, MemoryRegion*, std::uint64_t, std::uint64_t, unsigned,
                                          std::uint32_t);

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
  SetPage set_page = engine_definition<SetPage>("tlb_set_page_with_attrs_arm");
  Flush flush = engine_definition<Flush>("tlb_flush_arm");
  DispatchRead dispatch_read = engine_definition<DispatchRead>("memory_region_dispatch_read_arm");
  DispatchWrite dispatch_write = engine_definition<DispatchWrite>("memory_region_dispatch_write_arm");
  // The state, the address, the memory operation and MMU index, the return address into the
  // generated code.
  using LoadWord = std::uint64_t (*)(void*, std::uint32_t, std::uint32_t, std::uintptr_t);
  LoadWord load_word = engine_definition<LoadWord>("helper_le_ldul_mmu_arm");
  // The state, the address, the value, the memory operation and MMU index, the return address.
  using StoreWord = void (*)(void*, std::uint32_t, std::uint32_t, std::uint32_t, std::uintptr_t);
  StoreWord store_word = engine_definition<StoreWord>("helper_le_stl_mmu_arm");
  bool known = uc_version(nullptr, nullptr) == kVersion201;
  bool store_path_shortened = known && lock && unlock && invalidate && translate;
  bool memory_map_cached = known && mapping && open && close && map && map_ptr && mmio_map &&
                           unmap && protect;
  bool stores_in_code = store_path_shortened && set_page && flush;
  bool direct_mmio = known && mapping && mmio_map && dispatch_read && dispatch_write;
  bool direct_loads = direct_mmio && load_word && store_word;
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

// Every mapping call as it was made, newest last: whether a range of an engine ended up
// writable RAM. Asked only when a page is entered into the translation buffer.
struct MappedRange {
  uc_engine* uc;
  std::uint64_t begin, end;
  bool writable;
};
std::mutex g_ranges_mutex;
std::vector<MappedRange> g_ranges;

void note_range(uc_engine* uc, std::uint64_t address, std::size_t size, bool writable) {
  const std::lock_guard lock(g_ranges_mutex);
  g_ranges.push_back({uc, address, address + size, writable});
}

void forget_ranges(uc_engine* uc) {
  const std::lock_guard lock(g_ranges_mutex);
  std::erase_if(g_ranges, [uc](const MappedRange& r) { return r.uc == uc; });
}

// The whole page was last mapped (or protected) writable, as RAM.
bool writable_page(uc_engine* uc, std::uint64_t begin, std::uint64_t end) {
  const std::lock_guard lock(g_ranges_mutex);
  for (auto r = g_ranges.rbegin(); r != g_ranges.rend(); ++r) {
    if (r->uc != uc || r->end <= begin || r->begin >= end) continue;
    return r->writable && r->begin <= begin && r->end >= end;
  }
  return false;
}

void note_mapping(uc_engine* uc, std::uint64_t address, std::size_t size, bool writable) {
  if (((address | size) & kGranuleMask) != 0) g_map_cache_on.store(false, std::memory_order_relaxed);
  note_range(uc, address, size, writable);
  new_map_generation();
}

// A call that changes an engine's mappings, forwarded; the table starts a new generation.
template <auto Definition, typename... Args>
uc_err map_change(uc_engine* uc, std::uint64_t address, std::size_t size, bool writable, Args... args) {
  const auto f = engine().*Definition;
  const uc_err r = f ? f(args...) : UC_ERR_HANDLE;
  // A refused call leaves the mapping as it was; an unknown state counts as not writable.
  note_mapping(uc, address, size, writable && r == UC_ERR_OK);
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

// A word of the engine's own structures, at an offset read from its machine code.
template <typename T>
T peek(std::uintptr_t address) {
  T v;
  std::memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
  return v;
}

// The MMIO blocks whose accesses go straight to their callbacks (5 above). Written under the
// lock when a block is mapped or its engine unmaps or closes anything, read on every device
// access without it: an entry's fields are set before its region is published, and a region
// is withdrawn only by its own engine, which is not running then.
namespace mmio {
// From the machine code of the engine's mapping of an MMIO block: the region's operations and
// opaque pointer; the opaque block holds the callbacks and their user data, then the
// operations themselves, all zero but the engine's read and write wrappers.
constexpr std::ptrdiff_t kRegionOps = 0x10, kRegionOpaque = 0x18;
constexpr std::ptrdiff_t kOpaqueRead = 0x0, kOpaqueReadData = 0x8, kOpaqueWrite = 0x10, kOpaqueWriteData = 0x18;
constexpr std::ptrdiff_t kOpaqueOps = 0x20, kOpsSize = 0x50;  // read, write, then zeros to the end
constexpr unsigned kSizeBits = 3, kByteSwap = 8;
constexpr std::size_t kBlocks = 32;

struct Block {
  std::atomic<MemoryRegion*> region{nullptr};
  uc_engine* uc = nullptr;
  uc_cb_mmio_read_t read = nullptr;
  void* read_data = nullptr;
  uc_cb_mmio_write_t write = nullptr;
  void* write_data = nullptr;
};
std::array<Block, kBlocks> g_blocks;
std::mutex g_blocks_mutex;
}  // namespace mmio

// After the engine mapped an MMIO block at `address` with these callbacks: publish it if its
// region and operations are laid out as read.
void note_mmio(uc_engine* uc, std::uint64_t address, uc_cb_mmio_read_t read, void* read_data,
               uc_cb_mmio_write_t write, void* write_data) {
  if (!engine().direct_mmio || read == nullptr || write == nullptr) return;
  MemoryRegion* region = engine().mapping(uc, address);
  if (region == nullptr) return;
  const auto r = reinterpret_cast<std::uintptr_t>(region);
  const auto opaque = peek<std::uintptr_t>(r + mmio::kRegionOpaque);
  const auto ops = peek<std::uintptr_t>(r + mmio::kRegionOps);
  if (opaque == 0 || ops != opaque + mmio::kOpaqueOps) return;
  if (peek<void*>(opaque + mmio::kOpaqueRead) != reinterpret_cast<void*>(read) ||
      peek<void*>(opaque + mmio::kOpaqueReadData) != read_data ||
      peek<void*>(opaque + mmio::kOpaqueWrite) != reinterpret_cast<void*>(write) ||
      peek<void*>(opaque + mmio::kOpaqueWriteData) != write_data)
    return;
  // The engine's two wrappers, and nothing else set: native byte order, every size valid
  // (aligned), one access of up to 4 bytes.
  if (peek<std::uintptr_t>(ops) == 0 || peek<std::uintptr_t>(ops + 8) == 0) return;
  for (std::ptrdiff_t at = 16; at < mmio::kOpsSize; at += 8)
    if (peek<std::uint64_t>(ops + at) != 0) return;
  const std::lock_guard lock(mmio::g_blocks_mutex);
  for (mmio::Block& b : mmio::g_blocks) {
    if (b.region.load(std::memory_order_relaxed) != nullptr) continue;
    b.uc = uc;
    b.read = read;
    b.read_data = read_data;
    b.write = write;
    b.write_data = write_data;
    b.region.store(region, std::memory_order_release);
    return;
  }
}

void forget_mmio(uc_engine* uc) {
  const std::lock_guard lock(mmio::g_blocks_mutex);
  for (mmio::Block& b : mmio::g_blocks)
    if (b.region.load(std::memory_order_relaxed) != nullptr && b.uc == uc)
      b.region.store(nullptr, std::memory_order_relaxed);
}

// A polling loop reads one block again and again: the block found last is tried first.
constinit thread_local const mmio::Block* t_last_block = nullptr;

const mmio::Block* direct_block(MemoryRegion* region) noexcept {
  if (t_last_block != nullptr && t_last_block->region.load(std::memory_order_acquire) == region) [[likely]]
    return t_last_block;
  for (const mmio::Block& b : mmio::g_blocks)
    if (b.region.load(std::memory_order_acquire) == region) return t_last_block = &b;
  return nullptr;
}

// Whether the engine's dispatch of this access would be one call of the block's accessor with
// the whole access and no byte swap.
bool direct_access(std::uint64_t address, unsigned op, unsigned& size) noexcept {
  size = 1u << (op & mmio::kSizeBits);
  return size <= 4 && (op & mmio::kByteSwap) == 0 && (address & (size - 1)) == 0;
}

std::uint64_t size_mask(unsigned size) noexcept { return (std::uint64_t{1} << (8 * size)) - 1; }

// Where the engine keeps what its store path reads, from its machine code (CPUState, the
// CPU's architectural state, uc_struct, its target page, and the fast translation-buffer
// table per MMU index just below the state), and the entry's flag bits for this core's
// smallest page (1 KiB).
namespace tlb {
constexpr std::ptrdiff_t kCpuState = 0x128;    // CPUState: its state
constexpr std::ptrdiff_t kCpuEngine = 0x81a8;  // CPUState: its engine
constexpr std::ptrdiff_t kStateEngine = 0x1128;
constexpr std::ptrdiff_t kEngineTargetPage = 0x268;
constexpr std::ptrdiff_t kPageBits = 4, kPageMask = 8;
constexpr std::ptrdiff_t kFastMask = -0xd0, kFastTable = -0xc8, kFastStride = 16;
constexpr unsigned kEntryBits = 5;  // 32-byte entries
constexpr std::ptrdiff_t kAddrWrite = 4;
constexpr std::uint32_t kNotDirty = 0x100;
constexpr int kPageWrite = 2;

// The engine's page size, as its bits and mask, if it is this core's (1 to 4 KiB).
struct Geometry {
  int bits = 0;
  std::uint32_t mask = 0;
};
bool page_geometry(std::uintptr_t uc, Geometry& g) {
  const auto page = peek<std::uintptr_t>(uc + kEngineTargetPage);
  if (page == 0) return false;
  g = {peek<int>(page + kPageBits), static_cast<std::uint32_t>(peek<int>(page + kPageMask))};
  return g.bits >= 10 && g.bits <= 12 && g.mask == ~((std::uint32_t{1} << g.bits) - 1);
}

// The fast table's index of `address` under an MMU index, and the entry there, found as the
// engine's helpers find them; the entry is 0 while the table is not set up.
std::uintptr_t index_of(std::uintptr_t state, std::uint32_t address, int bits, unsigned mmu) {
  return (address >> bits) & (peek<std::uintptr_t>(state + kFastStride * mmu + kFastMask) >> kEntryBits);
}
std::uintptr_t entry_at(std::uintptr_t state, std::uintptr_t index, unsigned mmu) {
  const auto table = peek<std::uintptr_t>(state + kFastStride * mmu + kFastTable);
  return table == 0 ? 0 : table + (index << kEntryBits);
}
}  // namespace tlb

std::atomic<bool> g_dirty_entries_on{true};
std::atomic<bool> g_dirty_entries_made{false};

void enter_dirty(void* cpu, std::uint32_t vaddr, std::uint64_t paddr, int mmu_idx) {
  using namespace tlb;
  const auto off = [] { g_dirty_entries_on.store(false, std::memory_order_relaxed); };
  const auto c = reinterpret_cast<std::uintptr_t>(cpu);
  const auto state = peek<std::uintptr_t>(c + kCpuState);
  const auto uc = peek<std::uintptr_t>(c + kCpuEngine);
  if (state == 0 || uc == 0 || peek<std::uintptr_t>(state + kStateEngine) != uc) return off();
  Geometry g;
  if (!page_geometry(uc, g) || mmu_idx < 0 || mmu_idx > 15) return off();
  const auto [bits, mask] = g;
  const auto mmu = static_cast<unsigned>(mmu_idx);
  const std::uintptr_t entry = entry_at(state, index_of(state, vaddr, bits, mmu), mmu);
  if (entry == 0) return off();
  const std::uintptr_t slot = entry + kAddrWrite;
  const auto addr_write = peek<std::uint32_t>(slot);
  if ((addr_write & mask) != (vaddr & mask)) return off();
  if ((addr_write & ~mask) != kNotDirty) return;  // a device, read-only or otherwise flagged page
  const std::uint64_t begin = paddr & mask;
  if (!writable_page(reinterpret_cast<uc_engine*>(uc), begin, begin + (std::uint64_t{1} << bits))) return;
  const std::uint32_t dirty = addr_write & ~kNotDirty;
  std::memcpy(reinterpret_cast<void*>(slot), &dirty, sizeof dirty);
  g_dirty_entries_made.store(true, std::memory_order_relaxed);
}

// What the engine's load helper reads besides the translation-buffer entry (6 above), from its
// machine code: the engine's hook lists by hook type (a head, a tail and a count; an item's
// hook second, a hook's deletion mark, range, callback and user data at 0x14, 0x18, 0x28 and
// 0x30), and, below the CPU's state, the I/O entries per MMU index (the section's word, then
// the attributes), the CPU's I/O return address and its may-do-I/O word.
namespace load {
constexpr std::ptrdiff_t kEngineHooks = 0x2f8, kHookList = 24;
constexpr std::ptrdiff_t kItemHook = 8, kHookDeleted = 0x14, kHookBegin = 0x18, kHookEnd = 0x20;
constexpr std::ptrdiff_t kHookCallback = 0x28, kHookData = 0x30;
constexpr int kBlockHooks = 3, kReadHooks = 10, kWriteHooks = 11, kReadAfterHooks = 13;
constexpr std::ptrdiff_t kIoEntries = -0x1368, kIoStride = 0x1b0, kIoEntry = 16, kIoAttrs = 8;
constexpr std::ptrdiff_t kIoReturn = -0x1578, kCanDoIo = -0x1554;
constexpr std::uint32_t kTlbMmio = 0x80;
// The helper's operation-and-index word: the MMU index in the low four bits, the memory
// operation above, whose alignment field must ask for nothing here.
constexpr unsigned kOpShift = 4;
constexpr std::uint32_t kMmuIndex = 0xf, kAlignField = 0x70;
constexpr std::size_t kEntries = 4;

std::uintptr_t hook_list(std::uintptr_t uc, int type) { return peek<std::uintptr_t>(uc + kEngineHooks + kHookList * type); }
// The hooks the engine's helper would call around a device access: for a load its read and
// read-after hooks, for a store its write hooks.
bool no_hooks(std::uintptr_t uc, bool write) {
  return write ? hook_list(uc, kWriteHooks) == 0 : (hook_list(uc, kReadHooks) | hook_list(uc, kReadAfterHooks)) == 0;
}

std::mutex g_engines_mutex;
std::vector<uc_struct*> g_engines;  // whose hook lists checked out

bool allowed(uc_struct* uc) {
  const std::lock_guard lock(g_engines_mutex);
  return std::find(g_engines.begin(), g_engines.end(), uc) != g_engines.end();
}
void forget(uc_struct* uc) {
  const std::lock_guard lock(g_engines_mutex);
  std::erase(g_engines, uc);
}

// A device page whose loads go straight to its block: the CPU state, the page and the MMU
// index, the engine's page geometry, and the I/O entry the engine dispatched through.
struct Page {
  std::uintptr_t state = 0;
  std::uint64_t generation = 0;  // of the mapping table: 0 never current
  std::uint32_t page = 0, mask = 0;
  int bits = 0;
  unsigned mmu = 0;
  std::uint64_t io = 0;
  std::uint32_t attrs = 0;
  uc_struct* uc = nullptr;
  const mmio::Block* block = nullptr;
};
constinit thread_local std::array<Page, kEntries> t_pages{};

// An access handed to the engine's helper that could have gone direct, for the dispatch to
// learn its page from (state 0: none).
struct Pending {
  std::uintptr_t state = 0;
  std::uint32_t address = 0, oi = 0;
  std::uintptr_t ret = 0;
  bool write = false;
};
constinit thread_local Pending t_pending{};

Page& slot(std::uint32_t address) { return t_pages[(address >> kGranuleBits) % kEntries]; }

// The translation-buffer entry's word for a load or a store, and the I/O entry, found as the
// helpers find them.
struct Entries {
  std::uint32_t word;
  std::uintptr_t io;
};
Entries entries(std::uintptr_t state, std::uint32_t address, int bits, unsigned mmu, bool write) {
  const std::uintptr_t index = tlb::index_of(state, address, bits, mmu);
  const std::uintptr_t entry = tlb::entry_at(state, index, mmu);
  if (entry == 0) return {0, 0};  // a word of 0 flags no device page
  return {peek<std::uint32_t>(entry + (write ? tlb::kAddrWrite : 0)),
          peek<std::uintptr_t>(state + kIoEntries + kIoStride * mmu) + kIoEntry * index};
}

// The offset in its block the engine's I/O path gives an address, from the I/O entry's word.
std::uint64_t io_offset(std::uint64_t io, std::uint32_t mask, std::uint32_t address) {
  return (io & static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(mask)))) + address;
}

// The page of a word access at `address`, if the direct path may take it: the page was learnt,
// and its entries and the engine's hooks are as they were then.
const Page* direct_page(std::uintptr_t state, std::uint32_t address, std::uint32_t oi, bool write) {
  if ((address & 3) != 0 || ((oi >> kOpShift) & kAlignField) != 0) return nullptr;
  const Page& p = slot(address);
  if (p.state != state || (address & p.mask) != p.page || (oi & kMmuIndex) != p.mmu ||
      p.generation != g_map_generation.load(std::memory_order_relaxed))
    return nullptr;
  const Entries e = entries(state, address, p.bits, p.mmu, write);
  if (e.word != (p.page | kTlbMmio) || peek<std::uint64_t>(e.io) != p.io ||
      peek<std::uint32_t>(e.io + kIoAttrs) != p.attrs || !no_hooks(reinterpret_cast<std::uintptr_t>(p.uc), write) ||
      peek<std::uint32_t>(state + kCanDoIo) != 1)
    return nullptr;
  return &p;
}

// The engine's helper is dispatching the pending access to `region` at `offset`: keep the
// page if everything the direct path reads says what the engine did.
void learn(uc_struct* uc, MemoryRegion* region, std::uint64_t offset, bool write) {
  const Pending p = t_pending;
  t_pending.state = 0;
  const auto u = reinterpret_cast<std::uintptr_t>(uc);
  const mmio::Block* b = direct_block(region);
  if (p.write != write || b == nullptr || peek<std::uintptr_t>(p.state + tlb::kStateEngine) != u || !no_hooks(u, write) ||
      peek<std::uintptr_t>(p.state + kIoReturn) != p.ret || peek<std::uint32_t>(p.state + kCanDoIo) != 1 ||
      !allowed(uc))
    return;
  tlb::Geometry g;
  if (!tlb::page_geometry(u, g)) return;
  const auto [bits, mask] = g;
  const unsigned mmu = p.oi & kMmuIndex;
  const Entries e = entries(p.state, p.address, bits, mmu, write);
  const std::uint32_t page = p.address & mask;
  if (e.word != (page | kTlbMmio)) return;
  const auto io = peek<std::uint64_t>(e.io);
  if (io_offset(io, mask, p.address) != offset) return;
  slot(p.address) = {p.state, g_map_generation.load(std::memory_order_relaxed), page, mask, bits, mmu, io,
                     peek<std::uint32_t>(e.io + kIoAttrs), uc, b};
}
}  // namespace load

namespace regs {
constexpr std::ptrdiff_t kEngineCpu = 0x180;   // uc_struct: its CPU
constexpr std::ptrdiff_t kCpuState = 0x96f0;   // the CPU's architectural state, r0-r15 first
// The state's flag words: C as 0 or 1, Z as a word that is zero when the flag is set, N and V
// in bit 31, Q, GE, the IT bits (condexec), T and the active exception number; and its
// feature bits.
constexpr std::ptrdiff_t kCf = 0x208, kVf = 0x20c, kNf = 0x210, kZf = 0x214, kQf = 0x218, kGe = 0x21c;
constexpr std::ptrdiff_t kThumb = 0x220, kCondexec = 0x224, kException = 0xb70;
constexpr std::ptrdiff_t kFeatures = 0xfa0;
constexpr unsigned kFeatureDsp = 34;
// The M profile's banked words just before and after the exception number: the stack pointer
// not in use, BASEPRI, CONTROL (FPCA kept in the other bank's word), PRIMASK and FAULTMASK.
// A core without the security extension uses the first bank.
constexpr std::ptrdiff_t kOtherSp = 0xb18, kBasepri = 0xb2c, kControl = 0xb34, kControlFpca = 0xb38;
constexpr std::ptrdiff_t kPrimask = 0xb74, kFaultmask = 0xb7c;
constexpr std::uint32_t kFpca = 1u << 2;
}  // namespace regs

namespace {
// The engine's registers that EngineCore::special() reads, in its order, through the engine.
constexpr std::array<int, 6> kSpecialIds = {UC_ARM_REG_CONTROL, UC_ARM_REG_MSP,     UC_ARM_REG_PSP,
                                            UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK};
using SpecialWords = std::array<std::uint32_t, kSpecialIds.size()>;

SpecialWords read_special(uc_struct* uc) {
  SpecialWords v{};
  std::array<int, kSpecialIds.size()> ids = kSpecialIds;
  std::array<void*, kSpecialIds.size()> ptrs{};
  for (std::size_t i = 0; i < v.size(); ++i) ptrs[i] = &v[i];
  uc_reg_read_batch(uc, ids.data(), ptrs.data(), static_cast<int>(ids.size()));
  return v;
}

// CONTROL first: it selects the stack pointer the writes of MSP and PSP land in.
void write_special(uc_struct* uc, const SpecialWords& v) {
  for (std::size_t i = 0; i < v.size(); ++i) uc_reg_write(uc, kSpecialIds[i], &v[i]);
}

// Whether special() reads what the engine reads, for a few values of each register written
// through the engine from privileged thread mode; the registers are left as they were.
bool special_checks_out(uc_struct* uc, const EngineCore& core) {
  const SpecialWords saved = read_special(uc);
  if (core.xpsr() & 0x1FFu || saved[0] & 1u) return false;  // handler or unprivileged mode
  // CONTROL: SPSEL and FPCA, privileged; MSP, PSP, PRIMASK, BASEPRI, FAULTMASK.
  const SpecialWords probes[] = {{0x2, 0x20001230, 0x20004560, 1, 0xA0, 0},
                                 {0x4, 0x20007ff0, 0x20000008, 0, 0x40, 1},
                                 {0x6, 0x2000fffc, 0x20002004, 1, 0xF0, 1},
                                 {0x0, 0x20000100, 0x20000200, 0, 0x00, 0}};
  bool same = true;
  for (const SpecialWords& p : probes) {
    write_special(uc, p);
    const SpecialWords engine = read_special(uc);
    EngineCore::Special s{};
    const bool psp = engine[0] & 0x2u;
    same = same && core.special(s) && engine == p &&
           s == EngineCore::Special{engine[0], engine[psp ? 1 : 2], engine[3], engine[4], engine[5]};
  }
  write_special(uc, saved);
  return same && read_special(uc) == saved;
}
}  // namespace

}  // namespace

EngineCore engine_core(uc_struct* uc) {
  EngineCore core;
  if (uc == nullptr || !engine().known) return core;
  const auto u = reinterpret_cast<std::uintptr_t>(uc);
  const auto cpu = peek<std::uintptr_t>(u + regs::kEngineCpu);
  if (cpu == 0) return core;
  const std::uintptr_t state = cpu + regs::kCpuState;
  if (peek<std::uintptr_t>(cpu + tlb::kCpuState) != state || peek<std::uintptr_t>(state + tlb::kStateEngine) != u ||
      peek<std::uintptr_t>(cpu + tlb::kCpuEngine) != u)
    return core;
  core.state_ = state;
  // Without the DSP extension the GE bits read as zero.
  const bool dsp = (peek<std::uint64_t>(state + regs::kFeatures) >> regs::kFeatureDsp) & 1;
  core.xpsr_mask_ = (dsp ? 0xF80F01FFu : 0xF80001FFu) | 0x0700FC00u;

  // Every register written through the engine must read back here, then as it was.
  constexpr std::size_t kCount = EngineCore::kIds.size();
  std::array<int, kCount> ids = EngineCore::kIds;  // the engine's calls take them as non-const
  std::array<std::uint32_t, kCount> saved{}, probe{};
  std::array<void*, kCount> saved_ptrs{}, probe_ptrs{};
  for (std::size_t i = 0; i < kCount; ++i) {
    saved_ptrs[i] = &saved[i];
    probe_ptrs[i] = &probe[i];
    probe[i] = 0xA5000000u + 0x10101u * static_cast<std::uint32_t>(i + 1);
  }
  if (uc_reg_read_batch(uc, ids.data(), saved_ptrs.data(), kCount) != UC_ERR_OK) return core;
  // Flags, Q, GE and IT state in turn; the exception number and T as they were.
  const std::uint32_t keep = saved[15] & 0x010001FFu;
  const std::uint32_t xpsrs[] = {0x00000000u, 0xF8000000u, 0x50000000u, 0xA80F0000u, 0x00050000u,
                                 0x0600FC00u, 0x02004400u, 0x0400A800u};
  bool same = true;
  for (const std::uint32_t x : xpsrs) {
    probe[15] = x | keep;
    if (uc_reg_write_batch(uc, ids.data(), probe_ptrs.data(), kCount) != UC_ERR_OK) {
      same = false;
      break;
    }
    std::uint32_t engine_xpsr = 0;
    uc_reg_read(uc, UC_ARM_REG_XPSR, &engine_xpsr);
    same = same && core.xpsr() == engine_xpsr;
    for (std::size_t i = 0; i < 15; ++i) same = same && peek<std::uint32_t>(state + 4 * i) == probe[i];
  }
  uc_reg_write_batch(uc, ids.data(), saved_ptrs.data(), kCount);
  if (!same) return EngineCore{};
  core.regs_ = reinterpret_cast<const std::uint32_t*>(state);
  core.special_ = true;
  core.special_ = special_checks_out(uc, core);
  return core;
}

bool EngineCore::special(Special& s) const noexcept {
  if (!special_) return false;
  using namespace regs;
  const auto word = [this](std::ptrdiff_t offset) { return peek<std::uint32_t>(state_ + offset); };
  s = {word(kControl) | (word(kControlFpca) & kFpca), word(kOtherSp), word(kPrimask), word(kBasepri),
       word(kFaultmask)};
  return true;
}

std::uint32_t EngineCore::xpsr() const noexcept {
  using namespace regs;
  const auto word = [this](std::ptrdiff_t offset) { return peek<std::uint32_t>(state_ + offset); };
  const std::uint32_t it = word(kCondexec);
  const std::uint32_t v = (word(kNf) & 0x80000000u) | (word(kZf) == 0 ? 1u << 30 : 0u) | (word(kCf) << 29) |
                          ((word(kVf) >> 3) & 0x10000000u) | (word(kQf) << 27) | (word(kThumb) << 24) |
                          ((it << 25) & 0x06000000u) | ((it << 8) & 0xFC00u) | (word(kGe) << 16) |
                          word(kException);
  return v & xpsr_mask_;
}

bool allow_direct_loads(uc_struct* uc, void* block_callback, void* block_data) {
  using namespace load;
  if (uc == nullptr || !engine().direct_loads) return false;
  const auto u = reinterpret_cast<std::uintptr_t>(uc);
  // The core's block hook heads its list; no read or read-after hook is installed yet.
  const auto item = hook_list(u, kBlockHooks);
  if (item == 0) return false;
  const auto hook = peek<std::uintptr_t>(item + kItemHook);
  if (hook == 0 || peek<void*>(hook + kHookCallback) != block_callback || peek<void*>(hook + kHookData) != block_data ||
      peek<std::uint8_t>(hook + kHookDeleted) != 0 || peek<std::uint64_t>(hook + kHookBegin) != 1 ||
      peek<std::uint64_t>(hook + kHookEnd) != 0 || !no_hooks(u, false) || !no_hooks(u, true))
    return false;
  const std::lock_guard lock(g_engines_mutex);
  g_engines.push_back(uc);
  return true;
}

EngineShims engine_shims() {
  const Engine& e = engine();
  return {e.store_path_shortened, e.memory_map_cached, e.stores_in_code, e.direct_mmio, e.direct_loads};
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
  if (!vsim::in_flash(pc)) {
    vsim::g_writable_code.store(true, std::memory_order_relaxed);
    // Entries entered without the mark would let stores over this code keep it.
    if (vsim::g_dirty_entries_made.load(std::memory_order_relaxed)) engine().flush(cpu);
  }
  const auto translate = engine().translate;
  return translate ? translate(cpu, pc, cs_base, flags, cflags) : nullptr;
}

void tlb_set_page_with_attrs_arm(void* cpu, std::uint32_t vaddr, std::uint64_t paddr, std::uint32_t attrs,
                                 int prot, int mmu_idx, std::uint32_t size) {
  const vsim::Engine& e = engine();
  if (e.set_page) e.set_page(cpu, vaddr, paddr, attrs, prot, mmu_idx, size);
  if (e.stores_in_code && (prot & vsim::tlb::kPageWrite) != 0 &&
      !vsim::g_writable_code.load(std::memory_order_relaxed) &&
      vsim::g_dirty_entries_on.load(std::memory_order_relaxed))
    vsim::enter_dirty(cpu, vaddr, paddr, mmu_idx);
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

std::uint32_t memory_region_dispatch_read_arm(uc_struct* uc, MemoryRegion* region, std::uint64_t address,
                                              std::uint64_t* value, unsigned op, std::uint32_t attrs) {
  if (vsim::load::t_pending.state != 0) [[unlikely]]
    vsim::load::learn(uc, region, address, false);
  unsigned size = 0;
  if (const vsim::mmio::Block* b = vsim::direct_block(region); b && vsim::direct_access(address, op, size)) {
    // As the engine's wrapper calls it: the offset as 32 bits.
    *value = b->read(uc, static_cast<std::uint32_t>(address), size, b->read_data) & vsim::size_mask(size);
    return 0;
  }
  const auto dispatch = engine().dispatch_read;
  return dispatch ? dispatch(uc, region, address, value, op, attrs) : 1;
}

std::uint32_t memory_region_dispatch_write_arm(uc_struct* uc, MemoryRegion* region, std::uint64_t address,
                                               std::uint64_t value, unsigned op, std::uint32_t attrs) {
  if (vsim::load::t_pending.state != 0) [[unlikely]]
    vsim::load::learn(uc, region, address, true);
  unsigned size = 0;
  if (const vsim::mmio::Block* b = vsim::direct_block(region); b && vsim::direct_access(address, op, size)) {
    b->write(uc, static_cast<std::uint32_t>(address), size, value & vsim::size_mask(size), b->write_data);
    return 0;
  }
  const auto dispatch = engine().dispatch_write;
  return dispatch ? dispatch(uc, region, address, value, op, attrs) : 1;
}

std::uint64_t helper_le_ldul_mmu_arm(void* env, std::uint32_t address, std::uint32_t oi, std::uintptr_t ret) {
  using namespace vsim::load;
  const auto state = reinterpret_cast<std::uintptr_t>(env);
  if (const Page* p = direct_page(state, address, oi, false)) [[likely]] {
    std::memcpy(reinterpret_cast<void*>(state + kIoReturn), &ret, sizeof ret);
    const auto offset = static_cast<std::uint32_t>(io_offset(p->io, p->mask, address));
    return p->block->read(p->uc, offset, 4, p->block->read_data) & 0xFFFFFFFFu;
  }
  if ((address & 3) == 0) t_pending = {state, address, oi, ret, false};
  const auto load_word = engine().load_word;
  const std::uint64_t v = load_word ? load_word(env, address, oi, ret) : 0;
  t_pending.state = 0;
  return v;
}

void helper_le_stl_mmu_arm(void* env, std::uint32_t address, std::uint32_t value, std::uint32_t oi,
                           std::uintptr_t ret) {
  using namespace vsim::load;
  const auto state = reinterpret_cast<std::uintptr_t>(env);
  if (const Page* p = direct_page(state, address, oi, true)) [[likely]] {
    std::memcpy(reinterpret_cast<void*>(state + kIoReturn), &ret, sizeof ret);
    const auto offset = static_cast<std::uint32_t>(io_offset(p->io, p->mask, address));
    p->block->write(p->uc, offset, 4, value, p->block->write_data);
    return;
  }
  if ((address & 3) == 0) t_pending = {state, address, oi, ret, true};
  if (const auto store_word = engine().store_word) store_word(env, address, value, oi, ret);
  t_pending.state = 0;
}

uc_err uc_open(uc_arch arch, uc_mode mode, uc_engine** uc) {
  vsim::new_map_generation();
  const auto open = engine().open;
  return open ? open(arch, mode, uc) : UC_ERR_HANDLE;
}

uc_err uc_close(uc_engine* uc) {
  // After this the engine's address may be handed to the next one opened.
  const auto close = engine().close;
  vsim::forget_mmio(uc);
  vsim::load::forget(uc);
  const uc_err r = close ? close(uc) : UC_ERR_HANDLE;
  vsim::forget_ranges(uc);
  vsim::new_map_generation();
  return r;
}

uc_err uc_mem_map(uc_engine* uc, std::uint64_t address, std::size_t size, std::uint32_t perms) {
  return vsim::map_change<&vsim::Engine::map>(uc, address, size, (perms & UC_PROT_WRITE) != 0, uc, address,
                                              size, perms);
}

uc_err uc_mem_map_ptr(uc_engine* uc, std::uint64_t address, std::size_t size, std::uint32_t perms,
                      void* ptr) {
  return vsim::map_change<&vsim::Engine::map_ptr>(uc, address, size, (perms & UC_PROT_WRITE) != 0, uc,
                                                  address, size, perms, ptr);
}

uc_err uc_mmio_map(uc_engine* uc, std::uint64_t address, std::size_t size, uc_cb_mmio_read_t read_cb,
                   void* user_data_read, uc_cb_mmio_write_t write_cb, void* user_data_write) {
  const uc_err r = vsim::map_change<&vsim::Engine::mmio_map>(uc, address, size, false, uc, address, size,
                                                              read_cb, user_data_read, write_cb, user_data_write);
  if (r == UC_ERR_OK) vsim::note_mmio(uc, address, read_cb, user_data_read, write_cb, user_data_write);
  return r;
}

// The engine's blocks that remain are still mapped, but are dispatched by the engine again.
uc_err uc_mem_unmap(uc_engine* uc, std::uint64_t address, std::size_t size) {
  vsim::forget_mmio(uc);
  return vsim::map_change<&vsim::Engine::unmap>(uc, address, size, false, uc, address, size);
}

// Splits blocks: the block that holds an address can change (and an MMIO block's region with
// it, so the engine dispatches them again).
uc_err uc_mem_protect(uc_engine* uc, std::uint64_t address, std::size_t size, std::uint32_t perms) {
  vsim::forget_mmio(uc);
  return vsim::map_change<&vsim::Engine::protect>(uc, address, size, (perms & UC_PROT_WRITE) != 0, uc, address,
                                                  size, perms);
}

}  // extern "C"
