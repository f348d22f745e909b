// The memory map of the STM32F401RE as a table, and the bus that serves it to the core.
//
//   0x00000000  512 KiB  boot alias of main flash (the chip boots from main flash)
//   0x08000000  512 KiB  main flash, read and execute only
//   0x20000000   96 KiB  SRAM
//   devices              registered by the board with map_device() at their instance rows' bases
//   0xE000E000    4 KiB  system control space (mapped by the CPU, at the base of its row)
//
// Flash and SRAM are host buffers that the engine reads and writes directly. Every device
// block is mapped as MMIO in the engine (1 KiB granularity), and each access goes through
// this bus: it stamps the PC and the access time, brings the scheduler up to that time, and
// only then calls the device, so a register read sees every event due by then.
//
// What the silicon does and the bus reproduces:
// - A device whose bus clock is off (its gate says off) ignores writes and reads 0;
//   the access is logged as a violation.
// - A core access before the gate's `ready_at` (the few bus cycles after the enable bit was
//   set, during which the peripheral does not yet see its clock) is lost the same way and
//   logged as a violation naming the block. Accesses from outside (debugger, harness) are not
//   subject to it: they take far longer than the delay.
// - An access to an address nothing answers is a bus error (the core raises BusFault); in
//   the peripheral range and the private peripheral bus it is also logged as a violation.
// - A write to flash through the bus is a bus error and a violation (flash is programmed
//   through the flash interface only).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core_clock.hpp"
#include "mmio.hpp"
#include "scheduler.hpp"
#include "thumb_decode.hpp"
#include "violations.hpp"

struct uc_struct;

namespace vsim {

namespace memmap {
inline constexpr std::uint32_t kAliasBase = 0x00000000;
inline constexpr std::uint32_t kFlashBase = 0x08000000;
inline constexpr std::uint32_t kFlashSize = 512 * 1024;
inline constexpr std::uint32_t kSramBase = 0x20000000;
inline constexpr std::uint32_t kSramSize = 96 * 1024;
inline constexpr std::uint32_t kPeriphBase = 0x40000000;
inline constexpr std::uint32_t kPeriphEnd = 0x5FFFFFFF;   // inclusive
inline constexpr std::uint32_t kPpbBase = 0xE0000000;     // private peripheral bus
inline constexpr std::uint32_t kPpbEnd = 0xE00FFFFF;      // inclusive
inline constexpr std::uint32_t kMmioGranule = 1024;       // the engine's MMIO page size
}  // namespace memmap

// Why the engine stopped on a memory access; the CPU turns it into a fault.
struct BusError {
  enum class Kind : std::uint8_t { Fetch, Read, Write } kind;
  std::uint32_t address;
  unsigned size;
  bool flash_write;  // write to flash (or its alias): a protection error, not a hole
};

// What a device block's clock gate says at an access. Converts from a bool (clock on or off,
// no enable delay) so simple gates stay simple.
struct ClockGate {
  bool on = true;
  Time ready_at = 0;  // core accesses before this are lost
  ClockGate(bool enabled = true, Time ready = 0) : on(enabled), ready_at(ready) {}  // NOLINT
};

class Bus {
 public:
  enum class RegionKind : std::uint8_t { Flash, FlashAlias, Sram, Device };
  struct Region {
    std::uint32_t base;
    std::uint32_t size;
    RegionKind kind;
    MmioDevice* device = nullptr;
    std::function<ClockGate()> clocked;  // empty = always clocked
    std::string name;
  };

  // Maps flash, its alias and SRAM into `uc` and installs the hooks that report holes.
  Bus(uc_struct* uc, Scheduler& scheduler, ViolationLog& violations, CoreClock& clock);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Copies an image into flash at `offset` (bytes past the end are an error: throws).
  // The rest of flash reads as erased (0xFF).
  void load_flash(std::span<const std::uint8_t> bytes, std::uint32_t offset = 0);
  void erase_flash();

  // Drops the engine's translations of everything that can hold code (flash, its alias,
  // SRAM), so code hooks added or removed since apply to code already translated. Cheaper
  // than the engine's full flush, which touches its whole 1 GiB translation buffer.
  void invalidate_translations();
  // Drops the engine's translations of [begin, end) only.
  void invalidate_translations(std::uint32_t begin, std::uint32_t end);
  // Requests to drop translations so far: each makes the engine translate that code again.
  std::uint64_t invalidations() const noexcept { return invalidations_; }

  // Registers a device block. `base` must be 1 KiB aligned and the block must not overlap
  // another region (throws std::invalid_argument). `clocked` tells whether the block's bus
  // clock is on; leave it empty for blocks that are always clocked. `gate_from`, if given, is
  // the block whose registers alone decide what `clocked` says (the RCC): its answer is then
  // kept while that block's generation stands instead of asked at every access.
  void map_device(std::uint32_t base, std::uint32_t size, MmioDevice& device,
                  std::function<ClockGate()> clocked = {}, const MmioDevice* gate_from = nullptr);

  const Region* find(std::uint32_t address) const;
  const std::vector<Region>& regions() const noexcept { return regions_; }

  // Access from the outside (harness, debugger): flash and SRAM bytes directly, device
  // registers through their read/write at the current time, in naturally aligned words
  // where possible, with the effects the access has. Returns false if any byte is unmapped
  // (nothing is written then).
  // Flash is writable this way (a debugger programs flash without the flash interface).
  bool peek(std::uint32_t address, std::span<std::uint8_t> out);
  // As peek, but devices are read through MmioDevice::peek, a whole aligned word at a time:
  // no flag is cleared, no data popped, no violation recorded. The debugger's reads.
  bool inspect(std::uint32_t address, std::span<std::uint8_t> out);
  bool poke(std::uint32_t address, std::span<const std::uint8_t> in);

  std::span<std::uint8_t> flash() noexcept { return {flash_.get(), memmap::kFlashSize}; }
  std::span<std::uint8_t> sram() noexcept { return {sram_.get(), memmap::kSramSize}; }

  // --- used by the CPU ---------------------------------------------------------------

  // Start of a translated block at `start_cycle`: the k-th device access inside it is stamped
  // at the cycle offset of the block's k-th load or store that can reach a device (one cycle
  // more per access beyond the table), plus the bus wait states of the accesses before it.
  // `cost` must stay valid until the next begin_block (it lives in the core's block cache).
  void begin_block(std::uint32_t pc, std::uint64_t start_cycle, const thumb::BlockCost& cost) noexcept {
    block_pc_ = pc;
    block_cycle_ = start_cycle;
    block_cost_ = &cost;
    block_accesses_ = 0;
    block_stall_ = 0;
  }
  // HCLK cycles the core stalled on device accesses since the last call (the core adds them
  // to its time at the next block boundary). An access through the AHB-APB bridges (APB1
  // 0x40000000-0x4000FFFF, APB2 0x40010000-0x4001FFFF) costs kApbWaitCycles more than the
  // core's own load/store timing; AHB peripherals and the system control space none.
  static constexpr unsigned kApbWaitCycles = 2;
  std::uint64_t take_stall() noexcept {
    const std::uint64_t s = stall_;
    stall_ = 0;
    return s;
  }
  // Outside emulation accesses are stamped at the clock's current cycle.
  void set_emulating(bool on) noexcept { emulating_ = on; }

  // Device ranges the core's accesses are checked against (for watchpoints on registers;
  // empty on the normal path). `hit` gets every core access that overlaps one.
  using WatchCallback = void (*)(void* context, std::uint32_t address, unsigned size, bool write);
  void watch_devices(std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges, WatchCallback hit,
                     void* context) {
    watched_ = std::move(ranges);
    on_watch_ = hit;
    on_watch_context_ = context;
  }

  // The error that stopped the engine, if the last stop was a memory error.
  std::optional<BusError> take_error() {
    auto e = error_;
    error_.reset();
    return e;
  }

  // Evidence for the idle detector: anything here moving means the machine may have changed.
  struct Activity {
    std::uint64_t device_accesses = 0;
    std::uint64_t device_writes = 0;
    std::uint64_t time_dependent_reads = 0;
    bool operator==(const Activity&) const = default;
  };
  Activity activity() const noexcept {
    return {device_accesses_, device_writes_, time_dependent_reads_};
  }
  // The devices the core read since clear_devices_read(): bit i for device block i (in
  // map_device order), bit 63 for the 64th and later.
  std::uint64_t devices_read() const noexcept { return devices_read_; }
  void clear_devices_read() noexcept { devices_read_ = 0; }
  // The devices that follow the pins (MmioDevice::follows_pins), as devices_read() bits.
  std::uint64_t pin_devices() const noexcept { return pin_devices_; }
  std::size_t device_count() const noexcept { return devices_.size(); }
  // The devices' change count now; device i changed after the moment it was `changes`.
  std::uint64_t change_count() const noexcept { return *changes_; }
  bool device_changed_since(std::size_t i, std::uint64_t changes) const noexcept {
    return devices_[i]->generation() > changes;
  }

  // Called after every device access the core makes, with whether the access ran scheduler
  // events first (the CPU re-times its slice and checks its stop condition there). A plain
  // function pointer: this is on the path of every device access.
  using AccessCallback = void (*)(void* context, bool events_ran);
  void set_device_access_hook(AccessCallback cb, void* context) {
    on_access_ = cb;
    on_access_context_ = context;
  }

 private:
  struct DeviceSlot;
  static std::uint64_t mmio_read(uc_struct* uc, std::uint64_t offset, unsigned size, void* slot);
  static void mmio_write(uc_struct* uc, std::uint64_t offset, unsigned size, std::uint64_t value,
                         void* slot);
  std::uint32_t device_read(DeviceSlot& slot, std::uint32_t offset, unsigned size, Time t);
  void device_write(DeviceSlot& slot, std::uint32_t offset, std::uint32_t value, unsigned size, Time t);
  // Whether a core access at `t` reaches the slot's block (its gate is open); the violation
  // is recorded when it does not.
  bool reaches(DeviceSlot& slot, std::uint32_t offset, bool write, Time t);
  void refresh_gate(DeviceSlot& slot);
  void record_lost(const DeviceSlot& slot, std::uint32_t offset, bool write, Time t);
  // Stamps the access and brings the scheduler up to it; returns the access time.
  Time stamp_access(unsigned wait_cycles, bool& events_ran);
  bool read_outside(std::uint32_t address, std::span<std::uint8_t> out, bool quiet);
  void check_watch(std::uint32_t address, unsigned size, bool write);
  void add_region(Region r);
  static bool on_hole(uc_struct* uc, int type, std::uint64_t address, int size, std::int64_t value,
                      void* self);

  uc_struct* uc_;
  Scheduler& scheduler_;
  ViolationLog& violations_;
  CoreClock& clock_;
  std::unique_ptr<std::uint8_t[]> flash_;
  std::unique_ptr<std::uint8_t[]> sram_;
  std::vector<Region> regions_;
  std::vector<std::unique_ptr<DeviceSlot>> slots_;
  std::vector<MmioDevice*> devices_;  // slots_' devices, in the same order
  // The devices' change count (MmioDevice::generation), shared with them.
  std::shared_ptr<std::uint64_t> changes_ = std::make_shared<std::uint64_t>(0);
  std::optional<BusError> error_;
  AccessCallback on_access_ = nullptr;
  void* on_access_context_ = nullptr;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> watched_;  // [first, last] inclusive
  WatchCallback on_watch_ = nullptr;
  void* on_watch_context_ = nullptr;

  bool emulating_ = false;
  std::uint32_t block_pc_ = 0;
  std::uint64_t block_cycle_ = 0;
  thumb::BlockCost no_block_{};
  const thumb::BlockCost* block_cost_ = &no_block_;
  unsigned block_accesses_ = 0;
  std::uint64_t stall_ = 0;        // not yet taken by the core
  std::uint64_t block_stall_ = 0;  // since the block began: moves the later stamps
  std::uint64_t device_accesses_ = 0;
  std::uint64_t device_writes_ = 0;
  std::uint64_t time_dependent_reads_ = 0;
  std::uint64_t devices_read_ = 0;
  std::uint64_t pin_devices_ = 0;
  std::size_t hook_holes_ = 0;
  std::uint64_t invalidations_ = 0;
};

}  // namespace vsim
