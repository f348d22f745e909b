#include "periph/pin_mux_table.hpp"

namespace vsim {

bool PinMuxTable::routed(char port, unsigned pin, unsigned af) const {
  for (const GpioPort* p : ports_)
    if (p->port() == port) return p->routed(pin, af);
  return false;
}

}  // namespace vsim
