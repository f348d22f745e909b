// Hooks through which the platform asks the board to route clocks and pins while it
// initialises the system and each peripheral. They replace the platform's weak defaults.
// `used` keeps each one a global function of its own after link-time optimisation, bound by
// name as the platform's defaults are, instead of folded into its single caller.
#include "main.h"

#include <cstring>

extern "C" {

__attribute__((used)) void HAL_MspInit(void)
{
  // SYSCFG for the EXTI routing of the button line, PWR for the regulator scale.
  __HAL_RCC_SYSCFG_CLK_ENABLE();
  __HAL_RCC_PWR_CLK_ENABLE();
}

__attribute__((used)) void HAL_I2C_MspInit(I2C_HandleTypeDef *hi2c)
{
  GPIO_InitTypeDef GPIO_InitStruct;
  memset(&GPIO_InitStruct, 0, sizeof(GPIO_InitStruct));
  if (hi2c->Instance != I2C1) {
    return;
  }

  __HAL_RCC_GPIOB_CLK_ENABLE();
  // PB8 SCL, PB9 SDA: open drain on AF4; the bus pull-ups are on the board, not in the chip.
  GPIO_InitStruct.Pin = GPIO_PIN_8 | GPIO_PIN_9;
  GPIO_InitStruct.Mode = GPIO_MODE_AF_OD;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_VERY_HIGH;
  GPIO_InitStruct.Alternate = GPIO_AF4_I2C1;
  HAL_GPIO_Init(GPIOB, &GPIO_InitStruct);

  // Clocking the peripheral only once its pins are in place keeps the lines from glitching.
  __HAL_RCC_I2C1_CLK_ENABLE();
}

__attribute__((used)) void HAL_UART_MspInit(UART_HandleTypeDef *huart)
{
  GPIO_InitTypeDef GPIO_InitStruct;
  memset(&GPIO_InitStruct, 0, sizeof(GPIO_InitStruct));
  if (huart->Instance != USART2) {
    return;
  }

  __HAL_RCC_USART2_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();
  // PA2 TX, PA3 RX on AF7.
  GPIO_InitStruct.Pin = USART_TX_Pin | USART_RX_Pin;
  GPIO_InitStruct.Mode = GPIO_MODE_AF_PP;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
  GPIO_InitStruct.Alternate = GPIO_AF7_USART2;
  HAL_GPIO_Init(GPIOA, &GPIO_InitStruct);
}

}  // extern "C"
