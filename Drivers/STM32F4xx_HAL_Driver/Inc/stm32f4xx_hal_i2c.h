/* I2C bus master: peripheral set-up and blocking register (memory) transactions.
 *
 * HAL_I2C_Init supports standard mode only: a ClockSpeed above 100000 is refused with
 * HAL_ERROR before the handle or the peripheral is touched.
 *
 * Contract of HAL_I2C_Mem_Write / HAL_I2C_Mem_Read, 8-bit register address:
 *   write: S, DevAddress&~1 +A, reg +A, data[0] +A ... data[n-1] +A, P
 *   read:  S, DevAddress&~1 +A, reg +A, Sr, DevAddress|1 +A, data[0] A ... data[n-1] NA, P
 * Only the low byte of DevAddress goes on the wire. The tick is read once at the call;
 * every wait gives up once more than Timeout ticks have passed and its condition is still
 * absent. The bus must come free within I2C_TIMEOUT_BUSY_FLAG ticks of the same start.
 * Results:
 *   HAL_OK                                   transaction complete
 *   HAL_BUSY, ErrorCode |= TIMEOUT           bus stayed busy; nothing sent
 *   HAL_BUSY, ErrorCode unchanged            handle not ready or locked; nothing sent
 *   HAL_ERROR, ErrorCode unchanged           pData null, Size 0 or a 16-bit register
 *                                            address (not supported); nothing sent
 *   HAL_ERROR, ErrorCode = AF                a byte was not acknowledged; STOP sent
 *   HAL_ERROR, ErrorCode = WRONG_START       START still pending at the time-out; no STOP
 *   HAL_ERROR, ErrorCode = TIMEOUT           any other step timed out; no STOP
 *   HAL_ERROR, ErrorCode = NONE              STOP seen on the bus while awaiting a byte
 * pData is written only with bytes actually received. The handle is READY and unlocked
 * after every outcome. */
#ifndef STM32F4XX_HAL_I2C_H
#define STM32F4XX_HAL_I2C_H

#include "stm32f4xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

struct DMA_HandleTypeDef;

typedef struct {
  uint32_t ClockSpeed;      /* SCL frequency in Hz, up to 100000 (standard mode) */
  uint32_t DutyCycle;       /* fast-mode low/high ratio; no effect in standard mode */
  uint32_t OwnAddress1;
  uint32_t AddressingMode;  /* I2C_ADDRESSINGMODE_7BIT or _10BIT */
  uint32_t DualAddressMode;
  uint32_t OwnAddress2;
  uint32_t GeneralCallMode;
  uint32_t NoStretchMode;
} I2C_InitTypeDef;

typedef enum {
  HAL_I2C_STATE_RESET          = 0x00U,
  HAL_I2C_STATE_READY          = 0x20U,
  HAL_I2C_STATE_BUSY           = 0x24U,
  HAL_I2C_STATE_BUSY_TX        = 0x21U,
  HAL_I2C_STATE_BUSY_RX        = 0x22U,
  HAL_I2C_STATE_LISTEN         = 0x28U,
  HAL_I2C_STATE_BUSY_TX_LISTEN = 0x29U,
  HAL_I2C_STATE_BUSY_RX_LISTEN = 0x2AU,
  HAL_I2C_STATE_ABORT          = 0x60U,
  HAL_I2C_STATE_TIMEOUT        = 0xA0U,
  HAL_I2C_STATE_ERROR          = 0xE0U
} HAL_I2C_StateTypeDef;

typedef enum {
  HAL_I2C_MODE_NONE   = 0x00U,
  HAL_I2C_MODE_MASTER = 0x10U,
  HAL_I2C_MODE_SLAVE  = 0x20U,
  HAL_I2C_MODE_MEM    = 0x40U
} HAL_I2C_ModeTypeDef;

typedef struct I2C_HandleTypeDef {
  I2C_TypeDef *Instance;
  I2C_InitTypeDef Init;
  uint8_t *pBuffPtr;
  uint16_t XferSize;
  __IO uint16_t XferCount;
  __IO uint32_t XferOptions;
  __IO uint32_t PreviousState;
  struct DMA_HandleTypeDef *hdmatx;
  struct DMA_HandleTypeDef *hdmarx;
  HAL_LockTypeDef Lock;
  __IO HAL_I2C_StateTypeDef State;
  __IO HAL_I2C_ModeTypeDef Mode;
  __IO uint32_t MemaddSize;
  __IO uint32_t Memaddress;
  __IO uint32_t EventCount;
  __IO uint32_t Devaddress;
  __IO uint32_t ErrorCode;  /* HAL_I2C_ERROR_* bits */
} I2C_HandleTypeDef;

#define HAL_I2C_ERROR_NONE      0x00000000U
#define HAL_I2C_ERROR_BERR      0x00000001U
#define HAL_I2C_ERROR_ARLO      0x00000002U
#define HAL_I2C_ERROR_AF        0x00000004U
#define HAL_I2C_ERROR_OVR       0x00000008U
#define HAL_I2C_ERROR_DMA       0x00000010U
#define HAL_I2C_ERROR_TIMEOUT   0x00000020U
#define HAL_I2C_ERROR_SIZE      0x00000040U
#define HAL_I2C_ERROR_DMA_PARAM 0x00000080U
#define HAL_I2C_WRONG_START     0x00000200U

#define I2C_DUTYCYCLE_2    0x00000000U
#define I2C_DUTYCYCLE_16_9 I2C_CCR_DUTY

/* Bit 14 of OAR1 must be kept at 1 by software (RM0368), hence part of both modes. */
#define I2C_ADDRESSINGMODE_7BIT  0x00004000U
#define I2C_ADDRESSINGMODE_10BIT (I2C_OAR1_ADDMODE | 0x00004000U)

#define I2C_DUALADDRESS_DISABLE 0x00000000U
#define I2C_DUALADDRESS_ENABLE  I2C_OAR2_ENDUAL
#define I2C_GENERALCALL_DISABLE 0x00000000U
#define I2C_GENERALCALL_ENABLE  I2C_CR1_ENGC
#define I2C_NOSTRETCH_DISABLE   0x00000000U
#define I2C_NOSTRETCH_ENABLE    I2C_CR1_NOSTRETCH

#define I2C_MEMADD_SIZE_8BIT  0x00000001U
#define I2C_MEMADD_SIZE_16BIT 0x00000010U

#define I2C_7BIT_ADD_WRITE(__ADDRESS__) ((uint8_t)((__ADDRESS__) & (uint8_t)(~I2C_OAR1_ADD0)))
#define I2C_7BIT_ADD_READ(__ADDRESS__)  ((uint8_t)((__ADDRESS__) | I2C_OAR1_ADD0))
#define I2C_MEM_ADD_MSB(__ADDRESS__)    ((uint8_t)((uint16_t)(((uint16_t)((__ADDRESS__) & (uint16_t)0xFF00)) >> 8)))
#define I2C_MEM_ADD_LSB(__ADDRESS__)    ((uint8_t)((uint16_t)((__ADDRESS__) & (uint16_t)0x00FF)))

/* Milliseconds allowed for the bus to come free before a transaction. */
#define I2C_TIMEOUT_BUSY_FLAG 25U

HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef *hi2c);
void HAL_I2C_MspInit(I2C_HandleTypeDef *hi2c);
HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef *hi2c, uint16_t DevAddress, uint16_t MemAddress,
                                    uint16_t MemAddSize, uint8_t *pData, uint16_t Size, uint32_t Timeout);
HAL_StatusTypeDef HAL_I2C_Mem_Read(I2C_HandleTypeDef *hi2c, uint16_t DevAddress, uint16_t MemAddress,
                                   uint16_t MemAddSize, uint8_t *pData, uint16_t Size, uint32_t Timeout);
HAL_I2C_StateTypeDef HAL_I2C_GetState(const I2C_HandleTypeDef *hi2c);
uint32_t HAL_I2C_GetError(const I2C_HandleTypeDef *hi2c);

#ifdef __cplusplus
}
#endif

#endif
