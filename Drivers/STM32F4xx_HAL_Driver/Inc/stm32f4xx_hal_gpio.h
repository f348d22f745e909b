/* General-purpose I/O: pin configuration, level read/write, and EXTI routing of inputs. */
#ifndef STM32F4XX_HAL_GPIO_H
#define STM32F4XX_HAL_GPIO_H

#include "stm32f4xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One set of Mode, Pull, Speed and Alternate values covers all the pins combined in Pin, so pins
   that need different settings take separate HAL_GPIO_Init calls. */
typedef struct {
  uint32_t Pin;       /* GPIO_PIN_* combined */
  uint32_t Mode;      /* GPIO_MODE_* */
  uint32_t Pull;      /* GPIO_NOPULL, GPIO_PULLUP, GPIO_PULLDOWN */
  uint32_t Speed;     /* GPIO_SPEED_FREQ_* */
  uint32_t Alternate; /* GPIO_AFx_*, used by the alternate-function modes */
} GPIO_InitTypeDef;

typedef enum {
  GPIO_PIN_RESET = 0U,
  GPIO_PIN_SET
} GPIO_PinState;

/* Pin n is the mask 1 << n, so masks can be ORed to name several pins of one port. */
#define GPIO_PIN_0   ((uint16_t)0x0001U)
#define GPIO_PIN_1   ((uint16_t)0x0002U)
#define GPIO_PIN_2   ((uint16_t)0x0004U)
#define GPIO_PIN_3   ((uint16_t)0x0008U)
#define GPIO_PIN_4   ((uint16_t)0x0010U)
#define GPIO_PIN_5   ((uint16_t)0x0020U)
#define GPIO_PIN_6   ((uint16_t)0x0040U)
#define GPIO_PIN_7   ((uint16_t)0x0080U)
#define GPIO_PIN_8   ((uint16_t)0x0100U)
#define GPIO_PIN_9   ((uint16_t)0x0200U)
#define GPIO_PIN_10  ((uint16_t)0x0400U)
#define GPIO_PIN_11  ((uint16_t)0x0800U)
#define GPIO_PIN_12  ((uint16_t)0x1000U)
#define GPIO_PIN_13  ((uint16_t)0x2000U)
#define GPIO_PIN_14  ((uint16_t)0x4000U)
#define GPIO_PIN_15  ((uint16_t)0x8000U)
#define GPIO_PIN_All ((uint16_t)0xFFFFU)

/* Mode encoding: bits 1..0 = MODER value, bit 4 = open-drain output type, bit 16 = EXTI
 * interrupt request, bit 17 = EXTI event request, bit 20 = rising edge, bit 21 = falling. */
#define GPIO_MODE_Pos           0U
/* Masks the MODER value out of a mode: GPIO_MODE_AF_OD is 0x12, giving 0x12 & 0x3 = 2 (alternate
   function), while 0x12 & 0x10 is non-zero, meaning open-drain. */
#define GPIO_MODE               (0x3UL << GPIO_MODE_Pos)
#define GPIO_OUTPUT_TYPE_Pos    4U
#define GPIO_OUTPUT_TYPE        (0x1UL << GPIO_OUTPUT_TYPE_Pos)
#define GPIO_EXTI_IT            0x00010000U
#define GPIO_EXTI_EVT           0x00020000U
/* Non-zero when ANDed with an interrupt or event mode, zero for the plain modes. */
#define GPIO_EXTI_MODE          (GPIO_EXTI_IT | GPIO_EXTI_EVT)
#define GPIO_TRIGGER_RISING     0x00100000U
#define GPIO_TRIGGER_FALLING    0x00200000U

#define GPIO_MODE_INPUT              0x00000000U
#define GPIO_MODE_OUTPUT_PP          0x00000001U
#define GPIO_MODE_OUTPUT_OD          0x00000011U
#define GPIO_MODE_AF_PP              0x00000002U
#define GPIO_MODE_AF_OD              0x00000012U
#define GPIO_MODE_ANALOG             0x00000003U
/* The low two bits are 0 in the EXTI modes, so the pin stays an input. Both edges: 0x00010000 |
   0x00100000 | 0x00200000 = 0x00310000. */
#define GPIO_MODE_IT_RISING          0x00110000U
#define GPIO_MODE_IT_FALLING         0x00210000U
#define GPIO_MODE_IT_RISING_FALLING  0x00310000U
#define GPIO_MODE_EVT_RISING         0x00120000U
#define GPIO_MODE_EVT_FALLING        0x00220000U
#define GPIO_MODE_EVT_RISING_FALLING 0x00320000U

#define GPIO_SPEED_FREQ_LOW       0x00000000U
#define GPIO_SPEED_FREQ_MEDIUM    0x00000001U
#define GPIO_SPEED_FREQ_HIGH      0x00000002U
#define GPIO_SPEED_FREQ_VERY_HIGH 0x00000003U

/* These match the two-bit PUPDR encoding, in which 3 is reserved. */
#define GPIO_NOPULL   0x00000000U
#define GPIO_PULLUP   0x00000001U
#define GPIO_PULLDOWN 0x00000002U

#define GPIO_AF4_I2C1   ((uint8_t)0x04)
#define GPIO_AF7_USART2 ((uint8_t)0x07)

/* The port's clock must already be enabled, for example with __HAL_RCC_GPIOA_CLK_ENABLE, or the
   register writes have no effect. */
void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, const GPIO_InitTypeDef *GPIO_Init);
/* GPIO_Pin is a mask, not a pin number: passing 5 instead of GPIO_PIN_5 (0x0020) would name pins 0
   and 2. */
GPIO_PinState HAL_GPIO_ReadPin(const GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
void HAL_GPIO_TogglePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);

#ifdef __cplusplus
}
#endif

#endif
