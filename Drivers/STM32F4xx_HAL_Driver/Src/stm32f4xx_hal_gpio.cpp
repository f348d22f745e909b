/* Pin configuration and levels.
 *
 * Init, per pin n in the mask, in this order so a pin never drives a wrong level or
 * function while it changes mode:
 *   output or alternate: OSPEEDR[2n+1:2n] = speed, OTYPER[n] = open-drain bit;
 *   not analog: PUPDR[2n+1:2n] = pull;
 *   alternate: AFR[n/8] nibble n%8 = function;
 *   MODER[2n+1:2n] = mode;
 *   EXTI modes: SYSCFG clock on, SYSCFG_EXTICR[n/4] nibble n%4 = port,
 *               RTSR/FTSR[n] = edges, IMR[n] = interrupt, EMR[n] = event.
 * WritePin: one BSRR store (low half sets, high half resets).
 * TogglePin: one BSRR store resetting the pins that ODR shows high and setting the others. */
#include "stm32f4xx_hal.h"

namespace {

constexpr uint32_t pin_count = 16U;
/* MODER field values. */
constexpr uint32_t moder_output = 1U;
constexpr uint32_t moder_alternate = 2U;
constexpr uint32_t moder_analog = 3U;
constexpr uint32_t gpio_port_stride = GPIOB_BASE - GPIOA_BASE;

uint32_t port_index(const GPIO_TypeDef *port)
{
  return (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(port)) - GPIOA_BASE) / gpio_port_stride;
}

void assign_bit(volatile uint32_t &reg, uint32_t bit, bool on)
{
  if (on) {
    SET_BIT(reg, bit);
  } else {
    CLEAR_BIT(reg, bit);
  }
}

void route_exti_line(const GPIO_TypeDef *port, uint32_t pin, uint32_t mode)
{
  __HAL_RCC_SYSCFG_CLK_ENABLE();
  const uint32_t shift = SYSCFG_EXTICR_FIELD_WIDTH * (pin & 3U);
  MODIFY_REG(SYSCFG->EXTICR[pin >> 2U], 0xFUL << shift, port_index(port) << shift);
  const uint32_t line = 1UL << pin;
  assign_bit(EXTI->RTSR, line, (mode & GPIO_TRIGGER_RISING) != 0U);
  assign_bit(EXTI->FTSR, line, (mode & GPIO_TRIGGER_FALLING) != 0U);
  assign_bit(EXTI->IMR, line, (mode & GPIO_EXTI_IT) != 0U);
  assign_bit(EXTI->EMR, line, (mode & GPIO_EXTI_EVT) != 0U);
}

}  // namespace

extern "C" {

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, const GPIO_InitTypeDef *GPIO_Init)
{
  const uint32_t moder_value = GPIO_Init->Mode & GPIO_MODE;
  for (uint32_t pin = 0U; pin < pin_count; ++pin) {
    if ((GPIO_Init->Pin & (1UL << pin)) == 0U) {
      continue;
    }
    const uint32_t two_bit = 2U * pin;
    if (moder_value == moder_output || moder_value == moder_alternate) {
      MODIFY_REG(GPIOx->OSPEEDR, 3UL << two_bit, GPIO_Init->Speed << two_bit);
      MODIFY_REG(GPIOx->OTYPER, 1UL << pin,
                 ((GPIO_Init->Mode & GPIO_OUTPUT_TYPE) >> GPIO_OUTPUT_TYPE_Pos) << pin);
    }
    if (moder_value != moder_analog) {
      MODIFY_REG(GPIOx->PUPDR, 3UL << two_bit, GPIO_Init->Pull << two_bit);
    }
    if (moder_value == moder_alternate) {
      const uint32_t nibble = 4U * (pin & 7U);
      MODIFY_REG(GPIOx->AFR[pin >> 3U], 0xFUL << nibble, GPIO_Init->Alternate << nibble);
    }
    MODIFY_REG(GPIOx->MODER, 3UL << two_bit, moder_value << two_bit);
    if ((GPIO_Init->Mode & GPIO_EXTI_MODE) != 0U) {
      route_exti_line(GPIOx, pin, GPIO_Init->Mode);
    }
  }
}

GPIO_PinState HAL_GPIO_ReadPin(const GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin)
{
  return ((GPIOx->IDR & GPIO_Pin) != 0U) ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState)
{
  GPIOx->BSRR = (PinState != GPIO_PIN_RESET) ? (uint32_t)GPIO_Pin : ((uint32_t)GPIO_Pin << 16U);
}

void HAL_GPIO_TogglePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin)
{
  const uint32_t odr = GPIOx->ODR;
  GPIOx->BSRR = ((odr & GPIO_Pin) << 16U) | (~odr & GPIO_Pin);
}

}  // extern "C"
