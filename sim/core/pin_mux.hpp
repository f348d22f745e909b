// Which alternate function each pin is switched to, as the GPIO blocks are programmed.
// A peripheral drives or reads its pins only while the pin is in alternate-function mode
// with that peripheral's AF number selected; otherwise its signal does not reach the board.
#pragma once

#include <cstdint>

namespace vsim {

class PinMux {
 public:
  virtual ~PinMux() = default;
  // port: 'A'..'H'; pin: 0..15; af: 0..15.
  virtual bool routed(char port, unsigned pin, unsigned af) const = 0;

  // Moves on whenever a pin may have gone to or from an alternate function, so a model that
  // keeps what routed() answered asks again only then, not at every edge on its pins.
  std::uint64_t routing_generation() const noexcept { return routing_generation_; }

 protected:
  // An implementation calls this after every change that can alter a routed() answer.
  void routing_changed() noexcept { ++routing_generation_; }

 private:
  std::uint64_t routing_generation_ = 0;
};

}  // namespace vsim
