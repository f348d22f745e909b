/* Interrupt priorities and SysTick: thin wrappers over the core register helpers.
 *
 * SetPriorityGrouping: SCB_AIRCR.PRIGROUP written together with the key 0x05FA.
 * SetPriority:         the priority encoded for the current PRIGROUP, written to NVIC_IPRn
 *                      (device interrupts) or SCB_SHPRn (system handlers), upper 4 bits.
 * SYSTICK_Config:      LOAD, VAL = 0, CTRL = CLKSOURCE | TICKINT | ENABLE. */
#include "stm32f4xx_hal.h"

extern "C" {

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup)
{
  NVIC_SetPriorityGrouping(PriorityGroup);
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority)
{
  NVIC_SetPriority(IRQn, NVIC_EncodePriority(NVIC_GetPriorityGrouping(), PreemptPriority, SubPriority));
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn)
{
  NVIC_EnableIRQ(IRQn);
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn)
{
  NVIC_DisableIRQ(IRQn);
}

uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb)
{
  return SysTick_Config(TicksNumb);
}

}  // extern "C"
