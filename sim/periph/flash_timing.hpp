// Watches that HCLK never exceeds what the flash wait states and the regulator scale allow.
//
// At 2.7-3.6 V the flash needs one wait state per 30 MHz of HCLK (0 WS up to 30 MHz, 1 WS up
// to 60, 2 WS up to 84); scale 3 allows 60 MHz and scale 2 84 MHz. The check runs whenever
// HCLK, LATENCY or the regulator scale changes, and records one violation, with the time, each
// time the combination becomes too fast. Raising the latency before the clock, and lowering
// the clock before the latency, is the firmware's job; this catches the wrong order.
#pragma once

#include <cstdint>


namespace vsim {

class Rcc;
class FlashInterface;
class Pwr;

class FlashTimingCheck {
 public:
  // Subscribes to the three models; they must outlive this object.
  // A violation is recorded under the block whose setting is too slow (FLASH, PWR).
  FlashTimingCheck(Rcc& rcc, FlashInterface& flash, Pwr& pwr);
  FlashTimingCheck(const FlashTimingCheck&) = delete;
  FlashTimingCheck& operator=(const FlashTimingCheck&) = delete;

  void check();

 private:
  Rcc& rcc_;
  FlashInterface& flash_;
  Pwr& pwr_;
  bool latency_too_slow_ = false;
  bool scale_too_low_ = false;
};

}  // namespace vsim
