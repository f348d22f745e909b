// The board's single event queue on virtual time.
//
// Peripherals never keep their own notion of time: they ask `now()` and schedule their own
// events ("the shift register is empty", "the PLL has locked", "SysTick reached zero"). The
// CPU runs in slices that end at the next scheduled event; an MMIO access first brings the
// queue up to the access time, so a register read always sees every event that is due by then.
//
// An `Event` is an object its model owns (a member, next to the state it changes). Scheduling
// links it into the queue and cancelling unlinks it, so neither allocates: the queue is two
// intrusive lists sorted by due time, and boards keep a handful of events armed at once, so a
// linear insert costs less than any heap. Scheduling an armed event moves it; cancelling an idle
// one does nothing; an event unlinks itself when its owner goes away.
//
// Events due at the same time run in the order they were scheduled, so a run is a pure
// function of the image and the scenario.
//
// A *quiet* event changes nothing the CPU can observe without an MMIO access (a bit leaving
// the UART pin, an SCL edge drawn for the waveform); it does not end a CPU slice. It still
// runs before any MMIO access at or after its time, and before the slice's end time is
// committed, so nothing can ever see the state without it.
//
// A *folded* event is one whose owner can say, at any moment, that running it late changes
// nothing the CPU could notice without a device access: the edges inside an I2C byte, while
// the bus carries only the master and its target. Such an event names a FoldCondition; while
// the condition holds, the CPU neither ends its slice at the event nor stops an idle skip
// there (unless the loop reads a device that follows the pins, which an edge does change):
// the event runs when the clock is next caught up, still in time order and at its own time.
// The condition is asked afresh each time, so an event armed while the bus was predictable
// is seen again as soon as another party takes part.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "time.hpp"

namespace vsim {

class Scheduler;

// Whether the folded events that name it may run late now (see above).
class FoldCondition {
 public:
  virtual bool holds() const = 0;

 protected:
  ~FoldCondition() = default;
};

// A callback with its own storage: a small callable kept inline (typically `[this]`), run with
// how late it runs, i.e. how far the clock being caught up to lies past the event's due time
// (0 when the queue reached the event exactly; more when a quiet event is caught up by an
// access or a slice that went past it). now() is always the event's own due time.
class Event {
 public:
  Event() = default;
  template <class F>
  explicit Event(F fn) {
    bind(std::move(fn));
  }
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets what the event runs; `fn(Time late)`. Must not be changed while armed.
  template <class F>
  void bind(F fn) {
    static_assert(sizeof(F) <= kStorage && alignof(F) <= alignof(std::max_align_t),
                  "an event callback keeps a few pointers at most (capture `this`)");
    static_assert(std::is_trivially_copyable_v<F> && std::is_trivially_destructible_v<F>,
                  "an event callback must not own resources");
    static_assert(std::is_invocable_v<F&, Time>, "an event callback takes its lateness");
    ::new (static_cast<void*>(storage_)) F(std::move(fn));
    invoke_ = [](Event& e, Time late) { (*std::launder(reinterpret_cast<F*>(e.storage_)))(late); };
  }

  // Folds the event while `c` holds (nullptr: never). Set while the event is idle.
  void fold_while(const FoldCondition* c) noexcept { fold_ = c; }

  bool armed() const noexcept { return sched_ != nullptr; }
  // Due time while armed.
  Time when() const noexcept { return when_; }

 private:
  friend class Scheduler;
  static constexpr std::size_t kStorage = 4 * sizeof(void*);

  alignas(std::max_align_t) unsigned char storage_[kStorage] = {};
  void (*invoke_)(Event&, Time) = nullptr;
  Scheduler* sched_ = nullptr;  // set while armed
  Event* prev_ = nullptr;
  Event* next_ = nullptr;
  Time when_ = 0;
  std::uint64_t seq_ = 0;  // scheduling order, breaks ties at equal times
  const FoldCondition* fold_ = nullptr;
  bool quiet_ = false;
};

class Scheduler {
 public:
  Scheduler() = default;
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  Time now() const noexcept { return now_; }

  // Arms `e` at absolute time `when` (clamped to now), moving it if it was armed already.
  void at(Event& e, Time when) { arm(e, when, false); }
  void after(Event& e, Time delay) { arm(e, now_ + delay, false); }
  void at_quiet(Event& e, Time when) { arm(e, when, true); }
  void after_quiet(Event& e, Time delay) { arm(e, now_ + delay, true); }

  // Disarms `e`; nothing happens if it is idle (never armed, already run or cancelled).
  // Inline: the nets cancel their rise at every edge that drives them, mostly with none armed.
  void cancel(Event& e) noexcept {
    if (e.sched_ == this) unlink(e.quiet_ ? quiets_ : wakes_, e);
  }

  // Time of the earliest pending event, if any.
  std::optional<Time> next() const noexcept {
    const Event* e = first();
    if (e == nullptr) return std::nullopt;
    return e->when_;
  }
  // Time of the earliest pending event that is not quiet: where the next CPU slice must end.
  std::optional<Time> next_wake() const noexcept {
    if (wakes_.head == nullptr) return std::nullopt;
    return wakes_.head->when_;
  }

  // For an event that plays a run of its owner's quiet edges when it runs late, up to
  // `caught_up` (its due time plus its lateness): whether the edge due at `t` joins the run.
  // It does while it is due by then and no other event is due before or with it, so the
  // edges keep their order with the rest of the board; otherwise it is armed on its own.
  bool joins_run(Time t, Time caught_up) const noexcept {
    return t <= caught_up && !due(wakes_, t) && !due(quiets_, t);
  }

  // As next() and next_wake(), passing over the events that are folded now.
  std::optional<Time> next_unfolded() const;
  // Asked at every device access: the common answers (none, or a head that never folds) are
  // given inline.
  std::optional<Time> next_unfolded_wake() const {
    const Event* w = wakes_.head;
    if (w == nullptr) return std::nullopt;
    if (w->fold_ == nullptr) return w->when_;
    w = first_unfolded(wakes_);
    if (w == nullptr) return std::nullopt;
    return w->when_;
  }

  // Moves the clock forward to `t` (never backward), running every event due at or before
  // `t` in time order; each callback sees now() equal to its own time. True if any event ran.
  // Inline because the CPU calls it on every device access, and usually nothing is due.
  bool advance_to(Time t) {
    if (due(wakes_, t) || due(quiets_, t)) {
      run_due(t);
      return true;
    }
    if (t > now_) now_ = t;
    return false;
  }

  // Number of events run since construction (for statistics and idle detection).
  std::uint64_t events_run() const noexcept { return events_run_; }
  // Of those, the events that ran folded (their condition held when they ran), counted only
  // from count_folded(true) on: asking each event's condition as it runs is a cost that only
  // a benchmark's figures need.
  std::uint64_t folded_run() const noexcept { return folded_run_; }
  void count_folded(bool on) noexcept { count_folded_ = on; }

 private:
  struct List {
    Event* head = nullptr;
    Event* tail = nullptr;
  };
  static bool due(const List& l, Time t) noexcept { return l.head != nullptr && l.head->when_ <= t; }
  static bool before(const Event& a, const Event& b) noexcept {
    return a.when_ != b.when_ ? a.when_ < b.when_ : a.seq_ < b.seq_;
  }
  const Event* first() const noexcept;
  static const Event* first_unfolded(const List& l);
  // Inline for the common cases, an idle event that goes last in its list (edges are mostly
  // armed in time order) or first (a wire's rise, due long before the frame end or the tick
  // behind it): a few stores. Everything else takes the walk in arm_moving().
  void arm(Event& e, Time when, bool quiet) {
    assert(e.invoke_ != nullptr && "an event is bound before it is armed");
    if (when < now_) when = now_;
    List& l = quiet ? quiets_ : wakes_;
    if (e.sched_ != nullptr) return arm_moving(e, when, quiet);
    if (l.tail == nullptr || l.tail->when_ <= when) {
      e.prev_ = l.tail;
      e.next_ = nullptr;
      (l.tail != nullptr ? l.tail->next_ : l.head) = &e;
      l.tail = &e;
    } else if (when < l.head->when_) {
      // Strictly earlier: an event due with the head goes after it (it is scheduled later).
      e.prev_ = nullptr;
      e.next_ = l.head;
      l.head->prev_ = &e;
      l.head = &e;
    } else {
      return arm_moving(e, when, quiet);
    }
    e.when_ = when;
    e.seq_ = seq_++;
    e.quiet_ = quiet;
    e.sched_ = this;
  }
  void arm_moving(Event& e, Time when, bool quiet);
  static void unlink(List& l, Event& e) noexcept;
  void run_due(Time t);

  Time now_ = 0;
  std::uint64_t seq_ = 0;
  std::uint64_t events_run_ = 0;
  std::uint64_t folded_run_ = 0;
  bool count_folded_ = false;
  List wakes_;   // waking events, sorted by (when, seq)
  List quiets_;  // quiet events, sorted by (when, seq)
};

}  // namespace vsim
