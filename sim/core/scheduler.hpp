// The board's single event queue on virtual time.
//
// Peripherals never keep their own notion of time: they ask `now()` and schedule callbacks
// ("the shift register is empty", "the PLL has locked", "SysTick reached zero"). The CPU runs
// in slices that end at the next scheduled event; an MMIO access first brings the queue up to
// the access time, so a register read always sees every event that is due by then.
//
// Events due at the same time run in the order they were scheduled, so a run is a pure
// function of the image and the scenario.
//
// A *quiet* event changes nothing the CPU can observe without an MMIO access (a bit leaving
// the UART pin, an SCL edge drawn for the waveform); it does not end a CPU slice. It still
// runs before any MMIO access at or after its time, and before the slice's end time is
// committed, so nothing can ever see the state without it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <set>
#include <utility>
#include <unordered_map>
#include <vector>

#include "time.hpp"

namespace vsim {

class Scheduler {
 public:
  using Callback = std::function<void()>;
  using Id = std::uint64_t;

  Time now() const noexcept { return now_; }

  // Schedules `cb` at absolute time `when` (clamped to now). Returns an id for cancel().
  Id at(Time when, Callback cb);
  Id after(Time delay, Callback cb) { return at(now_ + delay, std::move(cb)); }
  Id at_quiet(Time when, Callback cb);
  Id after_quiet(Time delay, Callback cb) { return at_quiet(now_ + delay, std::move(cb)); }

  // Cancels a pending event; returns false if it already ran or never existed.
  bool cancel(Id id);

  // Time of the earliest pending event, if any.
  std::optional<Time> next() const;
  // Time of the earliest pending event that is not quiet: where the next CPU slice must end.
  std::optional<Time> next_wake() const {
    if (wakes_.empty()) return std::nullopt;
    return wakes_.begin()->first;
  }

  // Moves the clock forward to `t` (never backward), running every event due at or before
  // `t` in time order; each callback sees now() equal to its own time. Inline because the CPU
  // calls it on every device access, and usually nothing is due.
  void advance_to(Time t) {
    if (!queue_.empty() && queue_.top().when <= t) {
      run_due(t);
    } else if (t > now_) {
      now_ = t;
    }
  }

  // Number of events run since construction (for statistics and idle detection).
  std::uint64_t events_run() const noexcept { return events_run_; }

 private:
  struct Entry {
    Time when;
    Id id;
    bool quiet;
    Callback cb;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.when != b.when ? a.when > b.when : a.id > b.id;
    }
  };
  void drop_cancelled_top();
  void run_due(Time t);

  Time now_ = 0;
  Id next_id_ = 1;
  std::uint64_t events_run_ = 0;
  std::priority_queue<Entry, std::vector<Entry>, Later> queue_;
  // Scheduled and neither run nor cancelled: id -> (time, quiet).
  std::unordered_map<Id, std::pair<Time, bool>> pending_;
  // Waking (non-quiet) events ordered by time, for next_wake().
  std::set<std::pair<Time, Id>> wakes_;
};

}  // namespace vsim
