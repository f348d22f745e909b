/*
 * Keeps three bit sets and a priority table, indexed by exception number, and decides from them
 * which exception the core takes. next_to_take compares the best pending and enabled candidate
 * with the execution priority; enter then moves the exception from pending to active, and leave
 * ends it. Several setters and leave notify the change listeners, so that the decision can be made
 * again.
 */
#include "exceptions.hpp"

#include <algorithm>

namespace vsim {

void ExceptionModel::reset() {
  pending_.reset();
  active_.reset();
  enabled_.reset();
  prio_.fill(0);
  prigroup_ = 0;
  // Reset, NMI and HardFault and the system exceptions without an enable bit are always
  // enabled; MemManage, BusFault, UsageFault and the device interrupts start disabled.
  for (unsigned n : {exc::kReset, exc::kNmi, exc::kHardFault, exc::kSvCall, exc::kDebugMonitor,
                     exc::kPendSv, exc::kSysTick})
    enabled_.set(n);
  changed();
}

void ExceptionModel::set_pending(unsigned number, bool pending) {
  if (number == 0 || number >= exc::kCount) return;
  if (pending_.test(number) == pending) return;
  pending_.set(number, pending);
  // Clearing a request adds no candidate, so only setting one notifies.
  if (pending) changed();
}

void ExceptionModel::set_active(unsigned number, bool active) {
  if (number == 0 || number >= exc::kCount) return;
  active_.set(number, active);
  changed();
}

void ExceptionModel::set_enabled(unsigned number, bool enabled) {
  // Numbers outside these two ranges are ignored, so the exceptions that reset() enables stay
  // enabled.
  const bool configurable = (number >= exc::kMemManage && number <= exc::kUsageFault) ||
                            (number >= exc::kFirstIrq && number < exc::kCount);
  if (!configurable || enabled_.test(number) == enabled) return;
  enabled_.set(number, enabled);
  if (enabled) changed();
}

bool ExceptionModel::enabled(unsigned number) const {
  return number < exc::kCount && enabled_.test(number);
}

void ExceptionModel::set_priority_byte(unsigned number, std::uint8_t value) {
  if (number < exc::kMemManage || number >= exc::kCount) return;
  // Exceptions 7-10 and 13 are reserved: their SHPR bytes read as zero.
  if ((number >= 7 && number <= 10) || number == 13) return;
  const std::uint8_t v = value & 0xF0;
  if (prio_[number] == v) return;
  prio_[number] = v;
  changed();
}

int ExceptionModel::priority(unsigned number) const {
  switch (number) {
    case exc::kReset: return -3;
    case exc::kNmi: return -2;
    case exc::kHardFault: return -1;
    default: return prio_[number];
  }
}

int ExceptionModel::group_priority(int priority) const {
  if (priority < 0) return priority;
  // PRIGROUP 5 gives the mask 0x3F, so priority 0x70 has group 0x40; PRIGROUP 7 masks the whole
  // byte and leaves no pre-emption among configurable priorities.
  const unsigned sub_mask = (2u << prigroup_) - 1u;
  return static_cast<int>(static_cast<unsigned>(priority) & ~sub_mask & 0xFFu);
}

int ExceptionModel::active_priority() const {
  int best = exc::kThreadPriority;
  if (!active_.any()) return best;
  for (unsigned n = 1; n < exc::kCount; ++n)
    if (active_.test(n)) best = std::min(best, group_priority(priority(n)));
  return best;
}

int ExceptionModel::execution_priority(const PriorityMasks& masks) const {
  int p = active_priority();
  if (masks.basepri != 0) p = std::min(p, group_priority(masks.basepri & 0xF0));
  if (masks.primask) p = std::min(p, 0);
  if (masks.faultmask) p = std::min(p, -1);
  return p;
}

unsigned ExceptionModel::highest_pending() const {
  if (!pending_.any()) return 0;
  unsigned best = 0;
  int best_prio = 0;
  // Taken at every slice boundary with a tick pending: visit only the candidates.
  const std::bitset<exc::kCount> candidates = pending_ & enabled_;
  // _Find_first and _Find_next return the bitset's size when no bit is left, which ends the loop.
  for (std::size_t n = candidates._Find_first(); n < exc::kCount; n = candidates._Find_next(n)) {
    if (n == 0) continue;
    const int p = priority(static_cast<unsigned>(n));
    if (best == 0 || p < best_prio) {  // strict: the lower number wins a tie
      best = static_cast<unsigned>(n);
      best_prio = p;
    }
  }
  return best;
}

std::optional<unsigned> ExceptionModel::next_to_take(const PriorityMasks& masks) const {
  const unsigned best = highest_pending();
  if (best == 0) return std::nullopt;
  // Full priority picks the candidate, but group priority decides pre-emption: with PRIGROUP 4, a
  // pending 0x40 does not interrupt an active 0x50, since both fall in group 0x40.
  if (group_priority(priority(best)) < execution_priority(masks)) return best;
  return std::nullopt;
}

// The number must be below exc::kCount, as std::bitset throws out_of_range beyond it.
void ExceptionModel::enter(unsigned number) {
  pending_.reset(number);
  active_.set(number);
}

void ExceptionModel::leave(unsigned number) {
  active_.reset(number);
  // With this handler gone the execution priority may relax, so a pending exception held back
  // until now can become takeable.
  changed();
}

std::vector<unsigned> ExceptionModel::pending_list() const {
  std::vector<unsigned> out;
  for (unsigned n = 1; n < exc::kCount; ++n)
    if (pending_.test(n)) out.push_back(n);
  return out;
}

std::vector<unsigned> ExceptionModel::active_list() const {
  std::vector<unsigned> out;
  for (unsigned n = 1; n < exc::kCount; ++n)
    if (active_.test(n)) out.push_back(n);
  return out;
}

}  // namespace vsim
