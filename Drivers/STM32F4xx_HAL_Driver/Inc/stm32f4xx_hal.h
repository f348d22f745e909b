/* Platform start-up and the millisecond tick that every time-out and delay measures on. */
#ifndef STM32F4XX_HAL_H
#define STM32F4XX_HAL_H

#include "stm32f4xx_hal_conf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Milliseconds added to uwTick per SysTick interrupt. One byte, as the tick state is laid
 * out in memory. */
typedef enum
#ifdef __cplusplus
    : uint8_t
#endif
{
  HAL_TICK_FREQ_10HZ    = 100U,
  HAL_TICK_FREQ_100HZ   = 10U,
  HAL_TICK_FREQ_1KHZ    = 1U,
  HAL_TICK_FREQ_DEFAULT = HAL_TICK_FREQ_1KHZ
} HAL_TickFreqTypeDef;

extern volatile uint32_t uwTick;
extern uint32_t uwTickPrio;
extern HAL_TickFreqTypeDef uwTickFreq;

HAL_StatusTypeDef HAL_Init(void);
void HAL_MspInit(void);
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);
void HAL_Delay(uint32_t Delay);

#ifdef __cplusplus
}
#endif

#endif
