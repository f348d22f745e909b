// How a peripheral model asks for an interrupt: it raises its NVIC line (device interrupt
// number, 0..84). The exception model latches the pending bit; whether and when the core takes
// it depends on the enable, priority and PRIMASK state, exactly as on the chip.
#pragma once

namespace vsim {

class IrqSink {
 public:
  virtual ~IrqSink() = default;
  virtual void raise_irq(unsigned irqn) = 0;
};

}  // namespace vsim
