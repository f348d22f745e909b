// Early core set-up run by the reset routine before memory is initialised, and the clock
// globals through which the platform tracks the core and bus clocks.
#include "stm32f4xx.h"

extern "C" {

// The core leaves reset on the 16 MHz HSI; the platform rewrites this after each clock switch.
uint32_t SystemCoreClock = 16000000;

// Right shifts from SYSCLK to HCLK, indexed by RCC_CFGR.HPRE (0xxx: /1, 1000: /2 ... 1111: /512).
const uint8_t AHBPrescTable[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
// Right shifts from HCLK to PCLKx, indexed by RCC_CFGR.PPRE1/PPRE2 (0xx: /1, 100: /2 ... 111: /16).
const uint8_t APBPrescTable[8] = {0, 0, 0, 0, 1, 2, 3, 4};

// Runs before .data and .bss exist, so it may use nothing but the stack. The image passes
// floating-point arguments in FP registers: CP10 and CP11 must be opened before any compiled
// code can touch them, or the first FP instruction faults. VTOR stays 0, where the boot from
// main flash aliases the vector table.
void SystemInit(void)
{
  SCB->CPACR |= (3UL << (10 * 2)) | (3UL << (11 * 2));
}

}  // extern "C"
