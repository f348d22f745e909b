// The register interface every on-chip model presents to the bus.
//
// The bus decodes an address to (device, offset) from the memory-map table and calls read or
// write with the access size in bytes (1, 2 or 4). Offsets are relative to the block's base.
//
// The base owns what every block does alike: the instance row the board hands the model
// (instance.hpp), the access widths its registers take and the offsets that hold no register,
// declared by each model as data (AccessRules), and the record of a firmware mistake under the
// instance's name. A narrow access the block does
// not take is a violation: the read still returns the addressed lanes, the write is dropped
// (the APB blocks of this family ignore the strobes they do not decode). A write to an offset
// that holds no register is a violation and is dropped; such a read returns 0.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "instance.hpp"
#include "scheduler.hpp"
#include "time.hpp"
#include "violations.hpp"

namespace vsim {

struct AccessRules {
  // Accepted access sizes as a mask of their byte counts (1 | 2 | 4).
  enum : std::uint8_t { kBytes = 1, kHalfWords = 2, kWords = 4, kAny = 7 };
  std::uint8_t widths = kAny;
  // Word offsets that hold a register, each covering 4 bytes; empty: every offset does.
  std::vector<std::uint32_t> registers = {};
};

class MmioDevice {
 public:
  MmioDevice(Instance instance, AccessRules rules, ViolationLog& violations, std::function<Time()> now)
      : instance_(std::move(instance)), rules_(std::move(rules)), log_(violations), now_(std::move(now)) {}
  MmioDevice(Instance instance, AccessRules rules, ViolationLog& violations, const Scheduler& sched)
      : MmioDevice(std::move(instance), std::move(rules), violations, [&sched] { return sched.now(); }) {}
  virtual ~MmioDevice() = default;
  MmioDevice(const MmioDevice&) = delete;
  MmioDevice& operator=(const MmioDevice&) = delete;

  // The row this model serves: where the board maps it, what gates it, its lines and pins.
  const Instance& instance() const noexcept { return instance_; }
  // The instance name ("I2C1", "GPIOB"): the source of the block's violations.
  std::string_view name() const noexcept { return instance_.name; }

  // Every register back to its reset value: the RCC's reset of the block, or a system reset.
  virtual void reset() = 0;

  std::uint32_t read(std::uint32_t offset, unsigned size) {
    if (!holds_register(offset)) return 0;
    if (!takes(size)) narrow(offset, size, false);
    return serve_read(offset, size);
  }
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    if (!holds_register(offset)) {
      violation(offset_text("write to reserved offset ", offset) + " ignored");
      return;
    }
    if (!takes(size)) return narrow(offset, size, true);
    serve_write(offset, value, size);
  }

  // What a read would return now, without any of its side effects (no flag cleared, no data
  // popped, no clearing sequence armed, no violation): the debugger's view. The default
  // serves models whose reads have no side effects; the others override serve_peek.
  std::uint32_t peek(std::uint32_t offset, unsigned size) {
    return holds_register(offset) ? serve_peek(offset, size) : 0;
  }

  // True when the value a read returns can change with time alone, without an event or a
  // write (e.g. SysTick VAL). The idle detector refuses to skip loops that read such a
  // register, since skipping would change what the loop observes.
  virtual bool read_depends_on_time(std::uint32_t /*offset*/) const { return false; }

  // True for a block whose registers follow the levels of the pins themselves (a GPIO
  // port's input register): every wire edge changes it, folded ones included, so an idle
  // skip over a loop that reads it stops at every event (see Scheduler).
  virtual bool follows_pins() const noexcept { return false; }

  // Advanced by the model whenever its state changes (register write, side-effecting read,
  // event). Two equal generations bracket a stretch in which the model did not change. A
  // block on a bus takes each new generation from the bus's change count, so one number says
  // whether any of the bus's blocks changed after a given moment: those whose generation is
  // above the count at that moment.
  std::uint64_t generation() const noexcept { return generation_; }
  // The count is shared: a block and its bus may be destroyed in either order.
  void count_changes_on(std::shared_ptr<std::uint64_t> changes) noexcept {
    changes_ = std::move(changes);
    if (changes_) generation_ = *changes_;
  }

  // Records a misuse of this block under its name at the current virtual time; for the model
  // itself and for the checks that watch several blocks at once.
  void violation(std::string what) { log_.record(now_(), instance_.name, std::move(what)); }

 protected:
  // An access the rules accept (a narrow read the block does not take reaches here too).
  virtual std::uint32_t serve_read(std::uint32_t offset, unsigned size) = 0;
  virtual void serve_write(std::uint32_t offset, std::uint32_t value, unsigned size) = 0;
  virtual std::uint32_t serve_peek(std::uint32_t offset, unsigned size) { return serve_read(offset, size); }

  void touch() noexcept { generation_ = changes_ ? ++*changes_ : generation_ + 1; }
  Time now() const { return now_(); }

 private:
  bool takes(unsigned size) const noexcept { return (rules_.widths & size) != 0; }
  bool holds_register(std::uint32_t offset) const noexcept {
    if (rules_.registers.empty()) return true;
    for (std::uint32_t r : rules_.registers)
      if ((offset & ~3u) == r) return true;
    return false;
  }
  void narrow(std::uint32_t offset, unsigned size, bool is_write);
  static std::string offset_text(const char* head, std::uint32_t offset);

  Instance instance_;
  AccessRules rules_;
  ViolationLog& log_;
  std::function<Time()> now_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<std::uint64_t> changes_;
};

}  // namespace vsim
