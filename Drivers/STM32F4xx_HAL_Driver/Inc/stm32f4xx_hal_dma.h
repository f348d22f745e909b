/* DMA handle, only as the type that the I2C and UART handles point to: nothing in this
 * platform moves data by DMA. */
#ifndef STM32F4XX_HAL_DMA_H
#define STM32F4XX_HAL_DMA_H

#include "stm32f4xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  HAL_DMA_STATE_RESET = 0x00U,
  HAL_DMA_STATE_READY = 0x01U,
  HAL_DMA_STATE_BUSY  = 0x02U
} HAL_DMA_StateTypeDef;

typedef struct DMA_HandleTypeDef {
  DMA_Stream_TypeDef *Instance;
  HAL_LockTypeDef Lock;
  __IO HAL_DMA_StateTypeDef State;
  void *Parent;
  __IO uint32_t ErrorCode;
} DMA_HandleTypeDef;

#ifdef __cplusplus
}
#endif

#endif
