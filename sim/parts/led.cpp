#include "parts/led.hpp"

namespace vsim {

Led::Led(Net& net) : on_(net.level()) {
  net.on_change([this](bool level, Time t) {
    on_ = level;
    if (edges_.size() == 2 * kKeptEdges) {
      edges_.erase(edges_.begin(), edges_.begin() + kKeptEdges);
      dropped_ += kKeptEdges;
    }
    edges_.push_back({t, level});
  });
}

}  // namespace vsim
