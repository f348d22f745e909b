/*
 * Finds an instance row's interrupt lines by position and its pin routes by signal name.
 */
#include "core/instance.hpp"

#include <stdexcept>

namespace vsim {

unsigned Instance::irq(std::size_t output) const {
  if (output >= irqs.size())
    throw std::invalid_argument(name + ": the instance row gives no NVIC line for interrupt output " +
                                std::to_string(output));
  // A kNoIrq entry passes the range check and is returned as it stands.
  return irqs[output];
}

const PinRoute& Instance::pin(std::string_view signal) const {
  // A signal listed twice yields its first route.
  for (const PinRoute& p : pins)
    if (p.signal == signal) return p;
  throw std::invalid_argument(name + ": the instance row routes no " + std::string(signal) + " signal");
}

}  // namespace vsim
