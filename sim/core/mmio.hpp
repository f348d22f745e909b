// The register interface every on-chip model presents to the bus.
//
// The bus decodes an address to (device, offset) from the memory-map table and calls read or
// write with the access size in bytes (1, 2 or 4). Offsets are relative to the block's base.
// Sub-word accesses reach the device as they are: a model that, like most STM32 blocks,
// only supports word access decides itself what a byte access does.
#pragma once

#include <cstdint>
#include <string_view>

namespace vsim {

class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual std::string_view name() const = 0;
  virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value, unsigned size) = 0;

  // What a read would return now, without any of its side effects (no flag cleared, no data
  // popped, no clearing sequence armed, no violation): the debugger's view. The default
  // serves models whose reads have no side effects; the others override it.
  virtual std::uint32_t peek(std::uint32_t offset, unsigned size) { return read(offset, size); }

  // True when the value a read returns can change with time alone, without an event or a
  // write (e.g. SysTick VAL). The idle detector refuses to skip loops that read such a
  // register, since skipping would change what the loop observes.
  virtual bool read_depends_on_time(std::uint32_t /*offset*/) const { return false; }

  // Incremented by the model whenever its state changes (register write, side-effecting
  // read, event). Two equal generations bracket a stretch in which the model did not change.
  std::uint64_t generation() const noexcept { return generation_; }

 protected:
  void touch() noexcept { ++generation_; }

 private:
  std::uint64_t generation_ = 0;
};

}  // namespace vsim
