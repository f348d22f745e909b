#include "idle_detector.hpp"

#include "engine_shims.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace vsim {

namespace {
// A probe whose PC has not come back after this many cycles starts again at the block it
// is in; the span doubles per restart up to kMaxPeriod (loops longer than that are not worth
// proving), so a wait entered after straight code is caught within a few passes.
constexpr std::uint64_t kFirstRestart = 128;
constexpr std::uint64_t kMaxPeriod = 4096;
// Returns to the PC in a different state (a loop that counts) before the probe sits out a
// while; the pause doubles per failure up to kMaxBackoff cycles, short enough that a wait
// following a busy loop is still caught early.
constexpr unsigned kMaxAttempts = 4;
constexpr std::uint64_t kFirstBackoff = 64;
constexpr std::uint64_t kMaxBackoff = 2048;
// Returns with only a read device moved before the loop counts as changing that device by
// reading it (a side-effecting read) and the probe sits out.
constexpr unsigned kMaxDeviceChanges = 64;
}  // namespace

static_assert(EngineCore::kIds.size() == 16, "the detector compares r0-r12, SP, LR and xPSR");

IdleDetector::IdleDetector(uc_struct* uc, Bus& bus, ViolationLog& violations)
    : uc_(uc), core_(engine_core(uc)), bus_(bus), violations_(violations) {
  for (std::size_t i = 0; i < kRegCount; ++i) read_ptrs_[i] = &read_[i];
}

const IdleDetector::Regs& IdleDetector::read_regs() {
  if (core_) {
    std::memcpy(read_.data(), core_.regs(), kXpsrIndex * sizeof read_[0]);
    read_[kXpsrIndex] = core_.xpsr();
    return read_;
  }
  uc_reg_read_batch(uc_, const_cast<int*>(EngineCore::kIds.data()), read_ptrs_.data(), static_cast<int>(kRegCount));
  return read_;
}

const IdleDetector::Regs& IdleDetector::read_pass_regs() {
  // The IT state advances with every instruction of an IT block, so a pass that starts in
  // one changes xPSR even if none of its blocks holds an IT instruction.
  constexpr std::uint32_t kItState = 0x0600FC00;
  // Read where the engine keeps them, all registers cost no more than choosing; a register
  // the pass cannot have written reads as its snapshot.
  if (core_) return read_regs();
  std::uint16_t mask = pass_writes_;
  if (snap_regs_[kRegCount - 1] & kItState) mask |= thumb::kWritesXpsr;
  if (mask == thumb::kWritesAll) return read_regs();
  read_ = snap_regs_;
  if (mask != batch_mask_) {  // a loop's passes repeat their mask
    batch_mask_ = mask;
    batch_size_ = 0;
    for (; mask; mask &= static_cast<std::uint16_t>(mask - 1), ++batch_size_) {
      const int i = std::countr_zero(mask);
      batch_ids_[batch_size_] = EngineCore::kIds[static_cast<std::size_t>(i)];
      batch_ptrs_[batch_size_] = read_ptrs_[i];
    }
  }
  if (batch_size_ > 0) uc_reg_read_batch(uc_, batch_ids_.data(), batch_ptrs_.data(), batch_size_);
  return read_;
}

void IdleDetector::start_slice(std::uint64_t start, bool resume) {
  if (resume && (state_ == State::Probing || state_ == State::Seeking)) return;
  abandon();
  state_ = State::Armed;
  next_check_ = start;
  prev_end_ = 0;
}

void IdleDetector::abandon() {
  state_ = State::Idle;
  next_check_ = ~std::uint64_t{0};
}

void IdleDetector::back_off(std::uint64_t cycle) {
  backoff_ = backoff_ ? std::min(2 * backoff_, kMaxBackoff) : kFirstBackoff;
  state_ = State::Armed;
  next_check_ = cycle + backoff_;
  prev_end_ = 0;  // the blocks until then go unseen
}

void IdleDetector::probe_from(std::uint32_t pc, std::uint64_t cycle, unsigned instructions,
                              const thumb::BlockEffects& effects, const Regs& regs) {
  state_ = State::Probing;
  snapshot(pc, cycle, regs);
  start_pass(instructions, effects);
  next_check_ = 0;  // look at every block start from now on
}

void IdleDetector::start_pass(unsigned instructions, const thumb::BlockEffects& effects) {
  pass_opaque_ = pass_stores_ = false;
  pass_store_low_ = pass_store_high_ = 0;
  pass_sp_down_ = pass_sp_up_ = 0;
  pass_writes_ = 0;
  pass_instructions_ = 0;
  pass_blocks_ = 0;
  pass_pc_bits_ = 0;
  bus_.clear_devices_read();
  snap_changes_ = bus_.change_count();
  snap_activity_ = bus_.activity();
  snap_violations_ = violations_.total();
  add_block(instructions, effects);
}

void IdleDetector::snapshot(std::uint32_t pc, std::uint64_t cycle, const Regs& regs) {
  ++probes_;
  snap_pc_ = pc;
  snap_cycle_ = cycle;
  snap_regs_ = regs;
  // The stack around SP, clipped to SRAM.
  const std::uint32_t sp = regs[kSpIndex];
  const std::uint32_t lo = std::max(sp, memmap::kSramBase + kStackWindow) - kStackWindow;
  const std::uint32_t hi = std::min<std::uint64_t>(std::uint64_t{sp} + kStackWindow,
                                                   std::uint64_t{memmap::kSramBase} + memmap::kSramSize);
  window_base_ = lo;
  window_size_ = hi > lo ? hi - lo : 0;
  window_kept_ = false;
}

// Called before the first block since the snapshot that stores runs: until then the pass
// has stored nothing (a store not addressed from SP makes its block opaque, and an opaque
// pass proves nothing), so the bytes are still those of the snapshot. Polling loops that
// store nothing never copy them.
void IdleDetector::keep_window() {
  window_kept_ = true;
  if (window_size_ > 0)
    std::memcpy(window_.data(), bus_.sram().data() + (window_base_ - memmap::kSramBase), window_size_);
}

bool IdleDetector::stack_unchanged() const {
  if (!pass_stores_) return true;
  // SP moved only by decoded amounts, so at every store of the pass it lay within
  // [SP - down, SP + up] of the snapshot's SP, and each store within its offsets from there.
  const std::int64_t sp = snap_regs_[kSpIndex];
  const std::int64_t lo = sp - pass_sp_down_ + std::min(pass_store_low_, 0);
  const std::int64_t hi = sp + pass_sp_up_ + pass_store_high_;
  if (lo < window_base_ || hi > std::int64_t{window_base_} + window_size_) return false;
  const auto off = static_cast<std::size_t>(lo - window_base_);
  const auto n = static_cast<std::size_t>(hi - lo);
  return std::memcmp(window_.data() + off,
                     bus_.sram().data() + (static_cast<std::uint32_t>(lo) - memmap::kSramBase), n) == 0;
}

bool IdleDetector::read_devices_unchanged() const {
  std::uint64_t mask = bus_.devices_read();
  if (mask >> 63) {  // a block past the 63rd: compare all
    for (std::size_t i = 0; i < bus_.device_count(); ++i)
      if (bus_.device_changed_since(i, snap_changes_)) return false;
    return true;
  }
  for (; mask; mask &= mask - 1)
    if (bus_.device_changed_since(static_cast<std::size_t>(std::countr_zero(mask)), snap_changes_)) return false;
  return true;
}

const IdleDetector::Proof* IdleDetector::look(std::uint32_t pc, std::uint64_t cycle, bool head,
                                              unsigned instructions, const thumb::BlockEffects& effects) {
  if (state_ == State::Idle) return nullptr;
  if (state_ == State::Armed) {
    attempts_ = 0;
    device_changes_ = 0;
    heads_ = 0;
    restart_after_ = kFirstRestart;
    probe_from(pc, cycle, instructions, effects, read_regs());
    return nullptr;
  }
  if (state_ == State::Seeking || (pc != snap_pc_ && pass_opaque_)) {
    // The pass ran code the proof cannot follow, such as the device write that starts a
    // wait: the wait is a loop entered after it, proved from its head.
    if (heads_ >= kMaxHeads) {
      back_off(cycle);
    } else if (head) {
      ++heads_;
      probe_from(pc, cycle, instructions, effects, read_pass_regs());
    } else {
      state_ = State::Seeking;
      pass_writes_ |= effects.writes;  // the next head's registers come from the snapshot too
    }
    return nullptr;
  }
  if (pc != snap_pc_) {
    if (heads_ < kMaxHeads && in_pass(pc)) {
      // Looping without passing the snapshot's PC: a loop entered after the snapshot.
      ++heads_;
      probe_from(pc, cycle, instructions, effects, read_pass_regs());
    } else if (cycle - snap_cycle_ > restart_after_) {
      // Not a loop through the snapshot's PC (any more): start again here.
      restart_after_ = std::min(2 * restart_after_, kMaxPeriod);
      probe_from(pc, cycle, instructions, effects, read_pass_regs());
    } else {
      note_in_pass(pc);
      add_block(instructions, effects);
    }
    return nullptr;
  }
  const Regs& now = read_pass_regs();
  const Bus::Activity activity = bus_.activity();
  // What the loop did itself: come back to a different state, write a device, read a
  // time-dependent register, log a violation.
  const bool loop_same = !pass_opaque_ && now == snap_regs_ &&
                         activity.device_writes == snap_activity_.device_writes &&
                         activity.time_dependent_reads == snap_activity_.time_dependent_reads &&
                         violations_.total() == snap_violations_ && stack_unchanged();
  // A device the loop read that moved: usually an event (a flag rose), which says nothing
  // about whether the loop is idle, so the probe looks again from here; but a loop whose
  // own reads keep changing a device (a side-effecting read) ends it after a while.
  const bool devices_same = loop_same && read_devices_unchanged();
  if (!devices_same) {
    const bool counted = !loop_same && !pass_opaque_ && activity == snap_activity_ &&
                         violations_.total() == snap_violations_;
    if (!loop_same ? ++attempts_ > kMaxAttempts : ++device_changes_ > kMaxDeviceChanges) {
      back_off(cycle);
      if (counted) snap_regs_ = now;
    } else {
      snapshot(pc, cycle, now);
      start_pass(instructions, effects);
    }
    if (!counted) return nullptr;
    proof_ = Proof{};
    proof_.counted = true;
    return &proof_;
  }
  attempts_ = 0;
  device_changes_ = 0;
  heads_ = 0;
  backoff_ = 0;
  proof_ = Proof{cycle - snap_cycle_, pass_instructions_, bus_.devices_read() != 0, false, bus_.devices_read()};
  // Once the loop exits, its PC stops coming back: look for the next loop soon after.
  restart_after_ = std::max(kFirstRestart, 2 * proof_.period);
  snap_cycle_ = cycle;
  start_pass(instructions, effects);
  return &proof_;
}

}  // namespace vsim
