/* I2C master timing fields in standard mode, derived from the APB1 clock (RM0368,
 * I2C_CR2/CCR/TRISE). Pure functions with no register access, so they can be checked at
 * compile time and on the host. */
#ifndef I2C_BUS_TIMING_H
#define I2C_BUS_TIMING_H

#ifdef __cplusplus

#include <cstdint>

namespace i2c_bus_timing {

inline constexpr std::uint32_t standard_mode_max_hz = 100000U;
/* The peripheral needs at least 2 MHz on APB1 for standard mode. */
inline constexpr std::uint32_t standard_mode_min_pclk_hz = 2000000U;

/* CR2.FREQ: the APB1 clock in whole MHz. */
constexpr std::uint32_t frequency_field(std::uint32_t pclk_hz) { return pclk_hz / 1000000U; }

/* TRISE: the longest permitted SCL rise time of standard mode (1000 ns) in APB1 cycles, plus
 * one. */
constexpr std::uint32_t rise_time_field(std::uint32_t pclk_hz) { return frequency_field(pclk_hz) + 1U; }

/* CCR field: SCL high and low last CCR APB1 cycles each. Rounded up so the bus never runs
 * faster than asked; 4 is the smallest value the peripheral accepts. */
constexpr std::uint32_t standard_mode_ccr(std::uint32_t pclk_hz, std::uint32_t scl_hz)
{
  const std::uint32_t ccr = (pclk_hz + 2U * scl_hz - 1U) / (2U * scl_hz);
  return ccr < 4U ? 4U : ccr;
}

static_assert(frequency_field(42000000U) == 42U);
static_assert(rise_time_field(42000000U) == 43U);
static_assert(standard_mode_ccr(42000000U, 100000U) == 210U);
static_assert(standard_mode_ccr(2000000U, 100000U) == 10U);
/* A slower bus rounds up, so SCL stays at or below the request. */
static_assert(standard_mode_ccr(42000000U, 99999U) == 211U);
static_assert(standard_mode_ccr(2000000U, 100000U * 4U / 5U) == 13U);

}  // namespace i2c_bus_timing

#endif
#endif
