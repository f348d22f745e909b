// Skip-ahead of polling loops that provably cannot change before the next scheduled event.
//
// Most of the firmware's time is spent polling: HAL_Delay re-reading the tick counter in RAM,
// or a driver re-reading a status register until a flag moves. While nothing outside the
// loop changes, each pass of such a loop leaves the machine exactly as it found it, so every
// pass until the next event is identical and can be accounted for without being executed.
//
// The proof, made at block starts inside one CPU slice:
// 1. A snapshot at some block start: PC, every core register (r0-r12, SP, MSP, PSP, LR,
//    xPSR, PRIMASK, BASEPRI, FAULTMASK, CONTROL, s0-s31, FPSCR), the bus activity counters
//    and the violation count. A memory-write hook watches the stores while the probe is open.
// 2. The next time a block starts at the same PC: every register equal, no store changed a
//    byte of memory (stores of the value already there are allowed: a push/pop of the same
//    return address), no device was written, no device generation moved, no time-dependent
//    register was read and no violation was logged.
// Then the pass from the snapshot to here is a loop of period P cycles whose every pass is
// the same. The detector skips k whole periods, so the machine is exactly where k more
// passes would have put it, with k chosen so that the skipped span ends before the next
// event that could change anything: the next waking event if the loop touched no device,
// otherwise the next event of any kind (a quiet event may change a register the loop reads).
// After the skip the probe stays open, so a loop that survives the event is skipped again;
// a return in the same core state with only a device generation moved (the event raised a
// flag the loop has not acted on yet) restarts the proof from there.
// The detector proves; the CPU, which knows the events, decides how far to skip.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "bus.hpp"
#include "violations.hpp"

struct uc_struct;

namespace vsim {

class IdleDetector {
 public:
  IdleDetector(uc_struct* uc, Bus& bus, ViolationLog& violations);
  ~IdleDetector();
  IdleDetector(const IdleDetector&) = delete;
  IdleDetector& operator=(const IdleDetector&) = delete;

  // A new slice from `start` to `end` (cycles). Probing starts a little into long slices.
  void start_slice(std::uint64_t start, std::uint64_t end);
  // Closes any open probe (slice over, exception entry or return, state changed from outside).
  void abandon();

  // The block hook calls on_block() once the block's start cycle reaches this.
  std::uint64_t next_check() const noexcept { return next_check_; }

  // What a probe proved at a block start: the machine is in a loop of `period` cycles
  // (0: nothing proved), which reads devices or not.
  struct Proof {
    std::uint64_t period = 0;
    bool reads_devices = false;
  };
  // At the start of a block at `pc` and `cycle`.
  Proof on_block(std::uint32_t pc, std::uint64_t cycle);
  // After a proof: the caller skipped to `cycle` (the loop's state is unchanged there).
  void skipped_to(std::uint64_t cycle) noexcept { snap_cycle_ = cycle; }

  // Proofs started (a snapshot taken), re-proofs after a failed comparison included.
  std::uint64_t probes() const noexcept { return probes_; }

 private:
  static constexpr std::size_t kRegCount = 13 + 11 + 32;
  using Regs = std::array<std::uint32_t, kRegCount>;

  void snapshot(std::uint32_t pc, std::uint64_t cycle);
  void read_regs(Regs& out) const;
  void give_up();
  static void on_write(uc_struct* uc, int type, std::uint64_t address, int size,
                       std::int64_t value, void* self);

  uc_struct* uc_;
  Bus& bus_;
  ViolationLog& violations_;

  enum class State : std::uint8_t { Idle, Armed, Probing } state_ = State::Idle;
  std::uint64_t next_check_ = ~std::uint64_t{0};
  std::uint64_t slice_end_ = 0;
  unsigned attempts_ = 0;        // returns to the PC in a different state
  unsigned device_changes_ = 0;  // returns with only a device generation moved
  unsigned backoff_ = 0;        // slices to sit out after a failed probe
  unsigned backoff_next_ = 1;   // next back-off length (doubles per failure)

  std::uint32_t snap_pc_ = 0;
  std::uint64_t snap_cycle_ = 0;
  Regs snap_regs_{};
  Bus::Activity snap_activity_{};
  std::size_t snap_violations_ = 0;
  bool memory_changed_ = false;
  std::size_t write_hook_ = 0;
  std::uint64_t probes_ = 0;
};

}  // namespace vsim
