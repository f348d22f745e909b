/*
 * Hands each routing query to the GPIO port with the matching letter and reports those ports'
 * routing changes as the table's own.
 */
#include "periph/pin_mux_table.hpp"

namespace vsim {

PinMuxTable::PinMuxTable(std::vector<GpioPort*> ports) : ports_(ports.begin(), ports.end()) {
  // The callback holds this table's address, so the table must stay in place while the ports can
  // still call it.
  for (GpioPort* p : ports) p->on_routing_change([this] { routing_changed(); });
}

bool PinMuxTable::routed(char port, unsigned pin, unsigned af) const {
  for (const GpioPort* p : ports_)
    if (p->port() == port) return p->routed(pin, af);
  return false;
}

}  // namespace vsim
