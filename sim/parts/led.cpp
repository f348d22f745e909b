/*
 * Copies the net's level at construction, then records each reported change.
 */
#include "parts/led.hpp"

namespace vsim {

Led::Led(Net& net) : on_(net.level()) {
  net.on_change([this](bool level, Time t) {
    on_ = level;
    edges_.push({t, level});
  });
}

}  // namespace vsim
