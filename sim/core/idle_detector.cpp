#include "idle_detector.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vsim {

namespace {
// A probe opens this many cycles into a slice, and only in slices long enough that a skip
// can pay for the probe.
constexpr std::uint64_t kArmDelay = 64;
constexpr std::uint64_t kMinSliceForProbe = 2000;
// Loops longer than this are not worth proving; a probe that sees the PC return with a
// different state this many times gives up for the slice.
constexpr std::uint64_t kMaxPeriod = 4096;
constexpr unsigned kMaxAttempts = 4;
constexpr unsigned kMaxDeviceChanges = 64;
constexpr unsigned kMaxBackoff = 64;

constexpr std::array<int, 13 + 11 + 32> kRegIds = [] {
  std::array<int, 13 + 11 + 32> ids{};
  std::size_t i = 0;
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) ids[i++] = r;
  for (int r : {UC_ARM_REG_SP, UC_ARM_REG_MSP, UC_ARM_REG_PSP, UC_ARM_REG_LR, UC_ARM_REG_XPSR,
                UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL,
                UC_ARM_REG_FPSCR, UC_ARM_REG_APSR})
    ids[i++] = r;
  for (int r = UC_ARM_REG_S0; r <= UC_ARM_REG_S31; ++r) ids[i++] = r;
  return ids;
}();
}  // namespace

// The write hook stays installed for the detector's life: adding and removing an engine
// memory hook flushes the engine's TLB, and the refills cost far more than a callback that
// returns at once while no probe is open.
IdleDetector::IdleDetector(uc_struct* uc, Bus& bus, ViolationLog& violations)
    : uc_(uc), bus_(bus), violations_(violations) {
  uc_hook h;
  if (uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&IdleDetector::on_write),
                  this, 1, 0) != UC_ERR_OK)
    throw std::runtime_error("cannot install the idle detector's write hook");
  write_hook_ = h;
}

IdleDetector::~IdleDetector() { uc_hook_del(uc_, write_hook_); }

void IdleDetector::read_regs(Regs& out) const {
  std::array<void*, kRegCount> ptrs;
  for (std::size_t i = 0; i < kRegCount; ++i) ptrs[i] = &out[i];
  uc_reg_read_batch(uc_, const_cast<int*>(kRegIds.data()), ptrs.data(), static_cast<int>(kRegCount));
}

void IdleDetector::on_write(uc_struct*, int, std::uint64_t address, int size, std::int64_t value,
                            void* p) {
  auto& self = *static_cast<IdleDetector*>(p);
  if (self.state_ != State::Probing || self.memory_changed_) return;
  const auto a = static_cast<std::uint32_t>(address);
  // Only SRAM can hold state a loop reads back; device writes are counted by the bus and
  // flash writes stop the engine.
  if (a - memmap::kSramBase >= memmap::kSramSize) return;
  const std::uint32_t off = a - memmap::kSramBase;
  if (off + static_cast<std::uint32_t>(size) > memmap::kSramSize) {
    self.memory_changed_ = true;
    return;
  }
  // The hook runs before the store: compare with what memory holds now.
  std::uint64_t current = 0;
  std::memcpy(&current, self.bus_.sram().data() + off, static_cast<std::size_t>(size));
  const std::uint64_t mask = size >= 8 ? ~std::uint64_t{0} : ((std::uint64_t{1} << (8 * size)) - 1);
  if ((static_cast<std::uint64_t>(value) & mask) != current) self.memory_changed_ = true;
}

void IdleDetector::start_slice(std::uint64_t start, std::uint64_t end) {
  abandon();
  slice_end_ = end;
  if (backoff_ > 0) {
    --backoff_;
    return;
  }
  if (end - start < kMinSliceForProbe) return;
  state_ = State::Armed;
  next_check_ = start + kArmDelay;
}

void IdleDetector::abandon() {
  state_ = State::Idle;
  next_check_ = ~std::uint64_t{0};
}

void IdleDetector::give_up() {
  abandon();
  backoff_ = backoff_next_;
  if (backoff_next_ < kMaxBackoff) backoff_next_ *= 2;
}

void IdleDetector::snapshot(std::uint32_t pc, std::uint64_t cycle) {
  ++probes_;
  snap_pc_ = pc;
  snap_cycle_ = cycle;
  read_regs(snap_regs_);
  snap_activity_ = bus_.activity();
  snap_violations_ = violations_.all().size();
  memory_changed_ = false;
}

IdleDetector::Proof IdleDetector::on_block(std::uint32_t pc, std::uint64_t cycle) {
  if (state_ == State::Idle) return {};
  if (state_ == State::Armed) {
    state_ = State::Probing;
    attempts_ = 0;
    device_changes_ = 0;
    snapshot(pc, cycle);
    next_check_ = 0;  // look at every block start from now on
    return {};
  }
  if (pc != snap_pc_) {
    if (cycle - snap_cycle_ > kMaxPeriod) give_up();
    return {};
  }
  Regs now;
  read_regs(now);
  const Bus::Activity activity = bus_.activity();
  // What the loop did itself: come back to a different state, write a device, read a
  // time-dependent register, log a violation.
  const bool loop_same = !memory_changed_ && now == snap_regs_ &&
                         activity.device_writes == snap_activity_.device_writes &&
                         activity.time_dependent_reads == snap_activity_.time_dependent_reads &&
                         violations_.all().size() == snap_violations_;
  // A device generation that moved: usually an event (a flag rose), which says nothing
  // about whether the loop is idle, so the probe looks again from here; but a loop whose
  // own reads keep changing a device (a side-effecting read) ends it after a while.
  const bool devices_same = activity.device_generations == snap_activity_.device_generations;
  if (!loop_same || !devices_same) {
    if (!loop_same ? ++attempts_ > kMaxAttempts : ++device_changes_ > kMaxDeviceChanges) {
      give_up();
      return {};
    }
    snapshot(pc, cycle);
    return {};
  }
  attempts_ = 0;
  device_changes_ = 0;
  backoff_next_ = 1;
  Proof proof{cycle - snap_cycle_, activity.device_accesses != snap_activity_.device_accesses};
  snap_cycle_ = cycle;
  snap_activity_ = activity;
  return proof;
}

}  // namespace vsim
