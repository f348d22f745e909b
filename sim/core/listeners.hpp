// The subscriber list behind every `on_...` of the models, the parts and the board.
//
// Subscribing adds to the list and never replaces: the board's recorder, a trace and a test
// can all watch the same source, and none can unhook another. Subscribers are added while the
// board is wired, so notifying allocates nothing. They are called in the order they were added.
//
// Every wire edge passes through several of these lists (the AF output to its pin, the net to
// its readers, the pin to the EXTI), so a call is one indirect call through a plain function
// pointer: a small callable that owns nothing (`[this]`, `[this, pin, &out]`) is kept
// inline, anything else (a std::function, a lambda holding a shared_ptr) on the heap, owned
// by the list.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace vsim {

template <class... Args>
class Listeners {
 public:
  template <class F>
  void add(F fn) {
    static_assert(std::is_invocable_v<F&, Args...>, "a listener takes the source's arguments");
    if constexpr (std::is_constructible_v<bool, const F&>) {
      if (!static_cast<bool>(fn)) return;  // an empty std::function or a null pointer
    }
    Item item;
    if constexpr (kInline<F>) {
      ::new (static_cast<void*>(item.storage)) F(std::move(fn));
      item.call = [](Item& i, Args... args) { (*std::launder(reinterpret_cast<F*>(i.storage)))(args...); };
    } else {
      auto owned = std::make_shared<F>(std::move(fn));
      ::new (static_cast<void*>(item.storage)) F*(owned.get());
      item.call = [](Item& i, Args... args) { (**std::launder(reinterpret_cast<F**>(i.storage)))(args...); };
      owned_.push_back(std::move(owned));
    }
    items_.push_back(item);
  }
  void operator()(Args... args) const {
    for (Item& item : items_) item.call(item, args...);
  }
  bool empty() const noexcept { return items_.empty(); }

 private:
  static constexpr std::size_t kStorage = 3 * sizeof(void*);
  struct Item {
    void (*call)(Item&, Args...);
    alignas(void*) unsigned char storage[kStorage];
  };
  template <class F>
  static constexpr bool kInline = sizeof(F) <= kStorage && alignof(F) <= alignof(void*) &&
                                  std::is_trivially_copyable_v<F> && std::is_trivially_destructible_v<F>;

  // Calling a listener may change its own state (a mutable lambda), not the list.
  mutable std::vector<Item> items_;
  std::vector<std::shared_ptr<void>> owned_;
};

}  // namespace vsim
