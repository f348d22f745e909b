// Skip-ahead of polling loops that provably cannot change before the next scheduled event.
//
// Most of the firmware's time is spent polling: HAL_Delay re-reading the tick counter in RAM,
// or a driver re-reading a status register until a flag moves. While nothing outside the
// loop changes, each pass of such a loop leaves the machine exactly as it found it, so every
// pass until the next event is identical and can be accounted for without being executed.
//
// The proof, made at block starts inside one CPU slice:
// 1. A snapshot at some block start: PC, r0-r12, SP, LR and xPSR, the stack bytes around
//    SP, the bus activity counters, the bus's device change count and the violation count.
//    The stack bytes are copied only when a block that stores is about to run: while a
//    probe is open only the pass's own blocks change memory (exceptions, host-computed code
//    and the debugger close it), so until then they are the snapshot's.
// 2. The blocks that run until a block starts at the same PC again, as the CPU decoded them:
//    none may be opaque (FP, special registers, stores not addressed from SP, ...; see
//    thumb::BlockEffects), so the registers compared and the stack window are all the
//    loop can change.
// 3. At that return: every register equal (read back are only those the pass's blocks may
//    write, thumb::BlockEffects::writes; the others keep their snapshot values, so anything
//    else that writes a register either restarts the probe or says so with
//    registers_written()), the stack bytes the loop's stores can reach equal, no device
//    written, no time-dependent register read, no violation logged, and the generation of
//    every device the pass read unchanged.
// Then the pass from the snapshot to here is a loop of period P cycles whose every pass is
// the same. The detector skips k whole periods, so the machine is exactly where k more
// passes would have put it, with k chosen so that the skipped span ends before the next
// event that could change anything: the next waking event if the loop read no device,
// otherwise the next event of any kind (a quiet event may change a register the loop reads).
// After the skip the probe stays open: the pass that crosses the event is compared with the
// same snapshot, and only the devices the loop reads decide whether the event mattered (a
// pin edge on a port the loop never reads does not end the proof). A return in a different
// state starts a new proof from there, with the registers already read.
// Where the snapshot is taken decides how many passes a wait runs before it is proved: at the
// first block of a slice, and again at a likely loop head, so that a wait is proved by the
// pass from its head and the pass that returns there. A likely head is a block entered by a
// branch back (not a call) after a pass the proof cannot follow (the device write that
// starts a wait, say), or a block seen twice in a pass that has not come back to the
// snapshot's PC. Each head costs a register read, so their number before a proof is bounded.
// The detector proves; the CPU, which knows the events, decides how far to skip.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "bus.hpp"
#include "engine_shims.hpp"
#include "thumb_decode.hpp"
#include "violations.hpp"

struct uc_struct;

namespace vsim {

class IdleDetector {
 public:
  IdleDetector(uc_struct* uc, Bus& bus, ViolationLog& violations);
  IdleDetector(const IdleDetector&) = delete;
  IdleDetector& operator=(const IdleDetector&) = delete;

  // A new slice from `start` (cycles), or the code resumed after an exception return.
  // `resume`: the slice continues one that stopped only at its budget, with nothing but
  // scheduled events run in between, so an open probe goes on: the pass that crosses the
  // boundary is compared like one that crosses an event.
  void start_slice(std::uint64_t start, bool resume = false);
  // Closes any open probe (slice over, exception entry or return, state changed from outside).
  void abandon();
  // A core register was written from outside the code (the host, a debugger) while the probe
  // may be open: the next comparison reads them all, as the pass alone no longer bounds what
  // changed.
  void registers_written() noexcept { pass_writes_ = thumb::kWritesAll; }

  // The block hook calls on_block() once the block's start cycle reaches this.
  std::uint64_t next_check() const noexcept { return next_check_; }

  // What a probe proved at a block start: the machine is in a loop of `period` cycles and
  // `instructions` instructions per pass (period 0: nothing proved), which reads devices or
  // not.
  // `counted`: no proof, but the pass came back to the PC having touched only core
  // registers and its stack (no device, nothing opaque), in the registers now_regs() holds:
  // a counted busy loop the CPU may compute instead of executing.
  struct Proof {
    std::uint64_t period = 0;
    std::uint64_t instructions = 0;
    bool reads_devices = false;
    bool counted = false;
    std::uint64_t devices_read = 0;  // the pass's Bus::devices_read() mask
  };
  // At the start of a block at `pc` and `cycle`, of `size` bytes and `instructions`
  // instructions that do `effects`: what was proved (a period or a counted loop), else null.
  // The proof stays valid until the next call.
  // Most blocks only extend the pass being probed or pass by while the detector seeks a
  // loop head; those two cases are decided here, inline in the CPU's block hook, the rest
  // out of line.
  const Proof* on_block(std::uint32_t pc, std::uint64_t cycle, std::uint32_t size, unsigned instructions,
                        const thumb::BlockEffects& effects) {
    // Entered by a branch back that is not a call: a loop's head, if the code is in one.
    const bool head = pc < prev_end_ && !prev_calls_ && !effects.opaque;
    prev_end_ = pc + size;
    prev_calls_ = effects.calls;
    if (state_ == State::Probing) {
      if (pc != snap_pc_ && !pass_opaque_ && !(heads_ < kMaxHeads && in_pass(pc)) &&
          cycle - snap_cycle_ <= restart_after_) {
        note_in_pass(pc);
        add_block(instructions, effects);
        return nullptr;
      }
    } else if (state_ == State::Seeking && !head && heads_ < kMaxHeads) {
      pass_writes_ |= effects.writes;  // the next head's registers come from the snapshot too
      return nullptr;
    }
    return look(pc, cycle, head, instructions, effects);
  }
  // After a proof: the caller skipped to `cycle` (the loop's state is unchanged there).
  void skipped_to(std::uint64_t cycle) noexcept { snap_cycle_ = cycle; }

  // r0-r12, SP, LR, xPSR as read at the last return to the probe's PC.
  const std::array<std::uint32_t, 16>& now_regs() const noexcept { return snap_regs_; }

  // Proofs started (a snapshot taken), re-proofs after a failed comparison included.
  std::uint64_t probes() const noexcept { return probes_; }

 private:
  // r0-r12, SP, LR, xPSR: all a loop of non-opaque blocks can change in the core.
  static constexpr std::size_t kRegCount = 16;
  using Regs = std::array<std::uint32_t, kRegCount>;
  static constexpr std::size_t kSpIndex = 13;
  static constexpr std::size_t kXpsrIndex = 15;
  // Bytes below and above SP kept from the snapshot; a loop whose stores can reach further
  // is not proved.
  static constexpr std::uint32_t kStackWindow = 256;

  // Into read_, through pointers set up once.
  const Regs& read_regs();
  // The registers now. Read through the engine, those the blocks since the snapshot cannot
  // have written are taken from the snapshot (every block run since then, Seeking or not,
  // adds to pass_writes_); read where the engine keeps them, all are read.
  const Regs& read_pass_regs();
  void snapshot(std::uint32_t pc, std::uint64_t cycle, const Regs& regs);
  void start_pass(unsigned instructions, const thumb::BlockEffects& effects);
  void add_block(unsigned instructions, const thumb::BlockEffects& e) noexcept {
    pass_instructions_ += instructions;
    pass_opaque_ |= e.opaque;
    if (e.stores) {
      if (!window_kept_) keep_window();
      pass_store_low_ = pass_stores_ ? std::min(pass_store_low_, e.store_low) : e.store_low;
      pass_store_high_ = pass_stores_ ? std::max(pass_store_high_, e.store_high) : e.store_high;
      pass_stores_ = true;
    }
    pass_sp_down_ += e.sp_down;
    pass_sp_up_ += e.sp_up;
    pass_writes_ |= e.writes;
  }
  void keep_window();
  bool stack_unchanged() const;
  bool read_devices_unchanged() const;
  void back_off(std::uint64_t cycle);
  void probe_from(std::uint32_t pc, std::uint64_t cycle, unsigned instructions,
                  const thumb::BlockEffects& effects, const Regs& regs);
  // Snapshots taken at likely loop heads before a proof or a back-off: past this, code that
  // keeps looping in a way the proof cannot follow pays only the timed restarts and back-offs.
  static constexpr unsigned kMaxHeads = 4;

  const Proof* look(std::uint32_t pc, std::uint64_t cycle, bool head, unsigned instructions,
                    const thumb::BlockEffects& effects);
  void note_in_pass(std::uint32_t pc) noexcept {
    if (pass_blocks_ < kPassPcs) {
      pass_pcs_[pass_blocks_] = pc;
      pass_pc_bits_ |= pc_bit(pc);
    }
    ++pass_blocks_;
  }
  bool in_pass(std::uint32_t pc) const noexcept {
    if (!(pass_pc_bits_ & pc_bit(pc))) return false;
    const std::size_t n = pass_blocks_ < kPassPcs ? pass_blocks_ : kPassPcs;
    for (std::size_t i = 0; i < n; ++i)
      if (pass_pcs_[i] == pc) return true;
    return false;
  }
  // A filter over pass_pcs_: most blocks of a pass are not among its first, and one bit
  // test says so.
  static std::uint64_t pc_bit(std::uint32_t pc) noexcept { return std::uint64_t{1} << ((pc >> 1) & 63); }

  uc_struct* uc_;
  EngineCore core_;  // the registers in the engine, if they can be read there
  Bus& bus_;
  ViolationLog& violations_;
  Regs read_{};
  std::array<void*, kRegCount> read_ptrs_{};
  // The engine's ids and read_ pointers of the registers in batch_mask_ (read_pass_regs).
  std::uint16_t batch_mask_ = 0;
  int batch_size_ = 0;
  std::array<int, kRegCount> batch_ids_{};
  std::array<void*, kRegCount> batch_ptrs_{};

  // Seeking: the pass went through a block the proof cannot follow; the next likely loop
  // head takes the snapshot.
  enum class State : std::uint8_t { Idle, Armed, Seeking, Probing } state_ = State::Idle;
  std::uint64_t next_check_ = ~std::uint64_t{0};
  unsigned attempts_ = 0;        // returns to the PC in a different state
  unsigned device_changes_ = 0;  // returns with only a read device's generation moved
  std::uint64_t backoff_ = 0;    // cycles to sit out after the next failed probe
  std::uint64_t restart_after_ = 0;  // cycles without a return before the probe restarts
  unsigned heads_ = 0;             // snapshots taken at likely loop heads without a proof
  std::uint32_t prev_end_ = 0;     // where the block seen last ends (0: not seen)
  bool prev_calls_ = false;        // and whether it ended in a call

  std::uint32_t snap_pc_ = 0;
  std::uint64_t snap_cycle_ = 0;
  Regs snap_regs_{};
  std::uint32_t window_base_ = 0;  // SRAM address of window_[0]
  std::uint32_t window_size_ = 0;
  std::array<std::uint8_t, 2 * kStackWindow> window_{};
  bool window_kept_ = false;  // window_ holds the bytes (copied at the pass's first store)
  Bus::Activity snap_activity_{};
  std::uint64_t snap_changes_ = 0;  // the bus's device change count at the pass's start
  std::uint64_t snap_violations_ = 0;

  // The pass since the snapshot.
  bool pass_opaque_ = false;
  bool pass_stores_ = false;
  std::int32_t pass_store_low_ = 0, pass_store_high_ = 0;
  std::uint32_t pass_sp_down_ = 0, pass_sp_up_ = 0;
  std::uint16_t pass_writes_ = 0;  // thumb::BlockEffects::writes of every block since the snapshot
  std::uint64_t pass_instructions_ = 0;
  // The first block starts of the pass after the snapshot's: one seen twice is a loop that
  // does not go through the snapshot's PC.
  static constexpr std::size_t kPassPcs = 8;
  std::array<std::uint32_t, kPassPcs> pass_pcs_{};
  std::uint64_t pass_pc_bits_ = 0;  // pc_bit() of each of pass_pcs_
  std::size_t pass_blocks_ = 0;

  Proof proof_;  // what on_block() returned last

  std::uint64_t probes_ = 0;
};

}  // namespace vsim
