#include "core/listeners.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace vsim {
namespace {

// Whatever a subscriber is (a small lambda kept inline, a std::function, a lambda owning a
// resource, a mutable one), each is called in the order it was added, with the arguments, and
// keeps its own state between calls; an empty std::function is not added.
TEST(Listeners, EveryKindOfSubscriberIsCalledInOrderAndKeepsItsState) {
  std::string log;
  Listeners<char, int> list;
  list.add([&log](char c, int n) { log += std::string(1, c) + std::to_string(n) + "i "; });
  list.add(std::function<void(char, int)>([&log](char c, int) { log += std::string(1, c) + "f "; }));
  list.add(std::function<void(char, int)>{});
  auto owned = std::make_shared<std::string>("s");
  list.add([owned, &log](char, int n) { log += *owned + std::to_string(n) + ' '; });
  list.add([&log, calls = 0](char, int) mutable { log += "m" + std::to_string(++calls) + ' '; });
  owned.reset();  // the list keeps what the lambda holds alive

  list('x', 1);
  list('y', 2);
  EXPECT_EQ(log, "x1i xf s1 m1 y2i yf s2 m2 ");
}

}  // namespace
}  // namespace vsim
