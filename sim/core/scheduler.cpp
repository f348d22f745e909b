#include "scheduler.hpp"

namespace vsim {

Scheduler::Id Scheduler::at(Time when, Callback cb) {
  const Id id = next_id_++;
  const Time t = when < now_ ? now_ : when;
  queue_.push(Entry{t, id, false, std::move(cb)});
  pending_.emplace(id, std::make_pair(t, false));
  wakes_.emplace(t, id);
  return id;
}

Scheduler::Id Scheduler::at_quiet(Time when, Callback cb) {
  const Id id = next_id_++;
  const Time t = when < now_ ? now_ : when;
  queue_.push(Entry{t, id, true, std::move(cb)});
  pending_.emplace(id, std::make_pair(t, true));
  return id;
}

bool Scheduler::cancel(Id id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  if (!it->second.second) wakes_.erase({it->second.first, id});
  pending_.erase(it);
  return true;
}

void Scheduler::drop_cancelled_top() {
  while (!queue_.empty() && !pending_.contains(queue_.top().id)) queue_.pop();
}

std::optional<Time> Scheduler::next() const {
  const_cast<Scheduler*>(this)->drop_cancelled_top();
  if (queue_.empty()) return std::nullopt;
  return queue_.top().when;
}

void Scheduler::run_due(Time t) {
  for (;;) {
    drop_cancelled_top();
    if (queue_.empty() || queue_.top().when > t) break;
    // Move out before popping: the callback may schedule new events.
    Entry e = std::move(const_cast<Entry&>(queue_.top()));
    queue_.pop();
    pending_.erase(e.id);
    if (!e.quiet) wakes_.erase({e.when, e.id});
    now_ = e.when;
    ++events_run_;
    e.cb();
  }
  if (t > now_) now_ = t;
}

}  // namespace vsim
