/* External interrupt lines. GPIO lines are routed and armed by HAL_GPIO_Init, which is all
 * this platform offers; the line masks here serve its callers. */
#ifndef STM32F4XX_HAL_EXTI_H
#define STM32F4XX_HAL_EXTI_H

#include "stm32f4xx_hal_def.h"

#define __HAL_GPIO_EXTI_GET_IT(__EXTI_LINE__)   (EXTI->PR & (__EXTI_LINE__))
/* PR bits clear on writing 1; writing 0 leaves the other lines pending. */
#define __HAL_GPIO_EXTI_CLEAR_IT(__EXTI_LINE__) (EXTI->PR = (__EXTI_LINE__))

#endif
