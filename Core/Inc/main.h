// Application header: the board's pin labels and the fatal stop shared by the firmware's
// modules. Every module reaches the platform layer through this header.
#ifndef VORNAK_MAIN_H
#define VORNAK_MAIN_H

#include "stm32f4xx_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

// Parks the core with interrupts masked; bring-up calls it when a platform call fails.
// A real function, never inlined and kept by the link-time optimiser: a debugger or a test
// stops on it by name to catch a failed set-up step, which an inlined copy would not allow.
void Error_Handler(void) __attribute__((noinline, used));

// NUCLEO-style board wiring of the STM32F401RE (LQFP64).
#define B1_Pin GPIO_PIN_13
#define B1_GPIO_Port GPIOC
#define USART_TX_Pin GPIO_PIN_2
#define USART_TX_GPIO_Port GPIOA
#define USART_RX_Pin GPIO_PIN_3
#define USART_RX_GPIO_Port GPIOA
#define LD2_Pin GPIO_PIN_5
#define LD2_GPIO_Port GPIOA
#define TMS_Pin GPIO_PIN_13
#define TMS_GPIO_Port GPIOA
#define TCK_Pin GPIO_PIN_14
#define TCK_GPIO_Port GPIOA
#define SWO_Pin GPIO_PIN_3
#define SWO_GPIO_Port GPIOB

#ifdef __cplusplus
}
#endif

#endif
