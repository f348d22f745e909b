// The chip's pin multiplexer as the GPIO ports are programmed: peripherals that read a pin
// (USART RX, I2C SDA and SCL) ask here whether their AF reaches it.
#pragma once

#include <vector>

#include "core/pin_mux.hpp"
#include "periph/gpio.hpp"

namespace vsim {

class PinMuxTable : public PinMux {
 public:
  explicit PinMuxTable(std::vector<GpioPort*> ports);
  // False for a port the table does not hold.
  bool routed(char port, unsigned pin, unsigned af) const override;

 private:
  std::vector<const GpioPort*> ports_;
};

}  // namespace vsim
