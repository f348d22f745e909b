// Application module: board bring-up, the accelerometer's identity check and configuration,
// the sampling loop that streams X/Y/Z readings as text lines, the I2C1 register adapter and
// the console byte path from newlib's standard output to USART2.
#include "main.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

// Result codes of the bus adapter. Only NONE, PERIPH_FAILURE and BUS_ACKNOWLEDGE_FAILURE are
// ever returned; the rest complete the family of codes shared by board-support adapters.
#define BSP_ERROR_NONE 0
#define BSP_ERROR_NO_INIT -1
#define BSP_ERROR_WRONG_PARAM -2
#define BSP_ERROR_BUSY -3
#define BSP_ERROR_PERIPH_FAILURE -4
#define BSP_ERROR_COMPONENT_FAILURE -5
#define BSP_ERROR_UNKNOWN_FAILURE -6
#define BSP_ERROR_UNKNOWN_COMPONENT -7
#define BSP_ERROR_BUS_FAILURE -8
#define BSP_ERROR_CLOCK_FAILURE -9
#define BSP_ERROR_MSP_FAILURE -10
#define BSP_ERROR_FEATURE_NOT_SUPPORTED -11
#define BSP_ERROR_BUS_TRANSACTION_FAILURE -100
#define BSP_ERROR_BUS_ARBITRATION_LOSS -101
#define BSP_ERROR_BUS_ACKNOWLEDGE_FAILURE -102
#define BSP_ERROR_BUS_PROTOCOL_FAILURE -103
#define BSP_ERROR_BUS_MODE_FAULT -104
#define BSP_ERROR_BUS_FRAME_ERROR -105
#define BSP_ERROR_BUS_CRC_ERROR -106
#define BSP_ERROR_BUS_DMA_FAILURE -107

// Budget in ms for a whole memory transaction, counted from the start of the call.
#define BUS_I2C1_POLL_TIMEOUT 0x1000U

// First of the six output registers: X low, X high, Y low, Y high, Z low, Z high.
#define OUTX_BASE 0x28

namespace {

constexpr uint8_t kIdentityRegister = 0x0F;
constexpr uint8_t kExpectedIdentity = 0x22;
constexpr uint8_t kConfigurationRegister = 0x10;
constexpr uint8_t kConfigurationValue = 0x50;
// 7-bit address 0x6A in the 8-bit bus form; the platform sets or clears bit 0 per phase.
constexpr uint16_t kDeviceReadAddress = 0xD5;
constexpr uint16_t kDeviceWriteAddress = 0xD4;
constexpr int kBusyWaitRounds = 1440;
constexpr uint32_t kIdentityErrorPeriodMs = 1000;
// UART transmit budget in ms per call.
constexpr uint32_t kConsoleTimeoutMs = 10;
// The platform's transfer count is 16 bits wide.
constexpr int kMaxTransmitChunk = UINT16_MAX;

// The device's output words are two's complement, low byte at the lower register address.
int16_t sample_from(uint8_t low, uint8_t high)
{
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(high << 8) + low));
}

}  // namespace

static void MX_GPIO_Init(void);
static void MX_I2C1_Init(void);
static void MX_USART2_UART_Init(void);

extern "C" {

I2C_HandleTypeDef hi2c1;
UART_HandleTypeDef huart2;

uint8_t s00;
uint8_t s01;
uint8_t s10;
uint8_t s11;
uint8_t s20;
uint8_t s21;
int16_t acc_x;
int16_t acc_y;
int16_t acc_z;

// The application's functions stay real, named functions in the image, where debuggers and
// the board tests call them and stop on them; `used` keeps the link-time optimiser from
// folding the ones it sees called once into their caller.
void SystemClock_Config(void) __attribute__((used));
int32_t BSP_I2C1_WriteReg(uint16_t DevAddr, uint16_t Reg, uint8_t *pData, uint16_t Length)
    __attribute__((used));
int32_t BSP_I2C1_ReadReg(uint16_t DevAddr, uint16_t Reg, uint8_t *pData, uint16_t Length)
    __attribute__((used));
void acc_reg_read(uint8_t reg, uint8_t *val, uint16_t len) __attribute__((used));
void acc_reg_write(uint8_t reg, uint8_t val) __attribute__((used));
void my_wait(int loop_count) __attribute__((used));
void monitor_acc(void) __attribute__((used));
// Only newlib calls it, from stream code that the linker loads after link-time code
// generation; `used` keeps the optimiser from dropping it for want of a visible caller.
int _write(int file, char *ptr, int len) __attribute__((used));

}  // extern "C"

// main needs no C linkage: its name is never mangled, and the language does not allow
// giving it one.
int main(void)
{
  // Defined before the read: the platform stores the byte only once it was received, and a
  // failed read must still print a known value.
  uint8_t who_am_i = 0;

  HAL_Init();
  SystemClock_Config();
  MX_GPIO_Init();
  MX_I2C1_Init();
  MX_USART2_UART_Init();

  acc_reg_read(kIdentityRegister, &who_am_i, 1);

  if (who_am_i != kExpectedIdentity) {
    while (true) {
      HAL_Delay(kIdentityErrorPeriodMs);
      printf("Error: who_am_i not recognized (%02x)\r\n", static_cast<unsigned int>(who_am_i));
    }
  }

  acc_reg_write(kConfigurationRegister, kConfigurationValue);
  puts("Hello World !!!\r");

  while (true) {
    monitor_acc();
    printf(" %d ,  %d ,  %d , \r\n", acc_x, acc_y, acc_z);
  }
}

void monitor_acc(void)
{
  // One transaction per byte: the device is never asked for a multi-byte burst.
  acc_reg_read(OUTX_BASE + 0, &s00, 1);
  acc_reg_read(OUTX_BASE + 1, &s01, 1);
  acc_reg_read(OUTX_BASE + 2, &s10, 1);
  acc_reg_read(OUTX_BASE + 3, &s11, 1);
  acc_reg_read(OUTX_BASE + 4, &s20, 1);
  acc_reg_read(OUTX_BASE + 5, &s21, 1);

  acc_x = sample_from(s00, s01);
  acc_y = sample_from(s10, s11);
  acc_z = sample_from(s20, s21);

  HAL_GPIO_TogglePin(LD2_GPIO_Port, LD2_Pin);
  my_wait(kBusyWaitRounds);
}

void acc_reg_read(uint8_t reg, uint8_t *val, uint16_t len)
{
  BSP_I2C1_ReadReg(kDeviceReadAddress, reg, val, len);
}

void acc_reg_write(uint8_t reg, uint8_t val)
{
  BSP_I2C1_WriteReg(kDeviceWriteAddress, reg, &val, 1);
}

void my_wait(int loop_count)
{
  // Volatile locals force a load and a store on every round, so the optimiser keeps the loop.
  [[maybe_unused]] volatile int sum;
  volatile int data;
  sum = 0;
  data = 0;
  while (data < loop_count) {
    sum = data << 8;
    data = data + 1;
  }
}

// A code equal to the acknowledge-failure bit alone means the device refused a byte; any other
// code, the acknowledge bit mixed with others included, is a peripheral failure.
static int32_t bus_result(HAL_StatusTypeDef status)
{
  if (status == HAL_OK) {
    return BSP_ERROR_NONE;
  }
  if (HAL_I2C_GetError(&hi2c1) == HAL_I2C_ERROR_AF) {
    return BSP_ERROR_BUS_ACKNOWLEDGE_FAILURE;
  }
  return BSP_ERROR_PERIPH_FAILURE;
}

int32_t BSP_I2C1_WriteReg(uint16_t DevAddr, uint16_t Reg, uint8_t *pData, uint16_t Length)
{
  return bus_result(HAL_I2C_Mem_Write(&hi2c1, DevAddr, Reg, I2C_MEMADD_SIZE_8BIT, pData, Length,
                                      BUS_I2C1_POLL_TIMEOUT));
}

int32_t BSP_I2C1_ReadReg(uint16_t DevAddr, uint16_t Reg, uint8_t *pData, uint16_t Length)
{
  return bus_result(HAL_I2C_Mem_Read(&hi2c1, DevAddr, Reg, I2C_MEMADD_SIZE_8BIT, pData, Length,
                                     BUS_I2C1_POLL_TIMEOUT));
}

// newlib flushes every stream here; all descriptors share USART2. The transmit result is not
// reported: newlib must never see a short write, or it would retry or mark the stream in
// error. A length of 0 or less still makes one (refused) call.
int _write(int, char *ptr, int len)
{
  int remaining = len;
  do {
    const int chunk = remaining <= 0 ? 0 : (remaining < kMaxTransmitChunk ? remaining : kMaxTransmitChunk);
    HAL_UART_Transmit(&huart2, reinterpret_cast<uint8_t *>(ptr), static_cast<uint16_t>(chunk),
                      kConsoleTimeoutMs);
    ptr += chunk;
    remaining -= chunk;
  } while (remaining > 0);
  return len;
}

// 84 MHz from the 16 MHz HSI: PLLM 16 gives 1 MHz at the PLL input, PLLN 336 a 336 MHz VCO,
// PLLP 4 the system clock and PLLQ 7 48 MHz. Scale 2 of the regulator covers 84 MHz, and
// 2 flash wait states are what 84 MHz needs at 2.7-3.6 V.
void SystemClock_Config(void)
{
  RCC_OscInitTypeDef RCC_OscInitStruct;
  RCC_ClkInitTypeDef RCC_ClkInitStruct;
  memset(&RCC_OscInitStruct, 0, sizeof(RCC_OscInitStruct));
  memset(&RCC_ClkInitStruct, 0, sizeof(RCC_ClkInitStruct));

  __HAL_RCC_PWR_CLK_ENABLE();
  // VOS may only change while the PLL is off; it still is here.
  __HAL_PWR_VOLTAGESCALING_CONFIG(PWR_REGULATOR_VOLTAGE_SCALE2);

  RCC_OscInitStruct.OscillatorType = RCC_OSCILLATORTYPE_HSI;
  RCC_OscInitStruct.HSIState = RCC_HSI_ON;
  RCC_OscInitStruct.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
  RCC_OscInitStruct.PLL.PLLState = RCC_PLL_ON;
  RCC_OscInitStruct.PLL.PLLSource = RCC_PLLSOURCE_HSI;
  RCC_OscInitStruct.PLL.PLLM = 16;
  RCC_OscInitStruct.PLL.PLLN = 336;
  RCC_OscInitStruct.PLL.PLLP = RCC_PLLP_DIV4;
  RCC_OscInitStruct.PLL.PLLQ = 7;
  if (HAL_RCC_OscConfig(&RCC_OscInitStruct) != HAL_OK) {
    Error_Handler();
  }

  // APB1 is limited to 42 MHz, hence the divider 2 there.
  RCC_ClkInitStruct.ClockType =
      RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
  RCC_ClkInitStruct.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  RCC_ClkInitStruct.AHBCLKDivider = RCC_SYSCLK_DIV1;
  RCC_ClkInitStruct.APB1CLKDivider = RCC_HCLK_DIV2;
  RCC_ClkInitStruct.APB2CLKDivider = RCC_HCLK_DIV1;
  if (HAL_RCC_ClockConfig(&RCC_ClkInitStruct, FLASH_LATENCY_2) != HAL_OK) {
    Error_Handler();
  }
}

void Error_Handler(void)
{
  // PRIMASK holds off every configurable exception, the tick included; faults still enter.
  __disable_irq();
  while (true) {
  }
}

static void MX_GPIO_Init(void)
{
  GPIO_InitTypeDef GPIO_InitStruct;
  memset(&GPIO_InitStruct, 0, sizeof(GPIO_InitStruct));

  __HAL_RCC_GPIOC_CLK_ENABLE();
  __HAL_RCC_GPIOH_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();
  __HAL_RCC_GPIOB_CLK_ENABLE();

  // Latch low while PA5 is still an input, so the LED shows no pulse when it becomes an output.
  HAL_GPIO_WritePin(LD2_GPIO_Port, LD2_Pin, GPIO_PIN_RESET);

  // The EXTI line is armed but its NVIC line stays disabled: a press only sets the pending bit.
  GPIO_InitStruct.Pin = B1_Pin;
  GPIO_InitStruct.Mode = GPIO_MODE_IT_FALLING;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(B1_GPIO_Port, &GPIO_InitStruct);

  GPIO_InitStruct.Pin = LD2_Pin;
  GPIO_InitStruct.Mode = GPIO_MODE_OUTPUT_PP;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(LD2_GPIO_Port, &GPIO_InitStruct);
}

// The platform derives CCR and TRISE from PCLK1 at this moment, so the clock tree must be final.
static void MX_I2C1_Init(void)
{
  hi2c1.Instance = I2C1;
  hi2c1.Init.ClockSpeed = 100000;
  hi2c1.Init.DutyCycle = I2C_DUTYCYCLE_2;
  hi2c1.Init.OwnAddress1 = 0;
  hi2c1.Init.AddressingMode = I2C_ADDRESSINGMODE_7BIT;
  hi2c1.Init.DualAddressMode = I2C_DUALADDRESS_DISABLE;
  hi2c1.Init.OwnAddress2 = 0;
  hi2c1.Init.GeneralCallMode = I2C_GENERALCALL_DISABLE;
  hi2c1.Init.NoStretchMode = I2C_NOSTRETCH_DISABLE;
  if (HAL_I2C_Init(&hi2c1) != HAL_OK) {
    Error_Handler();
  }
}

// BRR comes from PCLK1 (42 MHz) at this moment: 0x016C, 115384.6 baud.
static void MX_USART2_UART_Init(void)
{
  huart2.Instance = USART2;
  huart2.Init.BaudRate = 115200;
  huart2.Init.WordLength = UART_WORDLENGTH_8B;
  huart2.Init.StopBits = UART_STOPBITS_1;
  huart2.Init.Parity = UART_PARITY_NONE;
  huart2.Init.Mode = UART_MODE_TX_RX;
  huart2.Init.HwFlowCtl = UART_HWCONTROL_NONE;
  huart2.Init.OverSampling = UART_OVERSAMPLING_16;
  if (HAL_UART_Init(&huart2) != HAL_OK) {
    Error_Handler();
  }
}
