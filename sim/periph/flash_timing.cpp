#include "periph/flash_timing.hpp"

#include <string>

#include "periph/flash_interface.hpp"
#include "periph/pwr.hpp"
#include "periph/rcc.hpp"

namespace vsim {

FlashTimingCheck::FlashTimingCheck(Rcc& rcc, FlashInterface& flash, Pwr& pwr)
    : rcc_(rcc), flash_(flash), pwr_(pwr) {
  rcc_.on_clock_change([this] { check(); });
  flash_.on_latency_change([this] { check(); });
  pwr_.on_vos_change([this] { check(); });
}

void FlashTimingCheck::check() {
  // Wait states and the regulator scale are chosen for the nominal HCLK (the data sheet's
  // limits leave room for the oscillator's tolerance).
  const std::uint32_t hclk = rcc_.nominal().hclk;
  // Worded only for a violation: the check runs at every clock change and every reset.
  const auto clock = [hclk] {
    return std::to_string(hclk / 1'000'000) + "." + std::to_string(hclk / 100'000 % 10) + " MHz";
  };

  const bool too_slow = hclk > FlashInterface::max_hclk_hz(flash_.latency());
  if (too_slow && !latency_too_slow_)
    flash_.violation("HCLK " + clock() + " with " + std::to_string(flash_.latency()) +
                     " wait states (allows up to " +
                     std::to_string(FlashInterface::max_hclk_hz(flash_.latency()) / 1'000'000) + " MHz)");
  latency_too_slow_ = too_slow;

  const bool too_low = hclk > pwr_.max_hclk_hz();
  if (too_low && !scale_too_low_)
    pwr_.violation("HCLK " + clock() + " in regulator scale " + std::to_string(pwr_.effective_scale()) +
                   " (allows up to " + std::to_string(pwr_.max_hclk_hz() / 1'000'000) + " MHz)");
  scale_too_low_ = too_low;
}

}  // namespace vsim
