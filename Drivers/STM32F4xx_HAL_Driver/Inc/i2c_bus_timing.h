/* I2C master timing fields derived from the APB1 clock (RM0368, I2C_CR2/CCR/TRISE).
 * Pure functions with no register access, so they can be checked at compile time and on
 * the host. */
#ifndef I2C_BUS_TIMING_H
#define I2C_BUS_TIMING_H

#ifdef __cplusplus

#include <cstdint>

namespace i2c_bus_timing {

inline constexpr std::uint32_t standard_mode_max_hz = 100000U;
/* The peripheral needs at least 2 MHz on APB1 for standard mode and 4 MHz for fast mode. */
inline constexpr std::uint32_t standard_mode_min_pclk_hz = 2000000U;
inline constexpr std::uint32_t fast_mode_min_pclk_hz = 4000000U;

constexpr bool is_fast_mode(std::uint32_t scl_hz) { return scl_hz > standard_mode_max_hz; }

constexpr bool pclk_supports(std::uint32_t pclk_hz, std::uint32_t scl_hz)
{
  return pclk_hz >= (is_fast_mode(scl_hz) ? fast_mode_min_pclk_hz : standard_mode_min_pclk_hz);
}

/* CR2.FREQ: the APB1 clock in whole MHz. */
constexpr std::uint32_t frequency_field(std::uint32_t pclk_hz) { return pclk_hz / 1000000U; }

/* TRISE: the longest permitted SCL rise time (1000 ns standard, 300 ns fast) in APB1 cycles,
 * plus one. */
constexpr std::uint32_t rise_time_field(std::uint32_t pclk_hz, std::uint32_t scl_hz)
{
  const std::uint32_t mhz = frequency_field(pclk_hz);
  return is_fast_mode(scl_hz) ? (mhz * 300U) / 1000U + 1U : mhz + 1U;
}

constexpr std::uint32_t ceil_div(std::uint32_t n, std::uint32_t d) { return (n + d - 1U) / d; }

/* CCR field in standard mode: SCL high and low last CCR APB1 cycles each. Rounded up so the
 * bus never runs faster than asked; 4 is the smallest value the peripheral accepts. */
constexpr std::uint32_t standard_mode_ccr(std::uint32_t pclk_hz, std::uint32_t scl_hz)
{
  const std::uint32_t ccr = ceil_div(pclk_hz, 2U * scl_hz);
  return ccr < 4U ? 4U : ccr;
}

/* CCR field in fast mode: one SCL period is 3 CCR cycles (low:high = 2:1) or, with the
 * 16/9 duty, 25 CCR cycles (16:9). At least 1. */
constexpr std::uint32_t fast_mode_ccr(std::uint32_t pclk_hz, std::uint32_t scl_hz, bool duty_16_9)
{
  const std::uint32_t ccr = ceil_div(pclk_hz, (duty_16_9 ? 25U : 3U) * scl_hz);
  return ccr < 1U ? 1U : ccr;
}

static_assert(frequency_field(42000000U) == 42U);
static_assert(rise_time_field(42000000U, 100000U) == 43U);
static_assert(standard_mode_ccr(42000000U, 100000U) == 210U);
static_assert(standard_mode_ccr(2000000U, 100000U) == 10U);
static_assert(standard_mode_ccr(2000000U, 400000U) == 4U);
static_assert(rise_time_field(42000000U, 400000U) == 13U);
static_assert(fast_mode_ccr(42000000U, 400000U, false) == 35U);
static_assert(fast_mode_ccr(42000000U, 400000U, true) == 5U);
static_assert(!pclk_supports(1999999U, 100000U) && pclk_supports(2000000U, 100000U));
static_assert(!pclk_supports(3999999U, 400000U) && pclk_supports(4000000U, 400000U));

}  // namespace i2c_bus_timing

#endif
#endif
