// Handlers of the Cortex-M4 system exceptions. MemManage, BusFault and UsageFault are never
// enabled in SHCSR, so every fault arrives as HardFault; all fault handlers stop for good,
// in handler mode, until a reset.
#include "stm32f4xx_it.h"

#include "main.h"

extern "C" {

void NMI_Handler(void)
{
  while (true) {
  }
}

void HardFault_Handler(void)
{
  while (true) {
  }
}

void MemManage_Handler(void)
{
  while (true) {
  }
}

void BusFault_Handler(void)
{
  while (true) {
  }
}

void UsageFault_Handler(void)
{
  while (true) {
  }
}

void SVC_Handler(void) {}

void DebugMon_Handler(void) {}

void PendSV_Handler(void) {}

// The platform's millisecond counter; every delay and time-out of the firmware measures on it.
void SysTick_Handler(void)
{
  HAL_IncTick();
}

}  // extern "C"
