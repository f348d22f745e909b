// The user LED LD2 on the PA5 net: lit while the net is high (PA5 drives it through a
// resistor to ground). Records every change with its virtual time.
#pragma once

#include <cstddef>
#include <vector>

#include "core/net.hpp"
#include "core/time.hpp"

namespace vsim {

struct LedEdge {
  Time time;
  bool on;
  bool operator==(const LedEdge&) const = default;
};

class Led {
 public:
  explicit Led(Net& net);
  Led(const Led&) = delete;
  Led& operator=(const Led&) = delete;

  bool on() const noexcept { return on_; }
  const std::vector<LedEdge>& edges() const noexcept { return edges_; }
  std::size_t toggle_count() const noexcept { return edges_.size(); }

 private:
  bool on_;
  std::vector<LedEdge> edges_;
};

}  // namespace vsim
