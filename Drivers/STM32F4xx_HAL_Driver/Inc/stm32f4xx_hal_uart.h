/* Asynchronous serial port: set-up and blocking transmit.
 *
 * HAL_UART_Init supports 8 data bits at 16-times oversampling on the APB1 USARTs: 9 data bits,
 * 8-times oversampling and USART1/USART6 are refused with HAL_ERROR before the handle or the
 * peripheral is touched.
 *
 * HAL_UART_Transmit: HAL_BUSY if gState is not READY (nothing sent); HAL_ERROR for a null
 * buffer or a zero size (nothing sent); otherwise each byte is written to DR as soon as TXE
 * is set, then TC is awaited. The tick is read once at the call; any wait gives up once
 * HAL_GetTick() - start > Timeout (HAL_MAX_DELAY waits for ever) and returns HAL_TIMEOUT.
 * gState is READY again after every outcome; no lock is taken and no error recorded. */
#ifndef STM32F4XX_HAL_UART_H
#define STM32F4XX_HAL_UART_H

#include "stm32f4xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

struct DMA_HandleTypeDef;

typedef struct {
  uint32_t BaudRate;
  uint32_t WordLength;   /* UART_WORDLENGTH_8B (_9B is refused) */
  uint32_t StopBits;     /* UART_STOPBITS_1 or _2 */
  uint32_t Parity;       /* UART_PARITY_NONE, _EVEN, _ODD */
  uint32_t Mode;         /* UART_MODE_RX, _TX, _TX_RX */
  uint32_t HwFlowCtl;    /* UART_HWCONTROL_* */
  uint32_t OverSampling; /* UART_OVERSAMPLING_16 (_8 is refused) */
} UART_InitTypeDef;

typedef enum {
  HAL_UART_STATE_RESET      = 0x00U,
  HAL_UART_STATE_READY      = 0x20U,
  HAL_UART_STATE_BUSY       = 0x24U,
  HAL_UART_STATE_BUSY_TX    = 0x21U,
  HAL_UART_STATE_BUSY_RX    = 0x22U,
  HAL_UART_STATE_BUSY_TX_RX = 0x23U,
  HAL_UART_STATE_TIMEOUT    = 0xA0U,
  HAL_UART_STATE_ERROR      = 0xE0U
} HAL_UART_StateTypeDef;

typedef uint32_t HAL_UART_RxTypeTypeDef;
#define HAL_UART_RECEPTION_STANDARD 0x00000000U

typedef struct UART_HandleTypeDef {
  USART_TypeDef *Instance;
  UART_InitTypeDef Init;
  const uint8_t *pTxBuffPtr;
  uint16_t TxXferSize;
  __IO uint16_t TxXferCount;
  uint8_t *pRxBuffPtr;
  uint16_t RxXferSize;
  __IO uint16_t RxXferCount;
  __IO HAL_UART_RxTypeTypeDef ReceptionType;
  struct DMA_HandleTypeDef *hdmatx;
  struct DMA_HandleTypeDef *hdmarx;
  HAL_LockTypeDef Lock;
  __IO HAL_UART_StateTypeDef gState;
  __IO HAL_UART_StateTypeDef RxState;
  __IO uint32_t ErrorCode;  /* HAL_UART_ERROR_* bits */
} UART_HandleTypeDef;

#define HAL_UART_ERROR_NONE 0x00000000U
#define HAL_UART_ERROR_PE   0x00000001U
#define HAL_UART_ERROR_NE   0x00000002U
#define HAL_UART_ERROR_FE   0x00000004U
#define HAL_UART_ERROR_ORE  0x00000008U
#define HAL_UART_ERROR_DMA  0x00000010U

#define UART_WORDLENGTH_8B 0x00000000U
#define UART_WORDLENGTH_9B USART_CR1_M

#define UART_STOPBITS_1 0x00000000U
#define UART_STOPBITS_2 USART_CR2_STOP_1

#define UART_PARITY_NONE 0x00000000U
#define UART_PARITY_EVEN USART_CR1_PCE
#define UART_PARITY_ODD  (USART_CR1_PCE | USART_CR1_PS)

#define UART_MODE_RX    USART_CR1_RE
#define UART_MODE_TX    USART_CR1_TE
#define UART_MODE_TX_RX (USART_CR1_TE | USART_CR1_RE)

#define UART_HWCONTROL_NONE    0x00000000U
#define UART_HWCONTROL_RTS     USART_CR3_RTSE
#define UART_HWCONTROL_CTS     USART_CR3_CTSE
#define UART_HWCONTROL_RTS_CTS (USART_CR3_RTSE | USART_CR3_CTSE)

#define UART_OVERSAMPLING_16 0x00000000U
#define UART_OVERSAMPLING_8  USART_CR1_OVER8

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart);
void HAL_UART_MspInit(UART_HandleTypeDef *huart);
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size,
                                    uint32_t Timeout);

#ifdef __cplusplus
}
#endif

#endif
