// The subscriber list behind every `on_...` of the models, the parts and the board.
//
// Subscribing adds to the list and never replaces: the board's recorder, a trace and a test
// can all watch the same source, and none can unhook another. Subscribers are added while the
// board is wired, so notifying allocates nothing. They are called in the order they were added.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace vsim {

template <class... Args>
class Listeners {
 public:
  using Fn = std::function<void(Args...)>;

  void add(Fn fn) {
    if (fn) items_.push_back(std::move(fn));
  }
  void operator()(Args... args) const {
    for (const Fn& fn : items_) fn(args...);
  }
  bool empty() const noexcept { return items_.empty(); }

 private:
  std::vector<Fn> items_;
};

}  // namespace vsim
