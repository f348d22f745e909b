/* Device selection and the register-access macros shared by every driver. */
#ifndef STM32F4XX_H
#define STM32F4XX_H

#if defined(STM32F401xE)
#include "stm32f401xe.h"
#else
#error "no device selected: define STM32F401xE"
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { RESET = 0U, SET = !RESET } FlagStatus, ITStatus;
typedef enum { DISABLE = 0U, ENABLE = !DISABLE } FunctionalState;
typedef enum { SUCCESS = 0U, ERROR = !SUCCESS } ErrorStatus;

#define SET_BIT(REG, BIT)     ((REG) |= (BIT))
#define CLEAR_BIT(REG, BIT)   ((REG) &= ~(BIT))
#define READ_BIT(REG, BIT)    ((REG) & (BIT))
#define CLEAR_REG(REG)        ((REG) = (0x0))
#define WRITE_REG(REG, VAL)   ((REG) = (VAL))
#define READ_REG(REG)         ((REG))
#define MODIFY_REG(REG, CLEARMASK, SETMASK) \
  WRITE_REG((REG), (((READ_REG(REG)) & (~(CLEARMASK))) | (SETMASK)))
#define POSITION_VAL(VAL)     (__builtin_ctz(VAL))
#define UNUSED(X)             (void)(X)

#ifdef __cplusplus
}
#endif

/* Last, so that the platform headers it pulls in see the device and the macros above. */
#if defined(USE_HAL_DRIVER)
#include "stm32f4xx_hal.h"
#endif

#endif
