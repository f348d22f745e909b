/* Types and macros common to every platform module. */
#ifndef STM32F4XX_HAL_DEF_H
#define STM32F4XX_HAL_DEF_H

#include <stddef.h>
#include <stdint.h>

/* Defined before the device header is pulled in: that header includes the module headers
 * (through stm32f4xx_hal.h), and they need these types whichever header came first. */
#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  HAL_OK      = 0x00U,
  HAL_ERROR   = 0x01U,
  HAL_BUSY    = 0x02U,
  HAL_TIMEOUT = 0x03U
} HAL_StatusTypeDef;

typedef enum {
  HAL_UNLOCKED = 0x00U,
  HAL_LOCKED   = 0x01U
} HAL_LockTypeDef;

#ifdef __cplusplus
}
#endif

/* A time-out of this value means wait for ever. */
#define HAL_MAX_DELAY 0xFFFFFFFFU

#define HAL_IS_BIT_SET(REG, BIT) (((REG) & (BIT)) == (BIT))
#define HAL_IS_BIT_CLR(REG, BIT) (((REG) & (BIT)) == 0U)

/* Held for the duration of one transfer; a second caller gets HAL_BUSY instead of waiting. */
#define __HAL_LOCK(__HANDLE__)                 \
  do {                                         \
    if ((__HANDLE__)->Lock == HAL_LOCKED) {    \
      return HAL_BUSY;                         \
    }                                          \
    (__HANDLE__)->Lock = HAL_LOCKED;           \
  } while (0U)

#define __HAL_UNLOCK(__HANDLE__)               \
  do {                                         \
    (__HANDLE__)->Lock = HAL_UNLOCKED;         \
  } while (0U)

#define __HAL_LINKDMA(__HANDLE__, __PPP_DMA_FIELD__, __DMA_HANDLE__) \
  do {                                                               \
    (__HANDLE__)->__PPP_DMA_FIELD__ = &(__DMA_HANDLE__);             \
    (__DMA_HANDLE__).Parent = (__HANDLE__);                          \
  } while (0U)

#ifndef __weak
#define __weak __attribute__((weak))
#endif
#ifndef __packed
#define __packed __attribute__((__packed__))
#endif

#include "stm32f4xx.h"

#endif
