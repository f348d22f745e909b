/* Asynchronous USART on APB1 (USART2), polled transmit, 8 data bits, 16-times oversampling.
 *
 * Init: refused with HAL_ERROR before anything is touched for 9 data bits, 8-times
 *   oversampling or a USART on APB2 (USART1, USART6);
 *   CR1.UE = 0; CR2.STOP with LINEN/CLKEN = 0; CR1.M/PCE/PS/TE/RE/OVER8;
 *   CR3.RTSE/CTSE with SCEN/HDSEL/IREN = 0 (plain asynchronous mode); BRR from PCLK1;
 *   CR1.UE = 1.
 * Transmit: for each byte wait SR.TXE, write DR (writing DR clears TXE);
 *   then wait SR.TC: the last frame has left the shift register. */
#include "stm32f4xx_hal.h"
#include "tick_wait.h"
#include "uart_baud_divider.h"

namespace {

/* Frame formats and buses this driver does not carry: see the script above. */
bool unsupported(const UART_HandleTypeDef &huart)
{
  return huart.Init.WordLength != UART_WORDLENGTH_8B || huart.Init.OverSampling != UART_OVERSAMPLING_16 ||
         huart.Instance == USART1 || huart.Instance == USART6;
}

bool await_status(const USART_TypeDef *usart, uint32_t flag, uint32_t start, uint32_t limit)
{
  return tick_wait::until([&] { return (usart->SR & flag) != 0U; }, start, limit);
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart)
{
  if (huart == nullptr || unsupported(*huart)) {
    return HAL_ERROR;
  }
  if (huart->gState == HAL_UART_STATE_RESET) {
    huart->Lock = HAL_UNLOCKED;
    HAL_UART_MspInit(huart);
  }
  huart->gState = HAL_UART_STATE_BUSY;
  USART_TypeDef *const usart = huart->Instance;
  const UART_InitTypeDef &init = huart->Init;

  /* The frame format and BRR may only change while the USART is disabled. */
  CLEAR_BIT(usart->CR1, USART_CR1_UE);
  MODIFY_REG(usart->CR2, USART_CR2_STOP | USART_CR2_LINEN | USART_CR2_CLKEN, init.StopBits);
  MODIFY_REG(usart->CR1,
             USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE | USART_CR1_OVER8,
             init.WordLength | init.Parity | init.Mode | init.OverSampling);
  MODIFY_REG(usart->CR3,
             USART_CR3_RTSE | USART_CR3_CTSE | USART_CR3_SCEN | USART_CR3_HDSEL | USART_CR3_IREN,
             init.HwFlowCtl);
  WRITE_REG(usart->BRR, uart_baud_divider::brr(HAL_RCC_GetPCLK1Freq(), init.BaudRate));
  SET_BIT(usart->CR1, USART_CR1_UE);

  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_READY;
  huart->RxState = HAL_UART_STATE_READY;
  return HAL_OK;
}

__weak void HAL_UART_MspInit(UART_HandleTypeDef *huart)
{
  UNUSED(huart);
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size,
                                    uint32_t Timeout)
{
  if (huart->gState != HAL_UART_STATE_READY) {
    return HAL_BUSY;
  }
  if (pData == nullptr || Size == 0U) {
    return HAL_ERROR;
  }
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_BUSY_TX;
  const uint32_t start = HAL_GetTick();
  USART_TypeDef *const usart = huart->Instance;

  huart->pTxBuffPtr = pData;
  huart->TxXferSize = Size;

  HAL_StatusTypeDef status = HAL_OK;
  const uint8_t *p = pData;
  for (uint16_t left = Size; left > 0U; --left) {
    huart->TxXferCount = left;
    if (!await_status(usart, USART_SR_TXE, start, Timeout)) {
      status = HAL_TIMEOUT;
      break;
    }
    usart->DR = *p++;
  }
  if (status == HAL_OK) {
    huart->TxXferCount = 0U;
    if (!await_status(usart, USART_SR_TC, start, Timeout)) {
      status = HAL_TIMEOUT;
    }
  }
  huart->gState = HAL_UART_STATE_READY;
  return status;
}

}  // extern "C"
