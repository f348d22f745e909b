// Which alternate function each pin is switched to, as the GPIO blocks are programmed.
// A peripheral drives or reads its pins only while the pin is in alternate-function mode
// with that peripheral's AF number selected; otherwise its signal does not reach the board.
#pragma once

namespace vsim {

class PinMux {
 public:
  virtual ~PinMux() = default;
  // port: 'A'..'H'; pin: 0..15; af: 0..15.
  virtual bool routed(char port, unsigned pin, unsigned af) const = 0;
};

}  // namespace vsim
