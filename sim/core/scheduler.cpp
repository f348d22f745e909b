#include "scheduler.hpp"

#include <algorithm>

namespace vsim {

Event::~Event() {
  if (sched_ != nullptr) sched_->cancel(*this);
}

Scheduler::~Scheduler() {
  // Events outliving the queue must not try to unlink from it.
  for (List* l : {&wakes_, &quiets_}) {
    for (Event* e = l->head; e != nullptr;) {
      Event* next = e->next_;
      e->sched_ = nullptr;
      e->prev_ = e->next_ = nullptr;
      e = next;
    }
  }
}

const Event* Scheduler::first() const noexcept {
  const Event* w = wakes_.head;
  const Event* q = quiets_.head;
  if (w == nullptr) return q;
  if (q == nullptr) return w;
  return before(*q, *w) ? q : w;
}

const Event* Scheduler::first_unfolded(const List& l) {
  // The events of one byte share one condition: ask it once per walk.
  const FoldCondition* asked = nullptr;
  bool held = false;
  for (const Event* e = l.head; e != nullptr; e = e->next_) {
    if (e->fold_ == nullptr) return e;
    if (e->fold_ != asked) {
      asked = e->fold_;
      held = asked->holds();
    }
    if (!held) return e;
  }
  return nullptr;
}

std::optional<Time> Scheduler::next_unfolded() const {
  const Event* w = first_unfolded(wakes_);
  const Event* q = first_unfolded(quiets_);
  if (w == nullptr && q == nullptr) return std::nullopt;
  if (w == nullptr) return q->when_;
  if (q == nullptr) return w->when_;
  return std::min(w->when_, q->when_);
}

void Scheduler::unlink(List& l, Event& e) noexcept {
  (e.prev_ != nullptr ? e.prev_->next_ : l.head) = e.next_;
  (e.next_ != nullptr ? e.next_->prev_ : l.tail) = e.prev_;
  e.prev_ = e.next_ = nullptr;
  e.sched_ = nullptr;
}

void Scheduler::arm_moving(Event& e, Time when, bool quiet) {
  // An event moved to where it already stands (the I2C master's byte end, re-armed at every
  // SCL rise at the time it had) keeps its place: every other event's sequence number is
  // lower than the new one, so the order is the same as after unlinking and inserting again.
  if (e.sched_ == this && e.quiet_ == quiet && (e.prev_ == nullptr || e.prev_->when_ <= when) &&
      (e.next_ == nullptr || e.next_->when_ > when)) {
    e.when_ = when;
    e.seq_ = seq_++;
    return;
  }
  cancel(e);
  e.when_ = when;
  e.seq_ = seq_++;
  e.quiet_ = quiet;
  e.sched_ = this;
  List& l = quiet ? quiets_ : wakes_;
  // New events are mostly the latest, so the walk starts at the tail. The new event has the
  // highest sequence number, so it goes after every event due at the same time.
  Event* after = l.tail;
  while (after != nullptr && after->when_ > e.when_) after = after->prev_;
  e.prev_ = after;
  e.next_ = after != nullptr ? after->next_ : l.head;
  (after != nullptr ? after->next_ : l.head) = &e;
  (e.next_ != nullptr ? e.next_->prev_ : l.tail) = &e;
}

void Scheduler::run_due(Time t) {
  for (;;) {
    // The earliest event is the head of one of the two lists: it leaves from the front. A due
    // quiet head is due before a wake head that is not, so one comparison of the two decides.
    Event* const w = wakes_.head;
    Event* const q = quiets_.head;
    Event* e;
    List* l;
    if (q != nullptr && q->when_ <= t && (w == nullptr || before(*q, *w))) {
      e = q;
      l = &quiets_;
    } else if (w != nullptr && w->when_ <= t) {
      e = w;
      l = &wakes_;
    } else {
      break;
    }
    Event* const next = e->next_;
    l->head = next;
    (next != nullptr ? next->prev_ : l->tail) = nullptr;
    e->next_ = nullptr;
    e->sched_ = nullptr;
    now_ = e->when_;
    ++events_run_;
    if (count_folded_ && e->fold_ != nullptr && e->fold_->holds()) ++folded_run_;
    // Unlinked first: the callback may arm its own event again.
    e->invoke_(*e, t - e->when_);
  }
  if (t > now_) now_ = t;
}

}  // namespace vsim
