/* Power controller: the main regulator's voltage scale. */
#ifndef STM32F4XX_HAL_PWR_H
#define STM32F4XX_HAL_PWR_H

#include "stm32f4xx_hal_def.h"

/* The STM32F401 has scales 2 (up to 84 MHz) and 3 (up to 60 MHz) only. */
#define PWR_REGULATOR_VOLTAGE_SCALE2 PWR_CR_VOS_1
#define PWR_REGULATOR_VOLTAGE_SCALE3 PWR_CR_VOS_0

#define PWR_FLAG_VOSRDY PWR_CSR_VOSRDY

/* The read-back makes the write complete before the caller goes on to change the clocks. */
#define __HAL_PWR_VOLTAGESCALING_CONFIG(__REGULATOR__)         \
  do {                                                         \
    __IO uint32_t tmpreg = 0x00U;                              \
    MODIFY_REG(PWR->CR, PWR_CR_VOS, (__REGULATOR__));          \
    tmpreg = READ_BIT(PWR->CR, PWR_CR_VOS);                    \
    UNUSED(tmpreg);                                            \
  } while (0U)

#define __HAL_PWR_GET_FLAG(__FLAG__) ((PWR->CSR & (__FLAG__)) == (__FLAG__))

#endif
