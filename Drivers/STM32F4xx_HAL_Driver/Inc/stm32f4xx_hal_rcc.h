/* Reset and clock control: oscillators, PLL, bus prescalers, peripheral clock enables. */
#ifndef STM32F4XX_HAL_RCC_H
#define STM32F4XX_HAL_RCC_H

#include "stm32f4xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint32_t PLLState;   /* RCC_PLL_NONE, RCC_PLL_OFF or RCC_PLL_ON */
  uint32_t PLLSource;  /* RCC_PLLSOURCE_HSI or RCC_PLLSOURCE_HSE */
  uint32_t PLLM;       /* input divider, 2..63 */
  uint32_t PLLN;       /* VCO multiplier, 50..432 */
  uint32_t PLLP;       /* system clock divider: RCC_PLLP_DIV2/4/6/8 */
  uint32_t PLLQ;       /* 48 MHz domain divider, 2..15 */
} RCC_PLLInitTypeDef;

typedef struct {
  uint32_t OscillatorType;      /* RCC_OSCILLATORTYPE_* combined */
  uint32_t HSEState;
  uint32_t LSEState;
  uint32_t HSIState;
  uint32_t HSICalibrationValue; /* HSITRIM, 0..31 */
  uint32_t LSIState;
  RCC_PLLInitTypeDef PLL;
} RCC_OscInitTypeDef;

typedef struct {
  uint32_t ClockType;      /* RCC_CLOCKTYPE_* combined */
  uint32_t SYSCLKSource;   /* RCC_SYSCLKSOURCE_* */
  uint32_t AHBCLKDivider;  /* RCC_SYSCLK_DIV* */
  uint32_t APB1CLKDivider; /* RCC_HCLK_DIV* */
  uint32_t APB2CLKDivider; /* RCC_HCLK_DIV* */
} RCC_ClkInitTypeDef;

#define RCC_OSCILLATORTYPE_NONE 0x00000000U
#define RCC_OSCILLATORTYPE_HSE  0x00000001U
#define RCC_OSCILLATORTYPE_HSI  0x00000002U
#define RCC_OSCILLATORTYPE_LSE  0x00000004U
#define RCC_OSCILLATORTYPE_LSI  0x00000008U

#define RCC_HSE_OFF    0x00000000U
#define RCC_HSE_ON     RCC_CR_HSEON
#define RCC_HSE_BYPASS (RCC_CR_HSEBYP | RCC_CR_HSEON)
#define RCC_LSE_OFF    0x00000000U
#define RCC_LSE_ON     RCC_BDCR_LSEON
#define RCC_LSE_BYPASS (RCC_BDCR_LSEBYP | RCC_BDCR_LSEON)
#define RCC_HSI_OFF    0x00000000U
#define RCC_HSI_ON     0x00000001U
#define RCC_LSI_OFF    0x00000000U
#define RCC_LSI_ON     0x00000001U

#define RCC_HSICALIBRATION_DEFAULT 0x10U

#define RCC_PLL_NONE 0x00000000U
#define RCC_PLL_OFF  0x00000001U
#define RCC_PLL_ON   0x00000002U

#define RCC_PLLSOURCE_HSI RCC_PLLCFGR_PLLSRC_HSI
#define RCC_PLLSOURCE_HSE RCC_PLLCFGR_PLLSRC_HSE

/* The division factor itself; the register field holds (factor / 2) - 1. */
#define RCC_PLLP_DIV2 0x00000002U
#define RCC_PLLP_DIV4 0x00000004U
#define RCC_PLLP_DIV6 0x00000006U
#define RCC_PLLP_DIV8 0x00000008U

#define RCC_CLOCKTYPE_SYSCLK 0x00000001U
#define RCC_CLOCKTYPE_HCLK   0x00000002U
#define RCC_CLOCKTYPE_PCLK1  0x00000004U
#define RCC_CLOCKTYPE_PCLK2  0x00000008U

#define RCC_SYSCLKSOURCE_HSI    RCC_CFGR_SW_HSI
#define RCC_SYSCLKSOURCE_HSE    RCC_CFGR_SW_HSE
#define RCC_SYSCLKSOURCE_PLLCLK RCC_CFGR_SW_PLL

#define RCC_SYSCLKSOURCE_STATUS_HSI    RCC_CFGR_SWS_HSI
#define RCC_SYSCLKSOURCE_STATUS_HSE    RCC_CFGR_SWS_HSE
#define RCC_SYSCLKSOURCE_STATUS_PLLCLK RCC_CFGR_SWS_PLL

#define RCC_SYSCLK_DIV1   RCC_CFGR_HPRE_DIV1
#define RCC_SYSCLK_DIV2   RCC_CFGR_HPRE_DIV2
#define RCC_SYSCLK_DIV4   RCC_CFGR_HPRE_DIV4
#define RCC_SYSCLK_DIV8   RCC_CFGR_HPRE_DIV8
#define RCC_SYSCLK_DIV16  RCC_CFGR_HPRE_DIV16
#define RCC_SYSCLK_DIV64  RCC_CFGR_HPRE_DIV64
#define RCC_SYSCLK_DIV128 RCC_CFGR_HPRE_DIV128
#define RCC_SYSCLK_DIV256 RCC_CFGR_HPRE_DIV256
#define RCC_SYSCLK_DIV512 RCC_CFGR_HPRE_DIV512

/* Encoded as the PPRE1 field; the same value shifted by 3 fills PPRE2. */
#define RCC_HCLK_DIV1  RCC_CFGR_PPRE1_DIV1
#define RCC_HCLK_DIV2  RCC_CFGR_PPRE1_DIV2
#define RCC_HCLK_DIV4  RCC_CFGR_PPRE1_DIV4
#define RCC_HCLK_DIV8  RCC_CFGR_PPRE1_DIV8
#define RCC_HCLK_DIV16 RCC_CFGR_PPRE1_DIV16

/* Time-outs in milliseconds. */
#define HSE_TIMEOUT_VALUE         HSE_STARTUP_TIMEOUT
#define HSI_TIMEOUT_VALUE         2U
#define LSI_TIMEOUT_VALUE         2U
#define PLL_TIMEOUT_VALUE         2U
#define RCC_DBP_TIMEOUT_VALUE     2U
#define RCC_LSE_TIMEOUT_VALUE     LSE_STARTUP_TIMEOUT
#define CLOCKSWITCH_TIMEOUT_VALUE 5000U

/* Setting an enable bit takes effect a few bus cycles later; the read-back of the same
 * register stalls until it has, so the peripheral may be accessed right after. */
#define RCC_CLOCK_ENABLE_AND_SETTLE(__REG__, __BIT__) \
  do {                                                \
    __IO uint32_t tmpreg = 0x00U;                     \
    SET_BIT(RCC->__REG__, (__BIT__));                 \
    tmpreg = READ_BIT(RCC->__REG__, (__BIT__));       \
    UNUSED(tmpreg);                                   \
  } while (0U)

#define __HAL_RCC_GPIOA_CLK_ENABLE()  RCC_CLOCK_ENABLE_AND_SETTLE(AHB1ENR, RCC_AHB1ENR_GPIOAEN)
#define __HAL_RCC_GPIOB_CLK_ENABLE()  RCC_CLOCK_ENABLE_AND_SETTLE(AHB1ENR, RCC_AHB1ENR_GPIOBEN)
#define __HAL_RCC_GPIOC_CLK_ENABLE()  RCC_CLOCK_ENABLE_AND_SETTLE(AHB1ENR, RCC_AHB1ENR_GPIOCEN)
#define __HAL_RCC_GPIOD_CLK_ENABLE()  RCC_CLOCK_ENABLE_AND_SETTLE(AHB1ENR, RCC_AHB1ENR_GPIODEN)
#define __HAL_RCC_GPIOE_CLK_ENABLE()  RCC_CLOCK_ENABLE_AND_SETTLE(AHB1ENR, RCC_AHB1ENR_GPIOEEN)
#define __HAL_RCC_GPIOH_CLK_ENABLE()  RCC_CLOCK_ENABLE_AND_SETTLE(AHB1ENR, RCC_AHB1ENR_GPIOHEN)
#define __HAL_RCC_I2C1_CLK_ENABLE()   RCC_CLOCK_ENABLE_AND_SETTLE(APB1ENR, RCC_APB1ENR_I2C1EN)
#define __HAL_RCC_USART2_CLK_ENABLE() RCC_CLOCK_ENABLE_AND_SETTLE(APB1ENR, RCC_APB1ENR_USART2EN)
#define __HAL_RCC_PWR_CLK_ENABLE()    RCC_CLOCK_ENABLE_AND_SETTLE(APB1ENR, RCC_APB1ENR_PWREN)
#define __HAL_RCC_SYSCFG_CLK_ENABLE() RCC_CLOCK_ENABLE_AND_SETTLE(APB2ENR, RCC_APB2ENR_SYSCFGEN)

#define __HAL_RCC_GET_SYSCLK_SOURCE() (RCC->CFGR & RCC_CFGR_SWS)
#define __HAL_RCC_GET_PLL_OSCSOURCE() (RCC->PLLCFGR & RCC_PLLCFGR_PLLSRC)

/* Drives the HSI and the PLL. A request naming the HSE, LSE or LSI, switching the HSI off or
 * feeding the PLL from the HSE returns HAL_ERROR and changes nothing: this board runs from
 * the HSI alone. */
HAL_StatusTypeDef HAL_RCC_OscConfig(const RCC_OscInitTypeDef *RCC_OscInitStruct);
HAL_StatusTypeDef HAL_RCC_ClockConfig(const RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency);
uint32_t HAL_RCC_GetSysClockFreq(void);
uint32_t HAL_RCC_GetHCLKFreq(void);
uint32_t HAL_RCC_GetPCLK1Freq(void);
uint32_t HAL_RCC_GetPCLK2Freq(void);

#ifdef __cplusplus
}
#endif

#endif
