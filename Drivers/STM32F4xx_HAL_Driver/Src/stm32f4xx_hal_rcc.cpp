/* Oscillators, PLL and bus clocks.
 *
 * OscConfig: the board runs from the HSI alone and this platform drives no other
 *   oscillator, so a request naming the HSE, LSE or LSI, switching the HSI off or feeding
 *   the PLL from the HSE is refused with HAL_ERROR before any register is touched.
 *   Then, each wait with its own start tick:
 *   HSI  (if named): CR.HSION = 1, wait CR.HSIRDY = 1 (2 ms), CR.HSITRIM = calibration.
 *   PLL  while it is SYSCLK: accepted only if PLLCFGR already holds the request.
 *        else CR.PLLON = 0, wait CR.PLLRDY = 0 (2 ms); PLLCFGR = SRC|M|N|P|Q;
 *        CR.PLLON = 1, wait CR.PLLRDY = 1 (2 ms).
 * ClockConfig:
 *   raising: FLASH_ACR.LATENCY first, read back; APB prescalers to /16 while HPRE changes;
 *   HPRE; source must report ready; CFGR.SW, wait CFGR.SWS to match (5000 ms);
 *   lowering: LATENCY after the switch, read back; PPRE1, PPRE2;
 *   SystemCoreClock = SYSCLK >> AHBPrescTable[HPRE]; SysTick re-timed at uwTickPrio. */
#include "stm32f4xx_hal.h"
#include "tick_wait.h"

namespace {

/* Waits until the bits `mask` of RCC_CR read `want`; the HSI and PLL flags share the
 * 2 ms limit. */
bool await_cr(uint32_t mask, uint32_t want)
{
  static_assert(HSI_TIMEOUT_VALUE == PLL_TIMEOUT_VALUE);
  const uint32_t start = HAL_GetTick();
  return tick_wait::until([&] { return (RCC->CR & mask) == want; }, start, PLL_TIMEOUT_VALUE);
}

uint32_t sysclk_source_status() { return RCC->CFGR & RCC_CFGR_SWS; }

bool pll_drives_sysclk() { return sysclk_source_status() == RCC_CFGR_SWS_PLL; }

/* Requests this platform does not carry out: see the script above. */
bool unsupported(const RCC_OscInitTypeDef &osc)
{
  constexpr uint32_t other_oscillators =
      RCC_OSCILLATORTYPE_HSE | RCC_OSCILLATORTYPE_LSE | RCC_OSCILLATORTYPE_LSI;
  return (osc.OscillatorType & other_oscillators) != 0U ||
         ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSI) != 0U && osc.HSIState != RCC_HSI_ON) ||
         (osc.PLL.PLLState == RCC_PLL_ON && osc.PLL.PLLSource != RCC_PLLSOURCE_HSI);
}

HAL_StatusTypeDef configure_hsi(const RCC_OscInitTypeDef &osc)
{
  SET_BIT(RCC->CR, RCC_CR_HSION);
  if (!await_cr(RCC_CR_HSIRDY, RCC_CR_HSIRDY)) {
    return HAL_TIMEOUT;
  }
  MODIFY_REG(RCC->CR, RCC_CR_HSITRIM, osc.HSICalibrationValue << RCC_CR_HSITRIM_Pos);
  return HAL_OK;
}

constexpr uint32_t pllcfgr_fields =
    RCC_PLLCFGR_PLLSRC | RCC_PLLCFGR_PLLM | RCC_PLLCFGR_PLLN | RCC_PLLCFGR_PLLP | RCC_PLLCFGR_PLLQ;

/* PLLP is stored as (divider / 2) - 1. */
uint32_t pllcfgr_value(const RCC_PLLInitTypeDef &pll)
{
  return pll.PLLSource | (pll.PLLM << RCC_PLLCFGR_PLLM_Pos) | (pll.PLLN << RCC_PLLCFGR_PLLN_Pos) |
         (((pll.PLLP >> 1U) - 1U) << RCC_PLLCFGR_PLLP_Pos) | (pll.PLLQ << RCC_PLLCFGR_PLLQ_Pos);
}

HAL_StatusTypeDef configure_pll(const RCC_PLLInitTypeDef &pll)
{
  if (pll_drives_sysclk()) {
    if (pll.PLLState == RCC_PLL_OFF || (RCC->PLLCFGR & pllcfgr_fields) != pllcfgr_value(pll)) {
      return HAL_ERROR;
    }
    return HAL_OK;
  }
  /* PLLCFGR may only be written while the PLL is stopped. */
  CLEAR_BIT(RCC->CR, RCC_CR_PLLON);
  if (!await_cr(RCC_CR_PLLRDY, 0U)) {
    return HAL_TIMEOUT;
  }
  if (pll.PLLState == RCC_PLL_OFF) {
    return HAL_OK;
  }
  MODIFY_REG(RCC->PLLCFGR, pllcfgr_fields, pllcfgr_value(pll));
  SET_BIT(RCC->CR, RCC_CR_PLLON);
  return await_cr(RCC_CR_PLLRDY, RCC_CR_PLLRDY) ? HAL_OK : HAL_TIMEOUT;
}

/* Ready flag in RCC_CR of each SYSCLK source, indexed by the CFGR.SW value. SW = 3 is
 * not a valid source and has no ready flag. */
constexpr uint32_t sysclk_source_ready_flag[4] = {RCC_CR_HSIRDY, RCC_CR_HSERDY, RCC_CR_PLLRDY, 0U};

bool source_ready(uint32_t sysclk_source)
{
  return (RCC->CR & sysclk_source_ready_flag[sysclk_source & RCC_CFGR_SW]) != 0U;
}

/* The flash interface must run with enough wait states for HCLK at every moment. */
bool set_flash_latency(uint32_t latency)
{
  __HAL_FLASH_SET_LATENCY(latency);
  return __HAL_FLASH_GET_LATENCY() == latency;
}

constexpr uint32_t ppre2_from_hclk_div(uint32_t div) { return div << 3U; }

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_RCC_OscConfig(const RCC_OscInitTypeDef *RCC_OscInitStruct)
{
  if (RCC_OscInitStruct == nullptr || unsupported(*RCC_OscInitStruct)) {
    return HAL_ERROR;
  }
  const RCC_OscInitTypeDef &osc = *RCC_OscInitStruct;
  if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSI) != 0U) {
    const HAL_StatusTypeDef status = configure_hsi(osc);
    if (status != HAL_OK) {
      return status;
    }
  }
  return (osc.PLL.PLLState != RCC_PLL_NONE) ? configure_pll(osc.PLL) : HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(const RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency)
{
  if (RCC_ClkInitStruct == nullptr) {
    return HAL_ERROR;
  }
  const RCC_ClkInitTypeDef &clk = *RCC_ClkInitStruct;

  if (FLatency > __HAL_FLASH_GET_LATENCY() && !set_flash_latency(FLatency)) {
    return HAL_ERROR;
  }

  if ((clk.ClockType & RCC_CLOCKTYPE_HCLK) != 0U) {
    /* A smaller AHB divider raises HCLK; the APB buses stay at /16 until their own dividers
     * are set, so they never exceed their limits in between. */
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0U) {
      MODIFY_REG(RCC->CFGR, RCC_CFGR_PPRE1, RCC_HCLK_DIV16);
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK2) != 0U) {
      MODIFY_REG(RCC->CFGR, RCC_CFGR_PPRE2, ppre2_from_hclk_div(RCC_HCLK_DIV16));
    }
    MODIFY_REG(RCC->CFGR, RCC_CFGR_HPRE, clk.AHBCLKDivider);
  }

  if ((clk.ClockType & RCC_CLOCKTYPE_SYSCLK) != 0U) {
    if (!source_ready(clk.SYSCLKSource)) {
      return HAL_ERROR;
    }
    MODIFY_REG(RCC->CFGR, RCC_CFGR_SW, clk.SYSCLKSource);
    const uint32_t start = HAL_GetTick();
    const uint32_t expected_sws = clk.SYSCLKSource << RCC_CFGR_SWS_Pos;
    if (!tick_wait::until([&] { return sysclk_source_status() == expected_sws; }, start,
                          CLOCKSWITCH_TIMEOUT_VALUE)) {
      return HAL_TIMEOUT;
    }
  }

  if (FLatency < __HAL_FLASH_GET_LATENCY() && !set_flash_latency(FLatency)) {
    return HAL_ERROR;
  }

  if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0U) {
    MODIFY_REG(RCC->CFGR, RCC_CFGR_PPRE1, clk.APB1CLKDivider);
  }
  if ((clk.ClockType & RCC_CLOCKTYPE_PCLK2) != 0U) {
    MODIFY_REG(RCC->CFGR, RCC_CFGR_PPRE2, ppre2_from_hclk_div(clk.APB2CLKDivider));
  }

  SystemCoreClock =
      HAL_RCC_GetSysClockFreq() >> AHBPrescTable[(RCC->CFGR & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos];
  (void)HAL_InitTick(uwTickPrio);
  return HAL_OK;
}

uint32_t HAL_RCC_GetSysClockFreq(void)
{
  switch (sysclk_source_status()) {
    case RCC_CFGR_SWS_HSE:
      return HSE_VALUE;
    case RCC_CFGR_SWS_PLL: {
      const uint32_t cfg = RCC->PLLCFGR;
      const uint32_t input = ((cfg & RCC_PLLCFGR_PLLSRC) == RCC_PLLCFGR_PLLSRC_HSE) ? HSE_VALUE : HSI_VALUE;
      const uint32_t m = (cfg & RCC_PLLCFGR_PLLM) >> RCC_PLLCFGR_PLLM_Pos;
      const uint32_t n = (cfg & RCC_PLLCFGR_PLLN) >> RCC_PLLCFGR_PLLN_Pos;
      const uint32_t p = ((((cfg & RCC_PLLCFGR_PLLP) >> RCC_PLLCFGR_PLLP_Pos) + 1U) * 2U);
      /* input * n can exceed 32 bits; split the product so it stays exact without 64-bit
       * division. M = 0 or 1 is invalid hardware configuration. */
      if (m < 2U) {
        return 0U;
      }
      const uint32_t vco = (input / m) * n + ((input % m) * n) / m;
      return vco / p;
    }
    default:
      return HSI_VALUE;
  }
}

uint32_t HAL_RCC_GetHCLKFreq(void)
{
  return SystemCoreClock;
}

uint32_t HAL_RCC_GetPCLK1Freq(void)
{
  return HAL_RCC_GetHCLKFreq() >> APBPrescTable[(RCC->CFGR & RCC_CFGR_PPRE1) >> RCC_CFGR_PPRE1_Pos];
}

uint32_t HAL_RCC_GetPCLK2Freq(void)
{
  return HAL_RCC_GetHCLKFreq() >> APBPrescTable[(RCC->CFGR & RCC_CFGR_PPRE2) >> RCC_CFGR_PPRE2_Pos];
}

}  // extern "C"
