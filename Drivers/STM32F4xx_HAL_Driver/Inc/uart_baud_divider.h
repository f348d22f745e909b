/* USART_BRR from the peripheral clock and the baud rate (RM0368, fractional baud-rate
 * generator). Pure functions, checked at compile time and usable on the host. */
#ifndef UART_BAUD_DIVIDER_H
#define UART_BAUD_DIVIDER_H

#ifdef __cplusplus

#include <cstdint>

namespace uart_baud_divider {

/* The arithmetic stays in 32 bits (no 64-bit division in the image); it holds for every
 * bus clock up to this bound, above the chip's 84 MHz maximum. */
inline constexpr std::uint32_t max_pclk_hz = 85000000U;

/* 16-times oversampling: USARTDIV = pclk / (16 * baud) is formed to two decimal places
 * (truncated), then its fraction is rounded to the nearest 1/16. A fraction that rounds up
 * to a whole carries into the mantissa, which the addition does by itself: BRR holds the
 * mantissa above the 4-bit fraction. */
constexpr std::uint32_t brr(std::uint32_t pclk_hz, std::uint32_t baud)
{
  const std::uint32_t div_hundredths = (25U * pclk_hz) / (4U * baud);
  const std::uint32_t fraction = ((div_hundredths % 100U) * 16U + 50U) / 100U;
  return ((div_hundredths / 100U) << 4U) + fraction;
}

static_assert(25ULL * max_pclk_hz <= 0xFFFFFFFFULL);
static_assert(brr(42000000U, 115200U) == 0x016CU);
static_assert(brr(84000000U, 115200U) == 0x02D9U);
static_assert(brr(16000000U, 9600U) == 0x0683U);
/* 16 MHz / 16 / 1000000 baud = 1.00: exact, no fraction. */
static_assert(brr(16000000U, 1000000U) == 0x0010U);
/* 0.98 rounds to 16/16 and carries: 2.98 -> mantissa 3, fraction 0. */
static_assert(brr(16000000U, 335570U) == 0x0030U);

}  // namespace uart_baud_divider

#endif
#endif
