/* I2C master, polled (RM0368 master transmitter / receiver sequences), standard mode only.
 *
 * Init: refused above 100 kHz (no fast mode) before anything is touched;
 *   PE = 0; SWRST pulse (clears a peripheral left BUSY by a glitch on the lines);
 *   refused if PCLK1 is below 2 MHz; CR2.FREQ = PCLK1 in MHz; TRISE; CCR (divider, FS = 0);
 *   CR1.ENGC/NOSTRETCH; OAR1 = addressing mode | own address; OAR2 = dual mode | own
 *   address 2; PE = 1.
 *
 * Memory transaction, 8-bit register address only, one start tick for every wait:
 *   wait SR2.BUSY = 0 (I2C_TIMEOUT_BUSY_FLAG)
 *   CR1.POS = 0
 *   START = 1, wait SR1.SB;             SB clears by this SR1 read and the DR write
 *   DR = address | W, wait SR1.ADDR (or AF); ADDR clears by reading SR1 then SR2
 *   wait TXE (or AF), DR = register byte
 *   write: for each byte wait TXE (or AF), DR = byte; wait BTF (or AF); STOP = 1
 *   read:  wait BTF (or AF): the register byte is acknowledged and DR is empty;
 *          START = 1 (repeated), wait SB; DR = address | R, wait ADDR (or AF)
 *          1 byte:  ACK = 0; clear ADDR; STOP = 1; wait RXNE (or STOPF); read DR
 *          2 bytes: ACK = 1, POS = 1; clear ADDR; ACK = 0; wait BTF; STOP = 1; read DR twice
 *          more:    ACK = 1; clear ADDR; read DR on each RXNE until 3 are left;
 *                   wait BTF; ACK = 0; read DR; wait BTF; STOP = 1; read DR; wait RXNE;
 *                   read DR
 *   AF: STOP = 1, SR1.AF written 0.  STOPF: cleared by the SR1 read and a CR1 write. */
#include "stm32f4xx_hal.h"
#include "i2c_bus_timing.h"
#include "tick_wait.h"

namespace {

/* PreviousState value for "no transfer since init". */
constexpr uint32_t previous_state_none = 0U;

enum class Outcome : uint8_t {
  done,
  nack,          /* AF: the addressed device refused a byte */
  start_missing, /* SB never came */
  timeout,       /* any other flag never came */
  stop_detected, /* STOPF while a received byte was awaited */
};

/* One memory transaction: the handle, its peripheral and the time base of every wait. */
struct Transaction {
  I2C_HandleTypeDef *h;
  I2C_TypeDef *i2c;
  uint32_t start;
  uint32_t limit;
};

/* Waits until SR1 shows one of `flags`. Returns the SR1 value that ended the wait, or 0 on
 * time-out. */
uint32_t await_sr1(const Transaction &t, uint32_t flags)
{
  uint32_t sr1 = 0U;
  const bool seen = tick_wait::until([&] {
    sr1 = t.i2c->SR1;
    return (sr1 & flags) != 0U;
  }, t.start, t.limit);
  return seen ? sr1 : 0U;
}

/* For transmit-side waits an acknowledge failure outranks the awaited flag: once AF is
 * set the byte in flight was refused, whatever else the status shows. */
Outcome await_transmit(const Transaction &t, uint32_t flag)
{
  const uint32_t sr1 = await_sr1(t, flag | I2C_SR1_AF);
  if (sr1 == 0U) {
    return Outcome::timeout;
  }
  return ((sr1 & I2C_SR1_AF) != 0U) ? Outcome::nack : Outcome::done;
}

Outcome generate_start(const Transaction &t)
{
  SET_BIT(t.i2c->CR1, I2C_CR1_START);
  return (await_sr1(t, I2C_SR1_SB) != 0U) ? Outcome::done : Outcome::start_missing;
}

/* Follows the SR1 read that saw SB, which is the first half of clearing SB. */
Outcome send_device_address(const Transaction &t, uint8_t address_byte)
{
  t.i2c->DR = address_byte;
  return await_transmit(t, I2C_SR1_ADDR);
}

void clear_addr(I2C_TypeDef *i2c)
{
  (void)READ_REG(i2c->SR1);
  (void)READ_REG(i2c->SR2);
}

/* DR is written only once TXE shows it empty. */
Outcome send_byte(const Transaction &t, uint8_t byte)
{
  const Outcome o = await_transmit(t, I2C_SR1_TXE);
  if (o == Outcome::done) {
    t.i2c->DR = byte;
  }
  return o;
}

Outcome address_register(const Transaction &t, uint16_t device, uint16_t reg)
{
  Outcome o = generate_start(t);
  if (o == Outcome::done) {
    o = send_device_address(t, I2C_7BIT_ADD_WRITE(device));
  }
  if (o == Outcome::done) {
    clear_addr(t.i2c);
    o = send_byte(t, I2C_MEM_ADD_LSB(reg));
  }
  return o;
}

Outcome write_data(const Transaction &t, const uint8_t *data, uint16_t size)
{
  for (uint16_t left = size; left > 0U; --left) {
    const Outcome o = send_byte(t, *data++);
    if (o != Outcome::done) {
      return o;
    }
    t.h->XferCount = static_cast<uint16_t>(left - 1U);
  }
  /* BTF: the last byte has left the shift register and was acknowledged. */
  const Outcome o = await_transmit(t, I2C_SR1_BTF);
  if (o == Outcome::done) {
    SET_BIT(t.i2c->CR1, I2C_CR1_STOP);
  }
  return o;
}

/* Called with ADDR set (SCL held low). The acknowledge of each byte is decided when it
 * completes, so ACK and STOP must be programmed before the last byte ends; the two- and
 * three-byte endings wait for BTF, which holds SCL low, to get that window. A received byte
 * counts even if a stop was seen alongside it. */
Outcome read_data(const Transaction &t, uint8_t *data, uint16_t size)
{
  I2C_TypeDef *const i2c = t.i2c;
  if (size == 1U) {
    CLEAR_BIT(i2c->CR1, I2C_CR1_ACK);
    clear_addr(i2c);
    SET_BIT(i2c->CR1, I2C_CR1_STOP);
  } else if (size == 2U) {
    /* With POS = 1 the ACK bit applies to the byte after the one in the shift register: it
     * is 1 as the first byte starts and 0 for the second. */
    SET_BIT(i2c->CR1, I2C_CR1_ACK | I2C_CR1_POS);
    clear_addr(i2c);
    CLEAR_BIT(i2c->CR1, I2C_CR1_ACK);
  } else {
    SET_BIT(i2c->CR1, I2C_CR1_ACK);
    clear_addr(i2c);
  }

  for (uint16_t left = size; left > 0U; --left) {
    if (left == 3U || left == 2U) {
      if (await_sr1(t, I2C_SR1_BTF) == 0U) {
        return Outcome::timeout;
      }
      if (left == 3U) {
        CLEAR_BIT(i2c->CR1, I2C_CR1_ACK);
      } else {
        SET_BIT(i2c->CR1, I2C_CR1_STOP);
      }
    } else {
      const uint32_t sr1 = await_sr1(t, I2C_SR1_RXNE | I2C_SR1_STOPF);
      if (sr1 == 0U) {
        return Outcome::timeout;
      }
      if ((sr1 & I2C_SR1_RXNE) == 0U) {
        return Outcome::stop_detected;
      }
    }
    *data++ = static_cast<uint8_t>(i2c->DR);
    t.h->XferCount = static_cast<uint16_t>(left - 1U);
  }
  return Outcome::done;
}

HAL_StatusTypeDef finish(const Transaction &t, Outcome o)
{
  I2C_HandleTypeDef *const h = t.h;
  I2C_TypeDef *const i2c = t.i2c;
  HAL_StatusTypeDef status = HAL_ERROR;
  switch (o) {
    case Outcome::done:
      status = HAL_OK;
      break;
    case Outcome::nack:
      SET_BIT(i2c->CR1, I2C_CR1_STOP);
      /* SR1 error flags clear on writing 0; writing 1 to the others has no effect. */
      WRITE_REG(i2c->SR1, ~I2C_SR1_AF & 0xFFFFU);
      h->ErrorCode |= HAL_I2C_ERROR_AF;
      break;
    case Outcome::start_missing:
      h->ErrorCode |= ((i2c->CR1 & I2C_CR1_START) != 0U) ? HAL_I2C_WRONG_START : HAL_I2C_ERROR_TIMEOUT;
      break;
    case Outcome::timeout:
      h->ErrorCode |= HAL_I2C_ERROR_TIMEOUT;
      break;
    case Outcome::stop_detected:
      (void)READ_REG(i2c->SR1);
      SET_BIT(i2c->CR1, I2C_CR1_PE);
      break;
  }
  h->State = HAL_I2C_STATE_READY;
  h->Mode = HAL_I2C_MODE_NONE;
  __HAL_UNLOCK(h);
  return status;
}

/* Common entry of both transactions: state, argument and lock checks, the bus-free wait,
 * then the handle set up for the transfer. Returns HAL_OK when the caller may go on. */
HAL_StatusTypeDef begin(const Transaction &t, HAL_I2C_StateTypeDef busy_state, uint16_t mem_add_size,
                        uint8_t *data, uint16_t size)
{
  I2C_HandleTypeDef *const h = t.h;
  if (h->State != HAL_I2C_STATE_READY) {
    return HAL_BUSY;
  }
  if (data == nullptr || size == 0U || mem_add_size != I2C_MEMADD_SIZE_8BIT) {
    return HAL_ERROR;
  }
  __HAL_LOCK(h);
  I2C_TypeDef *const i2c = t.i2c;
  if (!tick_wait::until([&] { return (i2c->SR2 & I2C_SR2_BUSY) == 0U; }, t.start, I2C_TIMEOUT_BUSY_FLAG)) {
    h->ErrorCode |= HAL_I2C_ERROR_TIMEOUT;
    __HAL_UNLOCK(h);
    return HAL_BUSY;
  }
  if ((i2c->CR1 & I2C_CR1_PE) == 0U) {
    SET_BIT(i2c->CR1, I2C_CR1_PE);
  }
  CLEAR_BIT(i2c->CR1, I2C_CR1_POS);
  h->State = busy_state;
  h->Mode = HAL_I2C_MODE_MEM;
  h->ErrorCode = HAL_I2C_ERROR_NONE;
  h->pBuffPtr = data;
  h->XferSize = size;
  h->XferCount = size;
  return HAL_OK;
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef *hi2c)
{
  if (hi2c == nullptr || hi2c->Init.ClockSpeed > i2c_bus_timing::standard_mode_max_hz) {
    return HAL_ERROR;
  }
  if (hi2c->State == HAL_I2C_STATE_RESET) {
    hi2c->Lock = HAL_UNLOCKED;
    HAL_I2C_MspInit(hi2c);
  }
  hi2c->State = HAL_I2C_STATE_BUSY;
  I2C_TypeDef *const i2c = hi2c->Instance;
  const I2C_InitTypeDef &init = hi2c->Init;

  CLEAR_BIT(i2c->CR1, I2C_CR1_PE);
  SET_BIT(i2c->CR1, I2C_CR1_SWRST);
  CLEAR_BIT(i2c->CR1, I2C_CR1_SWRST);

  const uint32_t pclk1 = HAL_RCC_GetPCLK1Freq();
  if (pclk1 < i2c_bus_timing::standard_mode_min_pclk_hz) {
    return HAL_ERROR;
  }
  MODIFY_REG(i2c->CR2, I2C_CR2_FREQ, i2c_bus_timing::frequency_field(pclk1));
  WRITE_REG(i2c->TRISE, i2c_bus_timing::rise_time_field(pclk1));
  WRITE_REG(i2c->CCR, i2c_bus_timing::standard_mode_ccr(pclk1, init.ClockSpeed));
  MODIFY_REG(i2c->CR1, I2C_CR1_ENGC | I2C_CR1_NOSTRETCH, init.GeneralCallMode | init.NoStretchMode);
  WRITE_REG(i2c->OAR1, init.AddressingMode | init.OwnAddress1);
  WRITE_REG(i2c->OAR2, init.DualAddressMode | init.OwnAddress2);
  SET_BIT(i2c->CR1, I2C_CR1_PE);

  hi2c->ErrorCode = HAL_I2C_ERROR_NONE;
  hi2c->State = HAL_I2C_STATE_READY;
  hi2c->PreviousState = previous_state_none;
  hi2c->Mode = HAL_I2C_MODE_NONE;
  return HAL_OK;
}

__weak void HAL_I2C_MspInit(I2C_HandleTypeDef *hi2c)
{
  UNUSED(hi2c);
}

HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef *hi2c, uint16_t DevAddress, uint16_t MemAddress,
                                    uint16_t MemAddSize, uint8_t *pData, uint16_t Size, uint32_t Timeout)
{
  const Transaction t{hi2c, hi2c->Instance, HAL_GetTick(), Timeout};
  const HAL_StatusTypeDef admitted = begin(t, HAL_I2C_STATE_BUSY_TX, MemAddSize, pData, Size);
  if (admitted != HAL_OK) {
    return admitted;
  }
  Outcome o = address_register(t, DevAddress, MemAddress);
  if (o == Outcome::done) {
    o = write_data(t, pData, Size);
  }
  return finish(t, o);
}

HAL_StatusTypeDef HAL_I2C_Mem_Read(I2C_HandleTypeDef *hi2c, uint16_t DevAddress, uint16_t MemAddress,
                                   uint16_t MemAddSize, uint8_t *pData, uint16_t Size, uint32_t Timeout)
{
  const Transaction t{hi2c, hi2c->Instance, HAL_GetTick(), Timeout};
  const HAL_StatusTypeDef admitted = begin(t, HAL_I2C_STATE_BUSY_RX, MemAddSize, pData, Size);
  if (admitted != HAL_OK) {
    return admitted;
  }
  Outcome o = address_register(t, DevAddress, MemAddress);
  if (o == Outcome::done) {
    o = await_transmit(t, I2C_SR1_BTF);
  }
  if (o == Outcome::done) {
    o = generate_start(t);
  }
  if (o == Outcome::done) {
    o = send_device_address(t, I2C_7BIT_ADD_READ(DevAddress));
  }
  if (o == Outcome::done) {
    o = read_data(t, pData, Size);
  }
  return finish(t, o);
}

HAL_I2C_StateTypeDef HAL_I2C_GetState(const I2C_HandleTypeDef *hi2c)
{
  return hi2c->State;
}

uint32_t HAL_I2C_GetError(const I2C_HandleTypeDef *hi2c)
{
  return hi2c->ErrorCode;
}

}  // extern "C"
