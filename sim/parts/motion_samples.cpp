#include "motion_samples.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace vsim {

namespace {

std::int16_t counts(double g_fraction) {
  return static_cast<std::int16_t>(std::lround(g_fraction * MotionSamples::kOneG));
}

}  // namespace

MotionSamples::MotionSamples(Time period) : period_(period) {
  if (period < ms(1)) throw std::invalid_argument("motion period below 1 ms");
}

AccelSample MotionSamples::at(Time t) const {
  // Phases from the integer time modulo the period, so the angle keeps full precision however
  // long the run has been going.
  const double turn = static_cast<double>(t % period_) / static_cast<double>(period_);
  const Time rock_period = period_ * 3 / 7;
  const double rock = static_cast<double>(t % rock_period) / static_cast<double>(rock_period);
  const double a = 2 * std::numbers::pi * turn;
  const double b = 2 * std::numbers::pi * rock;
  return AccelSample{counts(std::sin(a)), counts(0.125 * std::sin(b)), counts(std::cos(a))};
}

}  // namespace vsim
