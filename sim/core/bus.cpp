/*
 * Builds the chip's address space inside the Unicorn engine and carries each access that is not
 * plain memory. A core access to a device enters at mmio_read or mmio_write, gets its time from
 * stamp_access, passes the clock gate in reaches, and then touches the device, the watch ranges
 * and the access hook in that order. Accesses to unmapped addresses and writes to flash end in
 * on_hole, which leaves an error for take_error. Outside accesses use the region table instead and
 * go to the host buffers or the device directly. begin_block must run before a block's accesses,
 * since their stamps count from its state.
 */
#include "bus.hpp"
#include "core/text.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vsim {

// The context the engine passes to the MMIO callbacks, so an access finds its device without
// searching the regions. Each slot is allocated on its own because the engine keeps its address
// while slots_ grows. The all-ones gate_generation matches no real count, so the first access asks
// the gate.
struct Bus::DeviceSlot {
  Bus* bus;
  const Region* region;  // stable: regions_ is reserved up front
  std::uint64_t read_bit;
  unsigned wait_cycles;  // bus wait states of an access
  const MmioDevice* gate_from;  // see map_device
  ClockGate gate{};             // its answer, while gate_from's generation is gate_generation
  std::uint64_t gate_generation = ~std::uint64_t{0};
};

namespace {
constexpr std::size_t kMaxRegions = 64;
constexpr std::uint32_t kApbEnd = 0x40020000;  // APB1 and APB2 below, AHB1 from here

// Limits which holes are logged: an access to 0x10000000, for instance, still raises a bus error
// but records no violation.
bool in_violation_range(std::uint32_t a) {
  return (a >= memmap::kPeriphBase && a <= memmap::kPeriphEnd) ||
         (a >= memmap::kPpbBase && a <= memmap::kPpbEnd);
}

void check(uc_err e, const char* what) {
  if (e != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(e));
}
}  // namespace

Bus::Bus(uc_struct* uc, Scheduler& scheduler, ViolationLog& violations, CoreClock& clock)
    : uc_(uc), scheduler_(scheduler), violations_(violations), clock_(clock),
      flash_(new std::uint8_t[memmap::kFlashSize]), sram_(new std::uint8_t[memmap::kSramSize]) {
  regions_.reserve(kMaxRegions);
  std::memset(flash_.get(), 0xFF, memmap::kFlashSize);
  std::memset(sram_.get(), 0, memmap::kSramSize);
  // Flash is mapped read/execute only, so a store to it stops the engine with a protection
  // error that becomes a BusFault; the alias at 0 shares the same bytes.
  check(uc_mem_map_ptr(uc_, memmap::kFlashBase, memmap::kFlashSize, UC_PROT_READ | UC_PROT_EXEC,
                       flash_.get()),
        "mapping flash");
  check(uc_mem_map_ptr(uc_, memmap::kAliasBase, memmap::kFlashSize, UC_PROT_READ | UC_PROT_EXEC,
                       flash_.get()),
        "mapping the boot alias");
  check(uc_mem_map_ptr(uc_, memmap::kSramBase, memmap::kSramSize, UC_PROT_ALL, sram_.get()),
        "mapping SRAM");
  // The same three areas again as table rows: the engine serves the core from its own mappings,
  // while find and the overlap check know only regions_.
  add_region({memmap::kAliasBase, memmap::kFlashSize, RegionKind::FlashAlias, nullptr, {}, "flash alias"});
  add_region({memmap::kFlashBase, memmap::kFlashSize, RegionKind::Flash, nullptr, {}, "flash"});
  add_region({memmap::kSramBase, memmap::kSramSize, RegionKind::Sram, nullptr, {}, "SRAM"});
  uc_hook h;
  // A begin above the end (1, 0) makes the hook cover the whole address space.
  check(uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_WRITE_PROT,
                    reinterpret_cast<void*>(&Bus::on_hole), this, 1, 0),
        "installing the bus error hook");
  hook_holes_ = h;
}

Bus::~Bus() = default;

void Bus::add_region(Region r) {
  // Regions are half-open, so neighbours may touch: one ending at 0x40000400 and one starting
  // there pass, because 0x40000400 < 0x40000400 is false.
  for (const Region& o : regions_)
    if (r.base < o.base + o.size && o.base < r.base + r.size)
      throw std::invalid_argument("memory map: " + r.name + " at " + hex(r.base) + " overlaps " +
                                  o.name);
  // Growing beyond the reserved capacity would move the regions and leave the slots' region
  // pointers dangling.
  if (regions_.size() == kMaxRegions) throw std::length_error("memory map: too many regions");
  regions_.push_back(std::move(r));
}

void Bus::load_flash(std::span<const std::uint8_t> bytes, std::uint32_t offset) {
  // The offset is tested first so that the subtraction cannot wrap. At offset 0x7FF00, 0x100 bytes
  // still fit.
  if (offset > memmap::kFlashSize || bytes.size() > memmap::kFlashSize - offset)
    throw std::out_of_range("flash image does not fit in 512 KiB of flash");
  std::memcpy(flash_.get() + offset, bytes.data(), bytes.size());
  // The engine may hold translations of the old contents.
  uc_ctl_remove_cache(uc_, memmap::kFlashBase + offset, memmap::kFlashBase + offset + bytes.size());
  // Translations are kept by address, so code that ran through the alias has its own to drop.
  uc_ctl_remove_cache(uc_, memmap::kAliasBase + offset, memmap::kAliasBase + offset + bytes.size());
}

void Bus::erase_flash() {
  std::memset(flash_.get(), 0xFF, memmap::kFlashSize);
  invalidate_translations();
}

void Bus::invalidate_translations() {
  ++invalidations_;
  uc_ctl_remove_cache(uc_, memmap::kFlashBase, memmap::kFlashBase + memmap::kFlashSize);
  uc_ctl_remove_cache(uc_, memmap::kAliasBase, memmap::kAliasBase + memmap::kFlashSize);
  uc_ctl_remove_cache(uc_, memmap::kSramBase, memmap::kSramBase + memmap::kSramSize);
}

// Only the addresses given are dropped; a change to flash needs a second call for the alias range
// if code may have run there.
void Bus::invalidate_translations(std::uint32_t begin, std::uint32_t end) {
  ++invalidations_;
  uc_ctl_remove_cache(uc_, begin, end);
}

void Bus::map_device(std::uint32_t base, std::uint32_t size, MmioDevice& device,
                     std::function<ClockGate()> clocked, const MmioDevice* gate_from) {
  if (base % memmap::kMmioGranule != 0 || size == 0)
    throw std::invalid_argument("memory map: device " + std::string(device.name()) +
                                " must start on a 1 KiB boundary");
  // Rounds up to whole granules: a size of 0x404 maps 0x800 bytes. Accesses in the padding also
  // reach the device, with offsets beyond its stated size.
  const std::uint32_t mapped = (size + memmap::kMmioGranule - 1) / memmap::kMmioGranule *
                               memmap::kMmioGranule;
  add_region({base, mapped, RegionKind::Device, &device, std::move(clocked),
              std::string(device.name())});
  // Must be taken before the slot is added, so that the bit number equals the device's index in
  // devices_.
  const std::uint64_t read_bit = std::uint64_t{1} << std::min<std::size_t>(slots_.size(), 63);
  const bool apb = base >= memmap::kPeriphBase && base < kApbEnd;
  // regions_.back() is the row just added, so add_region has to come first.
  auto slot = std::make_unique<DeviceSlot>(
      DeviceSlot{this, &regions_.back(), read_bit, apb ? kApbWaitCycles : 0u, gate_from});
  check(uc_mmio_map(uc_, base, mapped, reinterpret_cast<uc_cb_mmio_read_t>(&Bus::mmio_read),
                    slot.get(), reinterpret_cast<uc_cb_mmio_write_t>(&Bus::mmio_write),
                    slot.get()),
        "mapping a device");
  slots_.push_back(std::move(slot));
  devices_.push_back(&device);
  // With one counter shared by the devices, a device's generation can be compared with an earlier
  // change_count().
  device.count_changes_on(changes_);
  if (device.follows_pins()) pin_devices_ |= read_bit;
}

const Bus::Region* Bus::find(std::uint32_t address) const {
  // One unsigned comparison tests both ends: an address below the base wraps to a huge value. For
  // SRAM, 0x1FFFFFFF - 0x20000000 gives 0xFFFFFFFF, which is not below 0x18000.
  for (const Region& r : regions_)
    if (address - r.base < r.size) return &r;
  return nullptr;
}

// Inline: on the path of every device access, with mmio_read and mmio_write.
inline Time Bus::stamp_access(unsigned wait_cycles, bool& events_ran) {
  if (emulating_) {
    // The engine reports the block's start as PC inside callbacks, so which instruction makes
    // the access is unknown; the k-th access that can reach a device is the best estimate.
    const thumb::BlockCost& c = *block_cost_;
    // Past the table each further access is taken one cycle after the last one, the least an
    // access costs, so later accesses never share the instant of earlier ones.
    const unsigned k = std::min(block_accesses_, c.accesses ? c.accesses - 1u : 0u);
    // With two table entries, the third access has k = 1 and beyond = 1, so it lands one cycle
    // after the second entry's offset.
    const unsigned beyond = block_accesses_ - k;
    ++block_accesses_;
    // The stall is added before this access's own wait cycles are counted, so only earlier
    // accesses delay it. For a block at cycle 100 with offsets 1 and 4, two APB accesses are
    // stamped 101 and 100 + 4 + 2 = 106.
    clock_.set_cycle(block_cycle_ + (c.accesses ? c.access_offsets[k] + beyond : 0u) + block_stall_);
    block_stall_ += wait_cycles;
    // stall_ lives on across blocks until take_stall, whereas begin_block clears block_stall_.
    stall_ += wait_cycles;
    violations_.set_pc(block_pc_);
  }
  // The events change no clock the core runs on at this cycle (a new HCLK starts its segment
  // here), so the time stays the access's for the gate check and any violation it records.
  const Time t = clock_.now();
  events_ran = scheduler_.advance_to(t);
  return t;
}

// Inline with the callbacks; the gate is asked again only when its block changed, and the
// violation is built out of line.
inline bool Bus::reaches(DeviceSlot& slot, std::uint32_t offset, bool write, Time t) {
  if (!slot.region->clocked) return true;
  // Without a gate_from nothing tells when the answer goes stale, so the gate is asked at each
  // access.
  if (slot.gate_from == nullptr || slot.gate_from->generation() != slot.gate_generation) refresh_gate(slot);
  // An access exactly at ready_at gets through.
  if (slot.gate.on && t >= slot.gate.ready_at) return true;
  record_lost(slot, offset, write, t);
  return false;
}

void Bus::refresh_gate(DeviceSlot& slot) {
  slot.gate = slot.region->clocked();
  if (slot.gate_from != nullptr) slot.gate_generation = slot.gate_from->generation();
}

void Bus::record_lost(const DeviceSlot& slot, std::uint32_t offset, bool write, Time t) {
  const Region& r = *slot.region;
  // reaches has already refused the access, so a gate that is on here can only mean that t was
  // before ready_at.
  const char* why = slot.gate.on ? "register access within the clock-enable delay"
                                 : "register access with its clock off";
  violations_.record(t, "bus", std::string(why) + (write ? ": write of " : ": read of ") + r.name + " at " +
                                   hex(r.base + offset));
}

inline std::uint32_t Bus::device_read(DeviceSlot& slot, std::uint32_t offset, unsigned size, Time t) {
  if (!reaches(slot, offset, false, t)) return 0;
  MmioDevice& d = *slot.region->device;
  // Reached only through an open gate: a lost read returns 0 above and does not count as time
  // dependent.
  if (d.read_depends_on_time(offset)) ++time_dependent_reads_;
  return d.read(offset, size);
}

inline void Bus::device_write(DeviceSlot& slot, std::uint32_t offset, std::uint32_t value, unsigned size,
                              Time t) {
  if (reaches(slot, offset, true, t)) slot.region->device->write(offset, value, size);
}

std::uint64_t Bus::mmio_read(uc_struct*, std::uint64_t offset, unsigned size, void* p) {
  auto& slot = *static_cast<DeviceSlot*>(p);
  Bus& bus = *slot.bus;
  bool events = false;
  const Time t = bus.stamp_access(slot.wait_cycles, events);
  // The access counts and the read bit cover lost accesses too, since they are updated before the
  // gate is checked.
  ++bus.device_accesses_;
  bus.devices_read_ |= slot.read_bit;
  const std::uint32_t v = bus.device_read(slot, static_cast<std::uint32_t>(offset), size, t);
  // The engine passes offsets within the block, while watch ranges are absolute, hence the base.
  // Checked after the read, so the callback finds the device with the read's effects applied.
  if (!bus.watched_.empty()) bus.check_watch(slot.region->base + static_cast<std::uint32_t>(offset), size, false);
  // Comes last so that the CPU judges its slice and stop condition with the access complete.
  if (bus.on_access_) bus.on_access_(bus.on_access_context_, events);
  return v;
}

void Bus::mmio_write(uc_struct*, std::uint64_t offset, unsigned size, std::uint64_t value, void* p) {
  auto& slot = *static_cast<DeviceSlot*>(p);
  Bus& bus = *slot.bus;
  bool events = false;
  const Time t = bus.stamp_access(slot.wait_cycles, events);
  ++bus.device_accesses_;
  ++bus.device_writes_;
  bus.device_write(slot, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(value),
                   size, t);
  if (!bus.watched_.empty()) bus.check_watch(slot.region->base + static_cast<std::uint32_t>(offset), size, true);
  if (bus.on_access_) bus.on_access_(bus.on_access_context_, events);
}

void Bus::check_watch(std::uint32_t address, unsigned size, bool write) {
  // Both ranges are inclusive. For a watch on 0x40020014 to 0x40020017, two bytes at 0x40020016
  // hit, but four bytes at 0x40020010 end at 0x40020013 and miss. The return limits an access to
  // one callback, even if it overlaps several ranges.
  for (const auto& [first, last] : watched_)
    if (address <= last && first <= address + size - 1) {
      if (on_watch_) on_watch_(on_watch_context_, address, size, write);
      return;
    }
}

bool Bus::on_hole(uc_struct*, int type, std::uint64_t address, int size, std::int64_t, void* p) {
  Bus& bus = *static_cast<Bus*>(p);
  const auto a = static_cast<std::uint32_t>(address);
  BusError e{BusError::Kind::Read, a, static_cast<unsigned>(size), false};
  std::string what;
  switch (type) {
    case UC_MEM_FETCH_UNMAPPED:
      e.kind = BusError::Kind::Fetch;
      what = "instruction fetch from unmapped address " + hex(a);
      break;
    case UC_MEM_WRITE_UNMAPPED:
      e.kind = BusError::Kind::Write;
      what = "write to unmapped address " + hex(a);
      break;
    case UC_MEM_WRITE_PROT:
      e.kind = BusError::Kind::Write;
      e.flash_write = true;
      what = "write to flash at " + hex(a) + " (flash is read-only on the bus)";
      break;
    // The hook is installed for unmapped accesses and protected writes only, so what remains here
    // is an unmapped read.
    default:
      what = "read of unmapped address " + hex(a);
      break;
  }
  // Only the block is known here, so the error is placed at the block's PC and start cycle,
  // without an access offset.
  if (bus.emulating_) {
    bus.violations_.set_pc(bus.block_pc_);
    bus.clock_.set_cycle(bus.block_cycle_);
  }
  if (e.flash_write || in_violation_range(a)) bus.violations_.record(bus.clock_.now(), "bus", what);
  bus.error_ = e;
  return false;  // stop the engine; the CPU raises the fault
}

bool Bus::peek(std::uint32_t address, std::span<std::uint8_t> out) { return read_outside(address, out, false); }

bool Bus::inspect(std::uint32_t address, std::span<std::uint8_t> out) { return read_outside(address, out, true); }

bool Bus::read_outside(std::uint32_t address, std::span<std::uint8_t> out, bool quiet) {
  for (std::size_t i = 0; i < out.size();) {
    const std::uint32_t a = address + static_cast<std::uint32_t>(i);
    const Region* r = find(a);
    // Bytes before the hole have been copied by now, and device reads made on the way keep their
    // effects; on false the contents of out are not to be used.
    if (!r) return false;
    const std::uint32_t off = a - r->base;
    if (r->kind != RegionKind::Device) {
      // Stops at the region's end; the next turn looks up the region again, so a range may run
      // from one region into its neighbour.
      const std::size_t n = std::min<std::size_t>(out.size() - i, r->size - off);
      const std::uint8_t* src = r->kind == RegionKind::Sram ? sram_.get() : flash_.get();
      std::memcpy(out.data() + i, src + off, n);
      i += n;
      continue;
    }
    if (quiet) {
      // The containing word, so that a byte read by a debugger is not a narrow access to a
      // block that takes words only. Time is left alone: this read is not an event.
      const std::uint32_t word_off = off & ~3u;
      // Asks the gate directly and looks only at on, so the enable delay does not apply and no
      // violation is recorded.
      const std::uint32_t v = (r->clocked && !r->clocked().on) ? 0 : r->device->peek(word_off, 4);
      // Starts at the wanted byte of the word: for off 6 the word is at 4, b starts at 2, and bits
      // 16 to 31 fill up to two bytes.
      for (std::uint32_t b = off - word_off; b < 4 && i < out.size(); ++b, ++i)
        out[i] = static_cast<std::uint8_t>(v >> (8 * b));
      continue;
    }
    // Six bytes from an address ending in 2 become two byte reads, at 2 and 3, and then one word
    // read at 4.
    const unsigned size = (a % 4 == 0 && out.size() - i >= 4) ? 4 : 1;
    bool events = false;
    // Runs the events due by now before the register is read; the zero adds no stall to the core's
    // time.
    stamp_access(0, events);
    const std::uint32_t v = (r->clocked && !r->clocked().on) ? 0 : r->device->read(off, size);
    for (unsigned b = 0; b < size; ++b) out[i + b] = static_cast<std::uint8_t>(v >> (8 * b));
    i += size;
  }
  return true;
}

bool Bus::poke(std::uint32_t address, std::span<const std::uint8_t> in) {
  // The whole range is checked before the first write, so a hole at its end leaves memory and
  // devices untouched. It also lets the loop below use find's result without a null test.
  for (std::size_t i = 0; i < in.size(); ++i)
    if (!find(address + static_cast<std::uint32_t>(i))) return false;
  for (std::size_t i = 0; i < in.size();) {
    const std::uint32_t a = address + static_cast<std::uint32_t>(i);
    const Region* r = find(a);
    const std::uint32_t off = a - r->base;
    if (r->kind != RegionKind::Device) {
      const std::size_t n = std::min<std::size_t>(in.size() - i, r->size - off);
      std::uint8_t* dst = r->kind == RegionKind::Sram ? sram_.get() : flash_.get();
      std::memcpy(dst + off, in.data() + i, n);
      if (r->kind != RegionKind::Sram) {
        // Flash and its alias share the bytes, so both sets of translations go, whichever address
        // was written.
        uc_ctl_remove_cache(uc_, memmap::kFlashBase + off, memmap::kFlashBase + off + n);
        uc_ctl_remove_cache(uc_, memmap::kAliasBase + off, memmap::kAliasBase + off + n);
      } else {
        // SRAM can hold code as well, so its old translations must go too.
        uc_ctl_remove_cache(uc_, a, a + n);
      }
      i += n;
      continue;
    }
    const unsigned size = (a % 4 == 0 && in.size() - i >= 4) ? 4 : 1;
    std::uint32_t v = 0;
    // Lowest address into the lowest bits: bytes 11 22 33 44 in hex become 0x44332211.
    for (unsigned b = 0; b < size; ++b) v |= std::uint32_t{in[i + b]} << (8 * b);
    bool events = false;
    stamp_access(0, events);
    // A write to a block with its clock off is dropped without a violation, and poke still returns
    // true.
    if (!r->clocked || r->clocked().on) r->device->write(off, v, size);
    i += size;
  }
  return true;
}

}  // namespace vsim
