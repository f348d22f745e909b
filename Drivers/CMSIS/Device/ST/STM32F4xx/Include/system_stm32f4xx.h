/* Clock globals shared between the firmware's system module, which defines them, and the
 * platform, which reads and updates them. */
#ifndef SYSTEM_STM32F4XX_H
#define SYSTEM_STM32F4XX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Core clock (HCLK) in Hz. */
extern uint32_t SystemCoreClock;
/* Right shifts from SYSCLK to HCLK, indexed by RCC_CFGR.HPRE. */
extern const uint8_t AHBPrescTable[16];
/* Right shifts from HCLK to PCLKx, indexed by RCC_CFGR.PPRE1 or PPRE2. */
extern const uint8_t APBPrescTable[8];

void SystemInit(void);

#ifdef __cplusplus
}
#endif

#endif
