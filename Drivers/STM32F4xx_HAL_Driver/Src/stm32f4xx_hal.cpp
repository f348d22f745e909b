/* Platform start-up and millisecond tick.
 *
 * HAL_Init:     FLASH_ACR |= ICEN, DCEN, PRFTEN (each as the configuration asks);
 *               SCB_AIRCR.PRIGROUP = 3 (all four priority bits pre-emptive, key 0x05FA);
 *               tick as below at TICK_INT_PRIORITY; then HAL_MspInit().
 * HAL_InitTick: SysTick LOAD = SystemCoreClock / (1000 / uwTickFreq) - 1, VAL = 0,
 *               CTRL = CLKSOURCE | TICKINT | ENABLE; SHPR3 SysTick byte = priority << 4.
 * The SysTick exception calls HAL_IncTick, the only writer of uwTick. */
#include "stm32f4xx_hal.h"

extern "C" {

volatile uint32_t uwTick;
/* One past the highest valid priority: "never programmed". */
uint32_t uwTickPrio = 1UL << __NVIC_PRIO_BITS;
HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_DEFAULT;

HAL_StatusTypeDef HAL_Init(void)
{
  /* One read-modify-write of FLASH_ACR switches on every accelerator the configuration asks
   * for. */
  constexpr uint32_t accelerators = ((INSTRUCTION_CACHE_ENABLE != 0U) ? FLASH_ACR_ICEN : 0U) |
                                    ((DATA_CACHE_ENABLE != 0U) ? FLASH_ACR_DCEN : 0U) |
                                    ((PREFETCH_ENABLE != 0U) ? FLASH_ACR_PRFTEN : 0U);
  SET_BIT(FLASH->ACR, accelerators);
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  (void)HAL_InitTick(TICK_INT_PRIORITY);
  HAL_MspInit();
  return HAL_OK;
}

__weak void HAL_MspInit(void) {}

/* Both checks come before any register write, so a refused request leaves SysTick as it
 * was. */
__weak HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority)
{
  if (TickPriority >= (1UL << __NVIC_PRIO_BITS)) {
    return HAL_ERROR;
  }
  if (HAL_SYSTICK_Config(SystemCoreClock / (1000U / (uint32_t)uwTickFreq)) != 0U) {
    return HAL_ERROR;
  }
  HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0U);
  uwTickPrio = TickPriority;
  return HAL_OK;
}

/* Runs in the SysTick handler only. The main flow reads the counter with single aligned
 * 32-bit loads, which are atomic on this core, so no masking is needed. */
__weak void HAL_IncTick(void)
{
  uwTick = uwTick + (uint32_t)uwTickFreq;
}

__weak uint32_t HAL_GetTick(void)
{
  return uwTick;
}

/* The extra tick makes the wait at least Delay ms long: the first tick may come at once. */
__weak void HAL_Delay(uint32_t Delay)
{
  const uint32_t start = HAL_GetTick();
  uint32_t wait = Delay;
  if (wait < HAL_MAX_DELAY) {
    wait += (uint32_t)uwTickFreq;
  }
  while ((HAL_GetTick() - start) < wait) {
  }
}

}  // extern "C"
