/* STM32F401xE device definitions (RM0368): interrupt numbers, peripheral register blocks,
 * their base addresses and the register bits the platform layer uses. */
#ifndef STM32F401XE_H
#define STM32F401XE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Exception numbers minus 16: system exceptions are negative, device interrupt n is
 * vector 16 + n. */
typedef enum {
  /* Number -14 is vector 2, since 16 - 14 = 2. The gap at -13 belongs to HardFault, vector 3,
     which has a handler in the firmware but no name in this enum. */
  NonMaskableInt_IRQn         = -14,
  MemoryManagement_IRQn       = -12,
  BusFault_IRQn               = -11,
  UsageFault_IRQn             = -10,
  SVCall_IRQn                 = -5,
  DebugMonitor_IRQn           = -4,
  PendSV_IRQn                 = -2,
  /* The number -1 gives vector 15, the slot of SysTick_Handler. The core header sends negative
     numbers to the system handler priority registers and the others to the NVIC, so the sign
     decides which register a priority call writes. */
  SysTick_IRQn                = -1,
  /* From here on, number n selects bit n % 32 of NVIC enable register n / 32. USART2_IRQn, 38, is
     therefore bit 6 of register 1. */
  WWDG_IRQn                   = 0,
  PVD_IRQn                    = 1,
  TAMP_STAMP_IRQn             = 2,
  RTC_WKUP_IRQn               = 3,
  FLASH_IRQn                  = 4,
  RCC_IRQn                    = 5,
  EXTI0_IRQn                  = 6,
  EXTI1_IRQn                  = 7,
  EXTI2_IRQn                  = 8,
  EXTI3_IRQn                  = 9,
  EXTI4_IRQn                  = 10,
  DMA1_Stream0_IRQn           = 11,
  DMA1_Stream1_IRQn           = 12,
  DMA1_Stream2_IRQn           = 13,
  DMA1_Stream3_IRQn           = 14,
  DMA1_Stream4_IRQn           = 15,
  DMA1_Stream5_IRQn           = 16,
  DMA1_Stream6_IRQn           = 17,
  ADC_IRQn                    = 18,
  /* The jump from 18 to 23 is deliberate. The values are hardware positions, so entries need their
     explicit numbers, and the vector table still needs a word for each number skipped. */
  EXTI9_5_IRQn                = 23,
  TIM1_BRK_TIM9_IRQn          = 24,
  TIM1_UP_TIM10_IRQn          = 25,
  TIM1_TRG_COM_TIM11_IRQn     = 26,
  TIM1_CC_IRQn                = 27,
  TIM2_IRQn                   = 28,
  TIM3_IRQn                   = 29,
  TIM4_IRQn                   = 30,
  /* The two interrupts of this peripheral fall on either side of a register boundary: 31 is bit 31
     of NVIC register 0 and 32 is bit 0 of register 1. One mask written to one register cannot
     enable both. */
  I2C1_EV_IRQn                = 31,
  I2C1_ER_IRQn                = 32,
  I2C2_EV_IRQn                = 33,
  I2C2_ER_IRQn                = 34,
  SPI1_IRQn                   = 35,
  SPI2_IRQn                   = 36,
  USART1_IRQn                 = 37,
  USART2_IRQn                 = 38,
  EXTI15_10_IRQn              = 40,
  RTC_Alarm_IRQn              = 41,
  OTG_FS_WKUP_IRQn            = 42,
  DMA1_Stream7_IRQn           = 47,
  SDIO_IRQn                   = 49,
  TIM5_IRQn                   = 50,
  SPI3_IRQn                   = 51,
  DMA2_Stream0_IRQn           = 56,
  DMA2_Stream1_IRQn           = 57,
  DMA2_Stream2_IRQn           = 58,
  DMA2_Stream3_IRQn           = 59,
  DMA2_Stream4_IRQn           = 60,
  OTG_FS_IRQn                 = 67,
  DMA2_Stream5_IRQn           = 68,
  DMA2_Stream6_IRQn           = 69,
  DMA2_Stream7_IRQn           = 70,
  USART6_IRQn                 = 71,
  I2C3_EV_IRQn                = 72,
  I2C3_ER_IRQn                = 73,
  FPU_IRQn                    = 81,
  /* The highest number in the list sets the least length of a full vector table: 84 is vector 100,
     so the table takes 101 words, or 404 bytes. */
  SPI4_IRQn                   = 84
} IRQn_Type;

/* These settings and IRQn_Type have to come before the include of core_cm4.h below, because that
   header reads the macros with the preprocessor and uses the enum in its inline functions. Moving
   the include above them would break the build or select the wrong defaults. */
#define __CM4_REV              0x0001U
#define __MPU_PRESENT          1U
/* Four implemented bits give 16 priority levels, 0 the most urgent. They sit at the top of an
   8-bit field, so a level is shifted left by 8 - 4 = 4: level 5 is stored as 0x50.
   TICK_INT_PRIORITY must fit in 0 to 15. */
#define __NVIC_PRIO_BITS       4U
/* Zero makes the core header supply its own SysTick_Config; a value of 1 would oblige the device
   files to provide one. */
#define __Vendor_SysTickConfig 0U
/* This tells the core header that an FPU exists, which it demands when the compiler generates FP
   instructions. It switches nothing on in hardware: SystemInit still has to open CP10 and CP11. */
#define __FPU_PRESENT          1U

#ifdef __cplusplus
}
#endif

#include "core_cm4.h"
#include "system_stm32f4xx.h"
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Laid over the hardware at RCC_BASE, so the order and width of the fields are the register map
   itself. A field added, dropped or resized moves all those after it to wrong addresses. __IO
   makes each access volatile, which keeps the compiler from merging or removing reads that poll a
   ready flag. */
typedef struct {
  __IO uint32_t CR;          /* 0x00 */
  __IO uint32_t PLLCFGR;     /* 0x04 */
  __IO uint32_t CFGR;        /* 0x08 */
  __IO uint32_t CIR;         /* 0x0C */
  __IO uint32_t AHB1RSTR;    /* 0x10 */
  __IO uint32_t AHB2RSTR;    /* 0x14 */
  /* Fills the hole at 0x18 and 0x1C. Without these two words APB1RSTR would land at 0x18 instead
     of 0x20, and the registers after it would be 8 bytes too low as well. */
  uint32_t      RESERVED0[2];
  __IO uint32_t APB1RSTR;    /* 0x20 */
  __IO uint32_t APB2RSTR;    /* 0x24 */
  uint32_t      RESERVED1[2];
  /* Writes to a GPIO port whose clock bit is still 0 are lost, so the clock macros must run before
     the first HAL_GPIO_WritePin or HAL_GPIO_Init on that port. The address is 0x40023800 + 0x30 =
     0x40023830. */
  __IO uint32_t AHB1ENR;     /* 0x30 */
  __IO uint32_t AHB2ENR;     /* 0x34 */
  uint32_t      RESERVED2[2];
  /* Gates the clocks of USART2, I2C1 and PWR, the three APB1 peripherals this firmware uses. */
  __IO uint32_t APB1ENR;     /* 0x40 */
  __IO uint32_t APB2ENR;     /* 0x44 */
  uint32_t      RESERVED3[2];
  __IO uint32_t AHB1LPENR;   /* 0x50 */
  __IO uint32_t AHB2LPENR;   /* 0x54 */
  uint32_t      RESERVED4[2];
  __IO uint32_t APB1LPENR;   /* 0x60 */
  __IO uint32_t APB2LPENR;   /* 0x64 */
  uint32_t      RESERVED5[2];
  /* Belongs to the backup domain, which is write-protected after reset: the oscillator and RTC
     fields ignore writes until PWR_CR_DBP is set. */
  __IO uint32_t BDCR;        /* 0x70 */
  __IO uint32_t CSR;         /* 0x74 */
  uint32_t      RESERVED6[2];
  __IO uint32_t SSCGR;       /* 0x80 */
  __IO uint32_t PLLI2SCFGR;  /* 0x84 */
  /* A single word this time, at 0x88, so that DCKCFGR lands on 0x8C. */
  uint32_t      RESERVED7;
  __IO uint32_t DCKCFGR;     /* 0x8C */
} RCC_TypeDef;

/* The control registers of the flash interface, found at FLASH_R_BASE; the program memory itself
   starts at FLASH_BASE. The wait states that SystemClock_Config passes to HAL_RCC_ClockConfig end
   up in ACR. */
typedef struct {
  __IO uint32_t ACR;         /* 0x00 */
  __IO uint32_t KEYR;        /* 0x04 */
  __IO uint32_t OPTKEYR;     /* 0x08 */
  __IO uint32_t SR;          /* 0x0C */
  __IO uint32_t CR;          /* 0x10 */
  __IO uint32_t OPTCR;       /* 0x14 */
} FLASH_TypeDef;

/* Reachable only while RCC_APB1ENR_PWREN is set, which is why SystemClock_Config turns that clock
   on before it selects the voltage scale. */
typedef struct {
  __IO uint32_t CR;          /* 0x00 */
  __IO uint32_t CSR;         /* 0x04 */
} PWR_TypeDef;

/* One block per port. The bit position depends on how many bits a pin takes: for the LED on PA5,
   MODER uses bits 11:10, OTYPER bit 5 and AFR[0] bits 23:20. */
typedef struct {
  __IO uint32_t MODER;       /* 0x00: 2 bits per pin */
  __IO uint32_t OTYPER;      /* 0x04: 1 bit per pin */
  __IO uint32_t OSPEEDR;     /* 0x08: 2 bits per pin */
  __IO uint32_t PUPDR;       /* 0x0C: 2 bits per pin */
  __IO uint32_t IDR;         /* 0x10 */
  __IO uint32_t ODR;         /* 0x14 */
  /* Zero bits written here change nothing, so one plain store alters chosen pins without a
     read-modify-write of ODR that an interrupt could split. For PA5, 0x00000020 drives the pin
     high and 0x00200000 (bit 5 + 16) drives it low. */
  __IO uint32_t BSRR;        /* 0x18: low half sets, high half resets */
  __IO uint32_t LCKR;        /* 0x1C */
  /* The index is pin / 8 and the shift is (pin % 8) * 4. USART2 TX on PA2 with AF7 is 0x700 in
     AFR[0]; I2C1 SDA on PB9 with AF4 is 0x40 in AFR[1]. */
  __IO uint32_t AFR[2];      /* 0x20, 0x24: 4 bits per pin, pins 0..7 then 8..15 */
} GPIO_TypeDef;

/* Needs RCC_APB2ENR_SYSCFGEN set first, or the writes that route a port to an EXTI line have no
   effect. */
typedef struct {
  __IO uint32_t MEMRMP;      /* 0x00 */
  __IO uint32_t PMC;         /* 0x04 */
  __IO uint32_t EXTICR[4];   /* 0x08..0x14: 4 bits per line, the port that drives it */
  uint32_t      RESERVED[2];
  __IO uint32_t CMPCR;       /* 0x20 */
} SYSCFG_TypeDef;

/* A line needs its edge chosen in RTSR or FTSR and its bit set in IMR before it can request an
   interrupt; the NVIC then decides whether the core takes it. The button uses the falling edge, so
   its bit 13, 0x2000, is set in FTSR and IMR. */
typedef struct {
  __IO uint32_t IMR;         /* 0x00 */
  __IO uint32_t EMR;         /* 0x04 */
  __IO uint32_t RTSR;        /* 0x08 */
  __IO uint32_t FTSR;        /* 0x0C */
  __IO uint32_t SWIER;       /* 0x10 */
  __IO uint32_t PR;          /* 0x14: write 1 to clear */
} EXTI_TypeDef;

/* The registers hold at most 16 useful bits but are spaced a full word apart, hence uint32_t
   fields. Reading has side effects here: some flags are cleared by a read of SR1 followed by an
   access to SR2 or DR, so a debugger window on this block can disturb a transfer. */
typedef struct {
  __IO uint32_t CR1;         /* 0x00 */
  __IO uint32_t CR2;         /* 0x04 */
  __IO uint32_t OAR1;        /* 0x08 */
  __IO uint32_t OAR2;        /* 0x0C */
  __IO uint32_t DR;          /* 0x10 */
  __IO uint32_t SR1;         /* 0x14 */
  __IO uint32_t SR2;         /* 0x18 */
  __IO uint32_t CCR;         /* 0x1C */
  __IO uint32_t TRISE;       /* 0x20 */
  __IO uint32_t FLTR;        /* 0x24 */
} I2C_TypeDef;

/* Reading has side effects here as well: a read of SR followed by a read of DR clears the receive
   error flags. */
typedef struct {
  __IO uint32_t SR;          /* 0x00 */
  /* One address for two registers: a write goes to the transmitter and a read takes the received
     byte, so a value written cannot be read back. */
  __IO uint32_t DR;          /* 0x04 */
  __IO uint32_t BRR;         /* 0x08 */
  __IO uint32_t CR1;         /* 0x0C */
  __IO uint32_t CR2;         /* 0x10 */
  __IO uint32_t CR3;         /* 0x14 */
  __IO uint32_t GTPR;        /* 0x18 */
} USART_TypeDef;

/* The registers of one stream, six words or 0x18 bytes long. The stream's event flags are not in
   here; they sit in status registers shared by the whole controller. */
typedef struct {
  __IO uint32_t CR;          /* 0x00 */
  __IO uint32_t NDTR;        /* 0x04 */
  __IO uint32_t PAR;         /* 0x08 */
  __IO uint32_t M0AR;        /* 0x0C */
  __IO uint32_t M1AR;        /* 0x10 */
  __IO uint32_t FCR;         /* 0x14 */
} DMA_Stream_TypeDef;

#define FLASH_BASE            0x08000000UL
/* The last valid byte, not one past it: 0x0807FFFF - 0x08000000 + 1 = 0x80000 bytes, or 512 KB. */
#define FLASH_END             0x0807FFFFUL
#define SRAM1_BASE            0x20000000UL
#define PERIPH_BASE           0x40000000UL

/* The bus a peripheral hangs on decides both its enable register and its input clock. USART2 and
   I2C1 are on APB1, so they use APB1ENR and run from PCLK1, 42 MHz after SystemClock_Config. */
#define APB1PERIPH_BASE       PERIPH_BASE
#define APB2PERIPH_BASE       (PERIPH_BASE + 0x00010000UL)
#define AHB1PERIPH_BASE       (PERIPH_BASE + 0x00020000UL)
#define AHB2PERIPH_BASE       (PERIPH_BASE + 0x10000000UL)

#define USART2_BASE           (APB1PERIPH_BASE + 0x4400UL)
#define I2C1_BASE             (APB1PERIPH_BASE + 0x5400UL)
#define I2C2_BASE             (APB1PERIPH_BASE + 0x5800UL)
#define I2C3_BASE             (APB1PERIPH_BASE + 0x5C00UL)
#define PWR_BASE              (APB1PERIPH_BASE + 0x7000UL)
/* On APB2, unlike USART2, so its baud rate has to be derived from PCLK2, which is 84 MHz in this
   firmware. */
#define USART1_BASE           (APB2PERIPH_BASE + 0x1000UL)
#define USART6_BASE           (APB2PERIPH_BASE + 0x1400UL)
#define SYSCFG_BASE           (APB2PERIPH_BASE + 0x3800UL)
#define EXTI_BASE             (APB2PERIPH_BASE + 0x3C00UL)
/* Ports are 0x400 bytes apart, and the distance from GPIOA divided by 0x400 gives the port number:
   GPIOC is 0x800 / 0x400 = 2. The same number is the port's EXTICR code and its bit in AHB1ENR, so
   the three tables must agree. */
#define GPIOA_BASE            (AHB1PERIPH_BASE + 0x0000UL)
#define GPIOB_BASE            (AHB1PERIPH_BASE + 0x0400UL)
#define GPIOC_BASE            (AHB1PERIPH_BASE + 0x0800UL)
#define GPIOD_BASE            (AHB1PERIPH_BASE + 0x0C00UL)
#define GPIOE_BASE            (AHB1PERIPH_BASE + 0x1000UL)
/* 0x1C00 / 0x400 = 7, so the port number jumps from 4 for E to 7 for H. */
#define GPIOH_BASE            (AHB1PERIPH_BASE + 0x1C00UL)
#define RCC_BASE              (AHB1PERIPH_BASE + 0x3800UL)
/* 0x40020000 + 0x3C00 = 0x40023C00. The extra R in the name keeps it apart from FLASH_BASE, the
   start of the program memory. */
#define FLASH_R_BASE          (AHB1PERIPH_BASE + 0x3C00UL)

/* Plain addresses cast to a register block: no object is created and nothing is initialised. The
   MSP hooks compare a handle's Instance with these pointers to tell which peripheral is being set
   up. The integer-to-pointer cast means they cannot be used in a C++ constant expression. */
#define USART2                ((USART_TypeDef *)USART2_BASE)
#define I2C1                  ((I2C_TypeDef *)I2C1_BASE)
#define I2C2                  ((I2C_TypeDef *)I2C2_BASE)
#define I2C3                  ((I2C_TypeDef *)I2C3_BASE)
#define PWR                   ((PWR_TypeDef *)PWR_BASE)
#define USART1                ((USART_TypeDef *)USART1_BASE)
#define USART6                ((USART_TypeDef *)USART6_BASE)
#define SYSCFG                ((SYSCFG_TypeDef *)SYSCFG_BASE)
#define EXTI                  ((EXTI_TypeDef *)EXTI_BASE)
#define GPIOA                 ((GPIO_TypeDef *)GPIOA_BASE)
#define GPIOB                 ((GPIO_TypeDef *)GPIOB_BASE)
#define GPIOC                 ((GPIO_TypeDef *)GPIOC_BASE)
#define GPIOD                 ((GPIO_TypeDef *)GPIOD_BASE)
#define GPIOE                 ((GPIO_TypeDef *)GPIOE_BASE)
#define GPIOH                 ((GPIO_TypeDef *)GPIOH_BASE)
#define RCC                   ((RCC_TypeDef *)RCC_BASE)
#define FLASH                 ((FLASH_TypeDef *)FLASH_R_BASE)

/* Port codes of the SYSCFG_EXTICRx fields. */
#define SYSCFG_EXTICR_PORTA   0x0U
#define SYSCFG_EXTICR_PORTB   0x1U
#define SYSCFG_EXTICR_PORTC   0x2U
#define SYSCFG_EXTICR_PORTD   0x3U
#define SYSCFG_EXTICR_PORTE   0x4U
/* The code is 7, not 5: codes follow the port numbers, and 5 and 6 have no port in this header. */
#define SYSCFG_EXTICR_PORTH   0x7U
/* With 4 bits per line and 16 used bits per register, each EXTICR register serves 16 / 4 = 4
   lines. */
#define SYSCFG_EXTICR_FIELD_WIDTH 4U
/* GPIO lines 0..15 map to EXTI lines 0..15: bit n of IMR/EMR/RTSR/FTSR/PR is line n. */
#define EXTI_GPIO_LINES_Msk   0x0000FFFFUL

/* RCC CR */
#define RCC_CR_HSION_Pos             0U
/* Fields below follow one pattern: _Pos is the lowest bit, _Msk the field in place, and the bare
   name equals the mask. To change a field wider than one bit, clear it with _Msk and then OR in
   the value shifted by _Pos; an OR alone would leave old bits standing. */
#define RCC_CR_HSION_Msk             (0x1UL << RCC_CR_HSION_Pos)
#define RCC_CR_HSION                 RCC_CR_HSION_Msk
#define RCC_CR_HSIRDY_Pos            1U
/* Set by hardware some time after HSION. Code that selects a clock must wait for its ready bit
   first; the same pairing holds for HSE and the PLL below. */
#define RCC_CR_HSIRDY_Msk            (0x1UL << RCC_CR_HSIRDY_Pos)
#define RCC_CR_HSIRDY                RCC_CR_HSIRDY_Msk
#define RCC_CR_HSITRIM_Pos           3U
/* Five bits from bit 3, so the mask is 0xF8 and a trim of 16 is stored as 0x80. It adjusts the
   frequency around the factory calibration held in HSICAL. */
#define RCC_CR_HSITRIM_Msk           (0x1FUL << RCC_CR_HSITRIM_Pos)
#define RCC_CR_HSITRIM               RCC_CR_HSITRIM_Msk
#define RCC_CR_HSICAL_Pos            8U
#define RCC_CR_HSICAL_Msk            (0xFFUL << RCC_CR_HSICAL_Pos)
#define RCC_CR_HSICAL                RCC_CR_HSICAL_Msk
#define RCC_CR_HSEON_Pos             16U
#define RCC_CR_HSEON_Msk             (0x1UL << RCC_CR_HSEON_Pos)
#define RCC_CR_HSEON                 RCC_CR_HSEON_Msk
#define RCC_CR_HSERDY_Pos            17U
#define RCC_CR_HSERDY_Msk            (0x1UL << RCC_CR_HSERDY_Pos)
#define RCC_CR_HSERDY                RCC_CR_HSERDY_Msk
#define RCC_CR_HSEBYP_Pos            18U
#define RCC_CR_HSEBYP_Msk            (0x1UL << RCC_CR_HSEBYP_Pos)
#define RCC_CR_HSEBYP                RCC_CR_HSEBYP_Msk
#define RCC_CR_CSSON_Pos             19U
/* When this monitor is on and the HSE fails, the core gets an NMI. In this firmware NMI_Handler
   loops for good, so enabling the bit also calls for a handler that deals with the failure. */
#define RCC_CR_CSSON_Msk             (0x1UL << RCC_CR_CSSON_Pos)
#define RCC_CR_CSSON                 RCC_CR_CSSON_Msk
#define RCC_CR_PLLON_Pos             24U
/* The bit cannot be cleared while the PLL feeds SYSCLK. The factors in PLLCFGR have to be written
   while it is 0, so a change of speed means moving SYSCLK to another source first. */
#define RCC_CR_PLLON_Msk             (0x1UL << RCC_CR_PLLON_Pos)
#define RCC_CR_PLLON                 RCC_CR_PLLON_Msk
#define RCC_CR_PLLRDY_Pos            25U
#define RCC_CR_PLLRDY_Msk            (0x1UL << RCC_CR_PLLRDY_Pos)
#define RCC_CR_PLLRDY                RCC_CR_PLLRDY_Msk
#define RCC_CR_PLLI2SON_Pos          26U
#define RCC_CR_PLLI2SON_Msk          (0x1UL << RCC_CR_PLLI2SON_Pos)
#define RCC_CR_PLLI2SON              RCC_CR_PLLI2SON_Msk
#define RCC_CR_PLLI2SRDY_Pos         27U
#define RCC_CR_PLLI2SRDY_Msk         (0x1UL << RCC_CR_PLLI2SRDY_Pos)
#define RCC_CR_PLLI2SRDY             RCC_CR_PLLI2SRDY_Msk

/* RCC PLLCFGR */
#define RCC_PLLCFGR_PLLM_Pos         0U
/* Divides the input clock before the VCO. SystemClock_Config's values combine to 16 for PLLM, 336
   << 6 = 0x5400 for PLLN, 1 << 16 = 0x10000 for PLLP and 7 << 24 = 0x07000000 for PLLQ, with HSI
   as source: 0x07015410 in these fields. */
#define RCC_PLLCFGR_PLLM_Msk         (0x3FUL << RCC_PLLCFGR_PLLM_Pos)
#define RCC_PLLCFGR_PLLM             RCC_PLLCFGR_PLLM_Msk
#define RCC_PLLCFGR_PLLN_Pos         6U
#define RCC_PLLCFGR_PLLN_Msk         (0x1FFUL << RCC_PLLCFGR_PLLN_Pos)
#define RCC_PLLCFGR_PLLN             RCC_PLLCFGR_PLLN_Msk
#define RCC_PLLCFGR_PLLP_Pos         16U
/* Holds a code, not the divisor: code = P / 2 - 1. Divisors 2, 4, 6 and 8 are codes 0 to 3, so the
   divide by 4 used here is stored as 1. PLLM, PLLN and PLLQ hold their factors directly. */
#define RCC_PLLCFGR_PLLP_Msk         (0x3UL << RCC_PLLCFGR_PLLP_Pos)
#define RCC_PLLCFGR_PLLP             RCC_PLLCFGR_PLLP_Msk
#define RCC_PLLCFGR_PLLSRC_Pos       22U
#define RCC_PLLCFGR_PLLSRC_Msk       (0x1UL << RCC_PLLCFGR_PLLSRC_Pos)
#define RCC_PLLCFGR_PLLSRC           RCC_PLLCFGR_PLLSRC_Msk
/* The value is 0, so an AND with it can never detect this source; mask the register with
   RCC_PLLCFGR_PLLSRC and compare. */
#define RCC_PLLCFGR_PLLSRC_HSI       0x00000000UL
#define RCC_PLLCFGR_PLLSRC_HSE       0x00400000UL
#define RCC_PLLCFGR_PLLQ_Pos         24U
#define RCC_PLLCFGR_PLLQ_Msk         (0xFUL << RCC_PLLCFGR_PLLQ_Pos)
#define RCC_PLLCFGR_PLLQ             RCC_PLLCFGR_PLLQ_Msk

/* RCC CFGR */
#define RCC_CFGR_SW_Pos              0U
/* This field requests a system clock. The switch has happened only when SWS, two bits higher,
   shows the same code: for the PLL, 2 is written here and 8 is expected under RCC_CFGR_SWS. */
#define RCC_CFGR_SW_Msk              (0x3UL << RCC_CFGR_SW_Pos)
#define RCC_CFGR_SW                  RCC_CFGR_SW_Msk
#define RCC_CFGR_SW_HSI              0x00000000UL
#define RCC_CFGR_SW_HSE              0x00000001UL
#define RCC_CFGR_SW_PLL              0x00000002UL
#define RCC_CFGR_SWS_Pos             2U
#define RCC_CFGR_SWS_Msk             (0x3UL << RCC_CFGR_SWS_Pos)
#define RCC_CFGR_SWS                 RCC_CFGR_SWS_Msk
#define RCC_CFGR_SWS_HSI             0x00000000UL
#define RCC_CFGR_SWS_HSE             0x00000004UL
#define RCC_CFGR_SWS_PLL             0x00000008UL
#define RCC_CFGR_HPRE_Pos            4U
#define RCC_CFGR_HPRE_Msk            (0xFUL << RCC_CFGR_HPRE_Pos)
#define RCC_CFGR_HPRE                RCC_CFGR_HPRE_Msk
/* The top bit of the field turns division on, so DIV1 is 0 and DIV2 starts at 8. Shifted down by
   4, DIV2 gives index 8 of AHBPrescTable, whose entry 1 means one right shift. */
#define RCC_CFGR_HPRE_DIV1           0x00000000UL
#define RCC_CFGR_HPRE_DIV2           0x00000080UL
#define RCC_CFGR_HPRE_DIV4           0x00000090UL
#define RCC_CFGR_HPRE_DIV8           0x000000A0UL
#define RCC_CFGR_HPRE_DIV16          0x000000B0UL
/* There is no divide by 32: the codes step from 16 to 64. Index 12 of AHBPrescTable therefore
   holds 6, not 5, and code that counts up through the codes must allow for the jump. */
#define RCC_CFGR_HPRE_DIV64          0x000000C0UL
#define RCC_CFGR_HPRE_DIV128         0x000000D0UL
#define RCC_CFGR_HPRE_DIV256         0x000000E0UL
#define RCC_CFGR_HPRE_DIV512         0x000000F0UL
#define RCC_CFGR_PPRE1_Pos           10U
#define RCC_CFGR_PPRE1_Msk           (0x7UL << RCC_CFGR_PPRE1_Pos)
#define RCC_CFGR_PPRE1               RCC_CFGR_PPRE1_Msk
#define RCC_CFGR_PPRE1_DIV1          0x00000000UL
/* SystemClock_Config's choice for APB1. 0x1000 >> 10 = 4, and APBPrescTable[4] is 1, so PCLK1 is
   84 MHz >> 1 = 42 MHz. */
#define RCC_CFGR_PPRE1_DIV2          0x00001000UL
#define RCC_CFGR_PPRE1_DIV4          0x00001400UL
#define RCC_CFGR_PPRE1_DIV8          0x00001800UL
#define RCC_CFGR_PPRE1_DIV16         0x00001C00UL
#define RCC_CFGR_PPRE2_Pos           13U
#define RCC_CFGR_PPRE2_Msk           (0x7UL << RCC_CFGR_PPRE2_Pos)
#define RCC_CFGR_PPRE2               RCC_CFGR_PPRE2_Msk
#define RCC_CFGR_PPRE2_DIV1          0x00000000UL
/* The same code as for APB1, 3 bits higher: 0x1000 << 3 = 0x8000. A PPRE1 constant used for this
   bus without that shift would change the APB1 divider instead. */
#define RCC_CFGR_PPRE2_DIV2          0x00008000UL
#define RCC_CFGR_PPRE2_DIV4          0x0000A000UL
#define RCC_CFGR_PPRE2_DIV8          0x0000C000UL
#define RCC_CFGR_PPRE2_DIV16         0x0000E000UL
#define RCC_CFGR_RTCPRE_Pos          16U
#define RCC_CFGR_RTCPRE_Msk          (0x1FUL << RCC_CFGR_RTCPRE_Pos)
#define RCC_CFGR_RTCPRE              RCC_CFGR_RTCPRE_Msk
#define RCC_CFGR_MCO1_Pos            21U
#define RCC_CFGR_MCO1_Msk            (0x3UL << RCC_CFGR_MCO1_Pos)
#define RCC_CFGR_MCO1                RCC_CFGR_MCO1_Msk
#define RCC_CFGR_I2SSRC_Pos          23U
#define RCC_CFGR_I2SSRC_Msk          (0x1UL << RCC_CFGR_I2SSRC_Pos)
#define RCC_CFGR_I2SSRC              RCC_CFGR_I2SSRC_Msk
#define RCC_CFGR_MCO1PRE_Pos         24U
#define RCC_CFGR_MCO1PRE_Msk         (0x7UL << RCC_CFGR_MCO1PRE_Pos)
#define RCC_CFGR_MCO1PRE             RCC_CFGR_MCO1PRE_Msk
#define RCC_CFGR_MCO2PRE_Pos         27U
#define RCC_CFGR_MCO2PRE_Msk         (0x7UL << RCC_CFGR_MCO2PRE_Pos)
#define RCC_CFGR_MCO2PRE             RCC_CFGR_MCO2PRE_Msk
#define RCC_CFGR_MCO2_Pos            30U
/* The field reaches bit 31, which is why the UL suffix matters: 0x3 << 30 in a signed int would
   not fit. */
#define RCC_CFGR_MCO2_Msk            (0x3UL << RCC_CFGR_MCO2_Pos)
#define RCC_CFGR_MCO2                RCC_CFGR_MCO2_Msk

/* RCC AHB1ENR */
#define RCC_AHB1ENR_GPIOAEN_Pos      0U
/* The bit number is the port number. MX_GPIO_Init enables A, B, C and H, which gives 1 + 2 + 4 +
   0x80 = 0x87 in this register. */
#define RCC_AHB1ENR_GPIOAEN_Msk      (0x1UL << RCC_AHB1ENR_GPIOAEN_Pos)
#define RCC_AHB1ENR_GPIOAEN          RCC_AHB1ENR_GPIOAEN_Msk
#define RCC_AHB1ENR_GPIOBEN_Pos      1U
#define RCC_AHB1ENR_GPIOBEN_Msk      (0x1UL << RCC_AHB1ENR_GPIOBEN_Pos)
#define RCC_AHB1ENR_GPIOBEN          RCC_AHB1ENR_GPIOBEN_Msk
#define RCC_AHB1ENR_GPIOCEN_Pos      2U
#define RCC_AHB1ENR_GPIOCEN_Msk      (0x1UL << RCC_AHB1ENR_GPIOCEN_Pos)
#define RCC_AHB1ENR_GPIOCEN          RCC_AHB1ENR_GPIOCEN_Msk
#define RCC_AHB1ENR_GPIODEN_Pos      3U
#define RCC_AHB1ENR_GPIODEN_Msk      (0x1UL << RCC_AHB1ENR_GPIODEN_Pos)
#define RCC_AHB1ENR_GPIODEN          RCC_AHB1ENR_GPIODEN_Msk
#define RCC_AHB1ENR_GPIOEEN_Pos      4U
#define RCC_AHB1ENR_GPIOEEN_Msk      (0x1UL << RCC_AHB1ENR_GPIOEEN_Pos)
#define RCC_AHB1ENR_GPIOEEN          RCC_AHB1ENR_GPIOEEN_Msk
#define RCC_AHB1ENR_GPIOHEN_Pos      7U
#define RCC_AHB1ENR_GPIOHEN_Msk      (0x1UL << RCC_AHB1ENR_GPIOHEN_Pos)
#define RCC_AHB1ENR_GPIOHEN          RCC_AHB1ENR_GPIOHEN_Msk
#define RCC_AHB1ENR_CRCEN_Pos        12U
#define RCC_AHB1ENR_CRCEN_Msk        (0x1UL << RCC_AHB1ENR_CRCEN_Pos)
#define RCC_AHB1ENR_CRCEN            RCC_AHB1ENR_CRCEN_Msk
#define RCC_AHB1ENR_DMA1EN_Pos       21U
#define RCC_AHB1ENR_DMA1EN_Msk       (0x1UL << RCC_AHB1ENR_DMA1EN_Pos)
#define RCC_AHB1ENR_DMA1EN           RCC_AHB1ENR_DMA1EN_Msk
#define RCC_AHB1ENR_DMA2EN_Pos       22U
#define RCC_AHB1ENR_DMA2EN_Msk       (0x1UL << RCC_AHB1ENR_DMA2EN_Pos)
#define RCC_AHB1ENR_DMA2EN           RCC_AHB1ENR_DMA2EN_Msk

/* RCC APB1ENR */
#define RCC_APB1ENR_TIM2EN_Pos       0U
#define RCC_APB1ENR_TIM2EN_Msk       (0x1UL << RCC_APB1ENR_TIM2EN_Pos)
#define RCC_APB1ENR_TIM2EN           RCC_APB1ENR_TIM2EN_Msk
#define RCC_APB1ENR_TIM3EN_Pos       1U
#define RCC_APB1ENR_TIM3EN_Msk       (0x1UL << RCC_APB1ENR_TIM3EN_Pos)
#define RCC_APB1ENR_TIM3EN           RCC_APB1ENR_TIM3EN_Msk
#define RCC_APB1ENR_TIM4EN_Pos       2U
#define RCC_APB1ENR_TIM4EN_Msk       (0x1UL << RCC_APB1ENR_TIM4EN_Pos)
#define RCC_APB1ENR_TIM4EN           RCC_APB1ENR_TIM4EN_Msk
#define RCC_APB1ENR_TIM5EN_Pos       3U
#define RCC_APB1ENR_TIM5EN_Msk       (0x1UL << RCC_APB1ENR_TIM5EN_Pos)
#define RCC_APB1ENR_TIM5EN           RCC_APB1ENR_TIM5EN_Msk
#define RCC_APB1ENR_WWDGEN_Pos       11U
#define RCC_APB1ENR_WWDGEN_Msk       (0x1UL << RCC_APB1ENR_WWDGEN_Pos)
#define RCC_APB1ENR_WWDGEN           RCC_APB1ENR_WWDGEN_Msk
#define RCC_APB1ENR_SPI2EN_Pos       14U
#define RCC_APB1ENR_SPI2EN_Msk       (0x1UL << RCC_APB1ENR_SPI2EN_Pos)
#define RCC_APB1ENR_SPI2EN           RCC_APB1ENR_SPI2EN_Msk
#define RCC_APB1ENR_SPI3EN_Pos       15U
#define RCC_APB1ENR_SPI3EN_Msk       (0x1UL << RCC_APB1ENR_SPI3EN_Pos)
#define RCC_APB1ENR_SPI3EN           RCC_APB1ENR_SPI3EN_Msk
#define RCC_APB1ENR_USART2EN_Pos     17U
/* HAL_UART_MspInit sets this before HAL_UART_Init writes the USART registers; with the clock off
   those writes would be lost. */
#define RCC_APB1ENR_USART2EN_Msk     (0x1UL << RCC_APB1ENR_USART2EN_Pos)
#define RCC_APB1ENR_USART2EN         RCC_APB1ENR_USART2EN_Msk
#define RCC_APB1ENR_I2C1EN_Pos       21U
/* Set by HAL_I2C_MspInit once PB8 and PB9 are configured. Together with USART2EN and PWREN it
   makes 0x10220000 in this register after bring-up. */
#define RCC_APB1ENR_I2C1EN_Msk       (0x1UL << RCC_APB1ENR_I2C1EN_Pos)
#define RCC_APB1ENR_I2C1EN           RCC_APB1ENR_I2C1EN_Msk
#define RCC_APB1ENR_I2C2EN_Pos       22U
#define RCC_APB1ENR_I2C2EN_Msk       (0x1UL << RCC_APB1ENR_I2C2EN_Pos)
#define RCC_APB1ENR_I2C2EN           RCC_APB1ENR_I2C2EN_Msk
#define RCC_APB1ENR_I2C3EN_Pos       23U
#define RCC_APB1ENR_I2C3EN_Msk       (0x1UL << RCC_APB1ENR_I2C3EN_Pos)
#define RCC_APB1ENR_I2C3EN           RCC_APB1ENR_I2C3EN_Msk
#define RCC_APB1ENR_PWREN_Pos        28U
/* Set by HAL_MspInit and again by SystemClock_Config. The repeat has no further effect, and it
   keeps the clock function from depending on the hook. */
#define RCC_APB1ENR_PWREN_Msk        (0x1UL << RCC_APB1ENR_PWREN_Pos)
#define RCC_APB1ENR_PWREN            RCC_APB1ENR_PWREN_Msk

/* RCC APB2ENR */
#define RCC_APB2ENR_TIM1EN_Pos       0U
#define RCC_APB2ENR_TIM1EN_Msk       (0x1UL << RCC_APB2ENR_TIM1EN_Pos)
#define RCC_APB2ENR_TIM1EN           RCC_APB2ENR_TIM1EN_Msk
#define RCC_APB2ENR_USART1EN_Pos     4U
#define RCC_APB2ENR_USART1EN_Msk     (0x1UL << RCC_APB2ENR_USART1EN_Pos)
#define RCC_APB2ENR_USART1EN         RCC_APB2ENR_USART1EN_Msk
#define RCC_APB2ENR_USART6EN_Pos     5U
#define RCC_APB2ENR_USART6EN_Msk     (0x1UL << RCC_APB2ENR_USART6EN_Pos)
#define RCC_APB2ENR_USART6EN         RCC_APB2ENR_USART6EN_Msk
#define RCC_APB2ENR_ADC1EN_Pos       8U
#define RCC_APB2ENR_ADC1EN_Msk       (0x1UL << RCC_APB2ENR_ADC1EN_Pos)
#define RCC_APB2ENR_ADC1EN           RCC_APB2ENR_ADC1EN_Msk
#define RCC_APB2ENR_SDIOEN_Pos       11U
#define RCC_APB2ENR_SDIOEN_Msk       (0x1UL << RCC_APB2ENR_SDIOEN_Pos)
#define RCC_APB2ENR_SDIOEN           RCC_APB2ENR_SDIOEN_Msk
#define RCC_APB2ENR_SPI1EN_Pos       12U
#define RCC_APB2ENR_SPI1EN_Msk       (0x1UL << RCC_APB2ENR_SPI1EN_Pos)
#define RCC_APB2ENR_SPI1EN           RCC_APB2ENR_SPI1EN_Msk
#define RCC_APB2ENR_SPI4EN_Pos       13U
#define RCC_APB2ENR_SPI4EN_Msk       (0x1UL << RCC_APB2ENR_SPI4EN_Pos)
#define RCC_APB2ENR_SPI4EN           RCC_APB2ENR_SPI4EN_Msk
#define RCC_APB2ENR_SYSCFGEN_Pos     14U
/* Has to be set before HAL_GPIO_Init configures the button, because that call writes the line's
   port code to SYSCFG->EXTICR. */
#define RCC_APB2ENR_SYSCFGEN_Msk     (0x1UL << RCC_APB2ENR_SYSCFGEN_Pos)
#define RCC_APB2ENR_SYSCFGEN         RCC_APB2ENR_SYSCFGEN_Msk
#define RCC_APB2ENR_TIM9EN_Pos       16U
#define RCC_APB2ENR_TIM9EN_Msk       (0x1UL << RCC_APB2ENR_TIM9EN_Pos)
#define RCC_APB2ENR_TIM9EN           RCC_APB2ENR_TIM9EN_Msk
#define RCC_APB2ENR_TIM10EN_Pos      17U
#define RCC_APB2ENR_TIM10EN_Msk      (0x1UL << RCC_APB2ENR_TIM10EN_Pos)
#define RCC_APB2ENR_TIM10EN          RCC_APB2ENR_TIM10EN_Msk
#define RCC_APB2ENR_TIM11EN_Pos      18U
#define RCC_APB2ENR_TIM11EN_Msk      (0x1UL << RCC_APB2ENR_TIM11EN_Pos)
#define RCC_APB2ENR_TIM11EN          RCC_APB2ENR_TIM11EN_Msk

/* RCC BDCR */
#define RCC_BDCR_LSEON_Pos           0U
#define RCC_BDCR_LSEON_Msk           (0x1UL << RCC_BDCR_LSEON_Pos)
#define RCC_BDCR_LSEON               RCC_BDCR_LSEON_Msk
#define RCC_BDCR_LSERDY_Pos          1U
#define RCC_BDCR_LSERDY_Msk          (0x1UL << RCC_BDCR_LSERDY_Pos)
#define RCC_BDCR_LSERDY              RCC_BDCR_LSERDY_Msk
#define RCC_BDCR_LSEBYP_Pos          2U
#define RCC_BDCR_LSEBYP_Msk          (0x1UL << RCC_BDCR_LSEBYP_Pos)
#define RCC_BDCR_LSEBYP              RCC_BDCR_LSEBYP_Msk
#define RCC_BDCR_RTCSEL_Pos          8U
/* Once a source other than none is chosen, the field cannot be changed until the backup domain is
   reset through BDRST. */
#define RCC_BDCR_RTCSEL_Msk          (0x3UL << RCC_BDCR_RTCSEL_Pos)
#define RCC_BDCR_RTCSEL              RCC_BDCR_RTCSEL_Msk
#define RCC_BDCR_RTCEN_Pos           15U
#define RCC_BDCR_RTCEN_Msk           (0x1UL << RCC_BDCR_RTCEN_Pos)
#define RCC_BDCR_RTCEN               RCC_BDCR_RTCEN_Msk
#define RCC_BDCR_BDRST_Pos           16U
/* Does not clear itself: software sets it and then clears it, and the RTC settings and the LSE
   configuration are lost in between. */
#define RCC_BDCR_BDRST_Msk           (0x1UL << RCC_BDCR_BDRST_Pos)
#define RCC_BDCR_BDRST               RCC_BDCR_BDRST_Msk

/* RCC CSR */
#define RCC_CSR_LSION_Pos            0U
#define RCC_CSR_LSION_Msk            (0x1UL << RCC_CSR_LSION_Pos)
#define RCC_CSR_LSION                RCC_CSR_LSION_Msk
#define RCC_CSR_LSIRDY_Pos           1U
#define RCC_CSR_LSIRDY_Msk           (0x1UL << RCC_CSR_LSIRDY_Pos)
#define RCC_CSR_LSIRDY               RCC_CSR_LSIRDY_Msk

/* FLASH ACR */
#define FLASH_ACR_LATENCY_Pos        0U
/* The value is the plain number of wait states, so 2 means 2 extra cycles per flash read. Raise it
   before the clock goes up and lower it only after the clock has come down, or the core fetches
   from flash faster than it can answer. */
#define FLASH_ACR_LATENCY_Msk        (0xFUL << FLASH_ACR_LATENCY_Pos)
#define FLASH_ACR_LATENCY            FLASH_ACR_LATENCY_Msk
#define FLASH_ACR_LATENCY_0WS        0x00000000UL
#define FLASH_ACR_LATENCY_1WS        0x00000001UL
#define FLASH_ACR_LATENCY_2WS        0x00000002UL
#define FLASH_ACR_LATENCY_3WS        0x00000003UL
#define FLASH_ACR_LATENCY_4WS        0x00000004UL
#define FLASH_ACR_LATENCY_5WS        0x00000005UL
#define FLASH_ACR_LATENCY_6WS        0x00000006UL
#define FLASH_ACR_LATENCY_7WS        0x00000007UL
#define FLASH_ACR_PRFTEN_Pos         8U
#define FLASH_ACR_PRFTEN_Msk         (0x1UL << FLASH_ACR_PRFTEN_Pos)
#define FLASH_ACR_PRFTEN             FLASH_ACR_PRFTEN_Msk
#define FLASH_ACR_ICEN_Pos           9U
#define FLASH_ACR_ICEN_Msk           (0x1UL << FLASH_ACR_ICEN_Pos)
#define FLASH_ACR_ICEN               FLASH_ACR_ICEN_Msk
#define FLASH_ACR_DCEN_Pos           10U
#define FLASH_ACR_DCEN_Msk           (0x1UL << FLASH_ACR_DCEN_Pos)
#define FLASH_ACR_DCEN               FLASH_ACR_DCEN_Msk
#define FLASH_ACR_ICRST_Pos          11U
/* The instruction cache can be reset only while ICEN is 0, and the same holds for DCRST and DCEN.
   The order is disable, reset, enable. */
#define FLASH_ACR_ICRST_Msk          (0x1UL << FLASH_ACR_ICRST_Pos)
#define FLASH_ACR_ICRST              FLASH_ACR_ICRST_Msk
#define FLASH_ACR_DCRST_Pos          12U
#define FLASH_ACR_DCRST_Msk          (0x1UL << FLASH_ACR_DCRST_Pos)
#define FLASH_ACR_DCRST              FLASH_ACR_DCRST_Msk

/* PWR CR */
#define PWR_CR_LPDS_Pos              0U
#define PWR_CR_LPDS_Msk              (0x1UL << PWR_CR_LPDS_Pos)
#define PWR_CR_LPDS                  PWR_CR_LPDS_Msk
#define PWR_CR_PDDS_Pos              1U
#define PWR_CR_PDDS_Msk              (0x1UL << PWR_CR_PDDS_Pos)
#define PWR_CR_PDDS                  PWR_CR_PDDS_Msk
#define PWR_CR_CWUF_Pos              2U
/* Clears a flag that lives in the other register: writing 1 here resets PWR_CSR_WUF, and CSBF does
   the same for PWR_CSR_SBF. Each clear bit sits 2 positions above its flag. */
#define PWR_CR_CWUF_Msk              (0x1UL << PWR_CR_CWUF_Pos)
#define PWR_CR_CWUF                  PWR_CR_CWUF_Msk
#define PWR_CR_CSBF_Pos              3U
#define PWR_CR_CSBF_Msk              (0x1UL << PWR_CR_CSBF_Pos)
#define PWR_CR_CSBF                  PWR_CR_CSBF_Msk
#define PWR_CR_PVDE_Pos              4U
#define PWR_CR_PVDE_Msk              (0x1UL << PWR_CR_PVDE_Pos)
#define PWR_CR_PVDE                  PWR_CR_PVDE_Msk
#define PWR_CR_PLS_Pos               5U
#define PWR_CR_PLS_Msk               (0x7UL << PWR_CR_PLS_Pos)
#define PWR_CR_PLS                   PWR_CR_PLS_Msk
#define PWR_CR_DBP_Pos               8U
/* Opens the backup domain for writing; RCC->BDCR needs it before the LSE or the RTC source can be
   set. */
#define PWR_CR_DBP_Msk               (0x1UL << PWR_CR_DBP_Pos)
#define PWR_CR_DBP                   PWR_CR_DBP_Msk
#define PWR_CR_FPDS_Pos              9U
#define PWR_CR_FPDS_Msk              (0x1UL << PWR_CR_FPDS_Pos)
#define PWR_CR_FPDS                  PWR_CR_FPDS_Msk
#define PWR_CR_VOS_Pos               14U
#define PWR_CR_VOS_Msk               (0x3UL << PWR_CR_VOS_Pos)
#define PWR_CR_VOS                   PWR_CR_VOS_Msk
/* Names one bit of the VOS field, not scale 0. On this device scale 2, which SystemClock_Config
   selects, is code 2, so it sets VOS_1 (0x8000) and leaves this bit clear. */
#define PWR_CR_VOS_0                 0x00004000UL
#define PWR_CR_VOS_1                 0x00008000UL

/* PWR CSR */
#define PWR_CSR_WUF_Pos              0U
#define PWR_CSR_WUF_Msk              (0x1UL << PWR_CSR_WUF_Pos)
#define PWR_CSR_WUF                  PWR_CSR_WUF_Msk
#define PWR_CSR_SBF_Pos              1U
#define PWR_CSR_SBF_Msk              (0x1UL << PWR_CSR_SBF_Pos)
#define PWR_CSR_SBF                  PWR_CSR_SBF_Msk
#define PWR_CSR_PVDO_Pos             2U
#define PWR_CSR_PVDO_Msk             (0x1UL << PWR_CSR_PVDO_Pos)
#define PWR_CSR_PVDO                 PWR_CSR_PVDO_Msk
#define PWR_CSR_BRR_Pos              3U
#define PWR_CSR_BRR_Msk              (0x1UL << PWR_CSR_BRR_Pos)
#define PWR_CSR_BRR                  PWR_CSR_BRR_Msk
#define PWR_CSR_EWUP_Pos             8U
#define PWR_CSR_EWUP_Msk             (0x1UL << PWR_CSR_EWUP_Pos)
#define PWR_CSR_EWUP                 PWR_CSR_EWUP_Msk
#define PWR_CSR_BRE_Pos              9U
#define PWR_CSR_BRE_Msk              (0x1UL << PWR_CSR_BRE_Pos)
#define PWR_CSR_BRE                  PWR_CSR_BRE_Msk
#define PWR_CSR_VOSRDY_Pos           14U
/* A new VOS value takes effect once the PLL is on, and this flag then reports that the regulator
   has settled. */
#define PWR_CSR_VOSRDY_Msk           (0x1UL << PWR_CSR_VOSRDY_Pos)
#define PWR_CSR_VOSRDY               PWR_CSR_VOSRDY_Msk

/* I2C CR1 */
#define I2C_CR1_PE_Pos               0U
/* Has to be 0 while CCR and TRISE are written, so a new bus speed means disabling the peripheral
   first. It shares a name with the parity error bit of USART_SR but nothing else. */
#define I2C_CR1_PE_Msk               (0x1UL << I2C_CR1_PE_Pos)
#define I2C_CR1_PE                   I2C_CR1_PE_Msk
#define I2C_CR1_SMBUS_Pos            1U
#define I2C_CR1_SMBUS_Msk            (0x1UL << I2C_CR1_SMBUS_Pos)
#define I2C_CR1_SMBUS                I2C_CR1_SMBUS_Msk
#define I2C_CR1_SMBTYPE_Pos          3U
#define I2C_CR1_SMBTYPE_Msk          (0x1UL << I2C_CR1_SMBTYPE_Pos)
#define I2C_CR1_SMBTYPE              I2C_CR1_SMBTYPE_Msk
#define I2C_CR1_ENARP_Pos            4U
#define I2C_CR1_ENARP_Msk            (0x1UL << I2C_CR1_ENARP_Pos)
#define I2C_CR1_ENARP                I2C_CR1_ENARP_Msk
#define I2C_CR1_ENPEC_Pos            5U
#define I2C_CR1_ENPEC_Msk            (0x1UL << I2C_CR1_ENPEC_Pos)
#define I2C_CR1_ENPEC                I2C_CR1_ENPEC_Msk
#define I2C_CR1_ENGC_Pos             6U
#define I2C_CR1_ENGC_Msk             (0x1UL << I2C_CR1_ENGC_Pos)
#define I2C_CR1_ENGC                 I2C_CR1_ENGC_Msk
#define I2C_CR1_NOSTRETCH_Pos        7U
#define I2C_CR1_NOSTRETCH_Msk        (0x1UL << I2C_CR1_NOSTRETCH_Pos)
#define I2C_CR1_NOSTRETCH            I2C_CR1_NOSTRETCH_Msk
#define I2C_CR1_START_Pos            8U
#define I2C_CR1_START_Msk            (0x1UL << I2C_CR1_START_Pos)
#define I2C_CR1_START                I2C_CR1_START_Msk
#define I2C_CR1_STOP_Pos             9U
/* Software sets it and hardware clears it when the stop condition is detected. START behaves
   alike, so a second write to CR1 before the bit has cleared can issue the condition twice. */
#define I2C_CR1_STOP_Msk             (0x1UL << I2C_CR1_STOP_Pos)
#define I2C_CR1_STOP                 I2C_CR1_STOP_Msk
#define I2C_CR1_ACK_Pos              10U
/* Controls the answer to the next received byte. In a one-byte read, the kind monitor_acc makes,
   it must be 0 before ADDR is cleared, or the device is acknowledged and goes on to send a second
   byte. */
#define I2C_CR1_ACK_Msk              (0x1UL << I2C_CR1_ACK_Pos)
#define I2C_CR1_ACK                  I2C_CR1_ACK_Msk
#define I2C_CR1_POS_Pos              11U
#define I2C_CR1_POS_Msk              (0x1UL << I2C_CR1_POS_Pos)
#define I2C_CR1_POS                  I2C_CR1_POS_Msk
#define I2C_CR1_PEC_Pos              12U
#define I2C_CR1_PEC_Msk              (0x1UL << I2C_CR1_PEC_Pos)
#define I2C_CR1_PEC                  I2C_CR1_PEC_Msk
#define I2C_CR1_ALERT_Pos            13U
#define I2C_CR1_ALERT_Msk            (0x1UL << I2C_CR1_ALERT_Pos)
#define I2C_CR1_ALERT                I2C_CR1_ALERT_Msk
#define I2C_CR1_SWRST_Pos            15U
/* Holds the peripheral in reset for as long as it is 1 and loses its configuration, so CR2, CCR,
   TRISE and the own address must be written again afterwards. */
#define I2C_CR1_SWRST_Msk            (0x1UL << I2C_CR1_SWRST_Pos)
#define I2C_CR1_SWRST                I2C_CR1_SWRST_Msk

/* I2C CR2 */
#define I2C_CR2_FREQ_Pos             0U
/* PCLK1 in whole MHz, 42 or 0x2A here. The peripheral takes its timing from it, so it has to
   change together with the APB1 divider. */
#define I2C_CR2_FREQ_Msk             (0x3FUL << I2C_CR2_FREQ_Pos)
#define I2C_CR2_FREQ                 I2C_CR2_FREQ_Msk
#define I2C_CR2_ITERREN_Pos          8U
#define I2C_CR2_ITERREN_Msk          (0x1UL << I2C_CR2_ITERREN_Pos)
#define I2C_CR2_ITERREN              I2C_CR2_ITERREN_Msk
#define I2C_CR2_ITEVTEN_Pos          9U
#define I2C_CR2_ITEVTEN_Msk          (0x1UL << I2C_CR2_ITEVTEN_Pos)
#define I2C_CR2_ITEVTEN              I2C_CR2_ITEVTEN_Msk
#define I2C_CR2_ITBUFEN_Pos          10U
#define I2C_CR2_ITBUFEN_Msk          (0x1UL << I2C_CR2_ITBUFEN_Pos)
#define I2C_CR2_ITBUFEN              I2C_CR2_ITBUFEN_Msk
#define I2C_CR2_DMAEN_Pos            11U
#define I2C_CR2_DMAEN_Msk            (0x1UL << I2C_CR2_DMAEN_Pos)
#define I2C_CR2_DMAEN                I2C_CR2_DMAEN_Msk
#define I2C_CR2_LAST_Pos             12U
#define I2C_CR2_LAST_Msk             (0x1UL << I2C_CR2_LAST_Pos)
#define I2C_CR2_LAST                 I2C_CR2_LAST_Msk

/* I2C OAR1 */
#define I2C_OAR1_ADD0_Pos            0U
#define I2C_OAR1_ADD0_Msk            (0x1UL << I2C_OAR1_ADD0_Pos)
#define I2C_OAR1_ADD0                I2C_OAR1_ADD0_Msk
#define I2C_OAR1_ADD1_7_Pos          1U
/* Takes the 7-bit address shifted left by one, so an address of 0x30 would be written as 0x60. */
#define I2C_OAR1_ADD1_7_Msk          (0x7FUL << I2C_OAR1_ADD1_7_Pos)
#define I2C_OAR1_ADD1_7              I2C_OAR1_ADD1_7_Msk
#define I2C_OAR1_ADD8_9_Pos          8U
#define I2C_OAR1_ADD8_9_Msk          (0x3UL << I2C_OAR1_ADD8_9_Pos)
#define I2C_OAR1_ADD8_9              I2C_OAR1_ADD8_9_Msk
#define I2C_OAR1_ADDMODE_Pos         15U
#define I2C_OAR1_ADDMODE_Msk         (0x1UL << I2C_OAR1_ADDMODE_Pos)
#define I2C_OAR1_ADDMODE             I2C_OAR1_ADDMODE_Msk

/* I2C OAR2 */
#define I2C_OAR2_ENDUAL_Pos          0U
#define I2C_OAR2_ENDUAL_Msk          (0x1UL << I2C_OAR2_ENDUAL_Pos)
#define I2C_OAR2_ENDUAL              I2C_OAR2_ENDUAL_Msk
#define I2C_OAR2_ADD2_Pos            1U
#define I2C_OAR2_ADD2_Msk            (0x7FUL << I2C_OAR2_ADD2_Pos)
#define I2C_OAR2_ADD2                I2C_OAR2_ADD2_Msk

/* I2C DR */
#define I2C_DR_DR_Pos                0U
#define I2C_DR_DR_Msk                (0xFFUL << I2C_DR_DR_Pos)
#define I2C_DR_DR                    I2C_DR_DR_Msk

/* I2C SR1 */
#define I2C_SR1_SB_Pos               0U
#define I2C_SR1_SB_Msk               (0x1UL << I2C_SR1_SB_Pos)
#define I2C_SR1_SB                   I2C_SR1_SB_Msk
#define I2C_SR1_ADDR_Pos             1U
/* Cleared by reading SR1 and then SR2. Until that happens the peripheral holds SCL low, so the
   pair of reads is the step that lets the data phase start. */
#define I2C_SR1_ADDR_Msk             (0x1UL << I2C_SR1_ADDR_Pos)
#define I2C_SR1_ADDR                 I2C_SR1_ADDR_Msk
#define I2C_SR1_BTF_Pos              2U
#define I2C_SR1_BTF_Msk              (0x1UL << I2C_SR1_BTF_Pos)
#define I2C_SR1_BTF                  I2C_SR1_BTF_Msk
#define I2C_SR1_ADD10_Pos            3U
#define I2C_SR1_ADD10_Msk            (0x1UL << I2C_SR1_ADD10_Pos)
#define I2C_SR1_ADD10                I2C_SR1_ADD10_Msk
#define I2C_SR1_STOPF_Pos            4U
#define I2C_SR1_STOPF_Msk            (0x1UL << I2C_SR1_STOPF_Pos)
#define I2C_SR1_STOPF                I2C_SR1_STOPF_Msk
#define I2C_SR1_RXNE_Pos             6U
#define I2C_SR1_RXNE_Msk             (0x1UL << I2C_SR1_RXNE_Pos)
#define I2C_SR1_RXNE                 I2C_SR1_RXNE_Msk
#define I2C_SR1_TXE_Pos              7U
#define I2C_SR1_TXE_Msk              (0x1UL << I2C_SR1_TXE_Pos)
#define I2C_SR1_TXE                  I2C_SR1_TXE_Msk
#define I2C_SR1_BERR_Pos             8U
#define I2C_SR1_BERR_Msk             (0x1UL << I2C_SR1_BERR_Pos)
#define I2C_SR1_BERR                 I2C_SR1_BERR_Msk
#define I2C_SR1_ARLO_Pos             9U
#define I2C_SR1_ARLO_Msk             (0x1UL << I2C_SR1_ARLO_Pos)
#define I2C_SR1_ARLO                 I2C_SR1_ARLO_Msk
#define I2C_SR1_AF_Pos               10U
/* Bit 10, or 0x400, of the hardware register. It is not the value bus_result compares with:
   HAL_I2C_ERROR_AF is a software code kept in the handle. Unlike the bits of EXTI->PR, this flag
   is cleared by writing 0. */
#define I2C_SR1_AF_Msk               (0x1UL << I2C_SR1_AF_Pos)
#define I2C_SR1_AF                   I2C_SR1_AF_Msk
#define I2C_SR1_OVR_Pos              11U
#define I2C_SR1_OVR_Msk              (0x1UL << I2C_SR1_OVR_Pos)
#define I2C_SR1_OVR                  I2C_SR1_OVR_Msk
#define I2C_SR1_PECERR_Pos           12U
#define I2C_SR1_PECERR_Msk           (0x1UL << I2C_SR1_PECERR_Pos)
#define I2C_SR1_PECERR               I2C_SR1_PECERR_Msk
#define I2C_SR1_TIMEOUT_Pos          14U
#define I2C_SR1_TIMEOUT_Msk          (0x1UL << I2C_SR1_TIMEOUT_Pos)
#define I2C_SR1_TIMEOUT              I2C_SR1_TIMEOUT_Msk
#define I2C_SR1_SMBALERT_Pos         15U
#define I2C_SR1_SMBALERT_Msk         (0x1UL << I2C_SR1_SMBALERT_Pos)
#define I2C_SR1_SMBALERT             I2C_SR1_SMBALERT_Msk

/* I2C SR2 */
#define I2C_SR2_MSL_Pos              0U
#define I2C_SR2_MSL_Msk              (0x1UL << I2C_SR2_MSL_Pos)
#define I2C_SR2_MSL                  I2C_SR2_MSL_Msk
#define I2C_SR2_BUSY_Pos             1U
/* Shows activity on the lines themselves, whoever causes it, while MSL says whether this chip is
   the master. A line held low from outside keeps it set and blocks a new transfer. */
#define I2C_SR2_BUSY_Msk             (0x1UL << I2C_SR2_BUSY_Pos)
#define I2C_SR2_BUSY                 I2C_SR2_BUSY_Msk
#define I2C_SR2_TRA_Pos              2U
#define I2C_SR2_TRA_Msk              (0x1UL << I2C_SR2_TRA_Pos)
#define I2C_SR2_TRA                  I2C_SR2_TRA_Msk
#define I2C_SR2_GENCALL_Pos          4U
#define I2C_SR2_GENCALL_Msk          (0x1UL << I2C_SR2_GENCALL_Pos)
#define I2C_SR2_GENCALL              I2C_SR2_GENCALL_Msk
#define I2C_SR2_SMBDEFAULT_Pos       5U
#define I2C_SR2_SMBDEFAULT_Msk       (0x1UL << I2C_SR2_SMBDEFAULT_Pos)
#define I2C_SR2_SMBDEFAULT           I2C_SR2_SMBDEFAULT_Msk
#define I2C_SR2_SMBHOST_Pos          6U
#define I2C_SR2_SMBHOST_Msk          (0x1UL << I2C_SR2_SMBHOST_Pos)
#define I2C_SR2_SMBHOST              I2C_SR2_SMBHOST_Msk
#define I2C_SR2_DUALF_Pos            7U
#define I2C_SR2_DUALF_Msk            (0x1UL << I2C_SR2_DUALF_Pos)
#define I2C_SR2_DUALF                I2C_SR2_DUALF_Msk
#define I2C_SR2_PEC_Pos              8U
#define I2C_SR2_PEC_Msk              (0xFFUL << I2C_SR2_PEC_Pos)
#define I2C_SR2_PEC                  I2C_SR2_PEC_Msk

/* I2C CCR */
#define I2C_CCR_CCR_Pos              0U
/* In standard mode SCL is high and low for CCR periods of PCLK1 each, so CCR = 42000000 / (2 *
   100000) = 210, or 0xD2, for the 100 kHz set in MX_I2C1_Init. */
#define I2C_CCR_CCR_Msk              (0xFFFUL << I2C_CCR_CCR_Pos)
#define I2C_CCR_CCR                  I2C_CCR_CCR_Msk
#define I2C_CCR_DUTY_Pos             14U
#define I2C_CCR_DUTY_Msk             (0x1UL << I2C_CCR_DUTY_Pos)
#define I2C_CCR_DUTY                 I2C_CCR_DUTY_Msk
#define I2C_CCR_FS_Pos               15U
/* 0 selects standard mode, as at the 100 kHz used here. DUTY counts only when this bit is 1. */
#define I2C_CCR_FS_Msk               (0x1UL << I2C_CCR_FS_Pos)
#define I2C_CCR_FS                   I2C_CCR_FS_Msk

/* I2C TRISE */
#define I2C_TRISE_TRISE_Pos          0U
/* The longest allowed rise time in PCLK1 periods, plus one. Standard mode allows 1000 ns, so 42
   MHz gives 42 + 1 = 43, or 0x2B. */
#define I2C_TRISE_TRISE_Msk          (0x3FUL << I2C_TRISE_TRISE_Pos)
#define I2C_TRISE_TRISE              I2C_TRISE_TRISE_Msk

/* USART SR */
#define USART_SR_PE_Pos              0U
#define USART_SR_PE_Msk              (0x1UL << USART_SR_PE_Pos)
#define USART_SR_PE                  USART_SR_PE_Msk
#define USART_SR_FE_Pos              1U
#define USART_SR_FE_Msk              (0x1UL << USART_SR_FE_Pos)
#define USART_SR_FE                  USART_SR_FE_Msk
#define USART_SR_NE_Pos              2U
#define USART_SR_NE_Msk              (0x1UL << USART_SR_NE_Pos)
#define USART_SR_NE                  USART_SR_NE_Msk
#define USART_SR_ORE_Pos             3U
/* Set when a byte completes while the previous one is still unread. The earlier byte stays in DR
   and the new one is lost. */
#define USART_SR_ORE_Msk             (0x1UL << USART_SR_ORE_Pos)
#define USART_SR_ORE                 USART_SR_ORE_Msk
#define USART_SR_IDLE_Pos            4U
#define USART_SR_IDLE_Msk            (0x1UL << USART_SR_IDLE_Pos)
#define USART_SR_IDLE                USART_SR_IDLE_Msk
#define USART_SR_RXNE_Pos            5U
#define USART_SR_RXNE_Msk            (0x1UL << USART_SR_RXNE_Pos)
#define USART_SR_RXNE                USART_SR_RXNE_Msk
#define USART_SR_TC_Pos              6U
/* Set when the last bit has left the shift register, whereas TXE only says that DR can take
   another byte. Wait for this one before stopping the clock or the transmitter, or the final
   character is cut off. */
#define USART_SR_TC_Msk              (0x1UL << USART_SR_TC_Pos)
#define USART_SR_TC                  USART_SR_TC_Msk
#define USART_SR_TXE_Pos             7U
#define USART_SR_TXE_Msk             (0x1UL << USART_SR_TXE_Pos)
#define USART_SR_TXE                 USART_SR_TXE_Msk
#define USART_SR_LBD_Pos             8U
#define USART_SR_LBD_Msk             (0x1UL << USART_SR_LBD_Pos)
#define USART_SR_LBD                 USART_SR_LBD_Msk
#define USART_SR_CTS_Pos             9U
#define USART_SR_CTS_Msk             (0x1UL << USART_SR_CTS_Pos)
#define USART_SR_CTS                 USART_SR_CTS_Msk

/* USART DR */
#define USART_DR_DR_Pos              0U
/* Nine bits wide for 9-bit frames; with 8 data bits the top one is unused. */
#define USART_DR_DR_Msk              (0x1FFUL << USART_DR_DR_Pos)
#define USART_DR_DR                  USART_DR_DR_Msk

/* USART BRR */
#define USART_BRR_DIV_Fraction_Pos   0U
/* Sixteenths of the divider with 16-fold oversampling. The console's 0x016C splits into mantissa
   0x16 = 22 and fraction 0xC = 12, a divider of 22.75, and 42 MHz / (16 * 22.75) is about 115385
   baud. */
#define USART_BRR_DIV_Fraction_Msk   (0xFUL << USART_BRR_DIV_Fraction_Pos)
#define USART_BRR_DIV_Fraction       USART_BRR_DIV_Fraction_Msk
#define USART_BRR_DIV_Mantissa_Pos   4U
#define USART_BRR_DIV_Mantissa_Msk   (0xFFFUL << USART_BRR_DIV_Mantissa_Pos)
#define USART_BRR_DIV_Mantissa       USART_BRR_DIV_Mantissa_Msk

/* USART CR1 */
#define USART_CR1_SBK_Pos            0U
#define USART_CR1_SBK_Msk            (0x1UL << USART_CR1_SBK_Pos)
#define USART_CR1_SBK                USART_CR1_SBK_Msk
#define USART_CR1_RWU_Pos            1U
#define USART_CR1_RWU_Msk            (0x1UL << USART_CR1_RWU_Pos)
#define USART_CR1_RWU                USART_CR1_RWU_Msk
#define USART_CR1_RE_Pos             2U
#define USART_CR1_RE_Msk             (0x1UL << USART_CR1_RE_Pos)
#define USART_CR1_RE                 USART_CR1_RE_Msk
#define USART_CR1_TE_Pos             3U
#define USART_CR1_TE_Msk             (0x1UL << USART_CR1_TE_Pos)
#define USART_CR1_TE                 USART_CR1_TE_Msk
#define USART_CR1_IDLEIE_Pos         4U
#define USART_CR1_IDLEIE_Msk         (0x1UL << USART_CR1_IDLEIE_Pos)
#define USART_CR1_IDLEIE             USART_CR1_IDLEIE_Msk
#define USART_CR1_RXNEIE_Pos         5U
#define USART_CR1_RXNEIE_Msk         (0x1UL << USART_CR1_RXNEIE_Pos)
#define USART_CR1_RXNEIE             USART_CR1_RXNEIE_Msk
#define USART_CR1_TCIE_Pos           6U
#define USART_CR1_TCIE_Msk           (0x1UL << USART_CR1_TCIE_Pos)
#define USART_CR1_TCIE               USART_CR1_TCIE_Msk
#define USART_CR1_TXEIE_Pos          7U
#define USART_CR1_TXEIE_Msk          (0x1UL << USART_CR1_TXEIE_Pos)
#define USART_CR1_TXEIE              USART_CR1_TXEIE_Msk
#define USART_CR1_PEIE_Pos           8U
#define USART_CR1_PEIE_Msk           (0x1UL << USART_CR1_PEIE_Pos)
#define USART_CR1_PEIE               USART_CR1_PEIE_Msk
#define USART_CR1_PS_Pos             9U
#define USART_CR1_PS_Msk             (0x1UL << USART_CR1_PS_Pos)
#define USART_CR1_PS                 USART_CR1_PS_Msk
#define USART_CR1_PCE_Pos            10U
#define USART_CR1_PCE_Msk            (0x1UL << USART_CR1_PCE_Pos)
#define USART_CR1_PCE                USART_CR1_PCE_Msk
#define USART_CR1_WAKE_Pos           11U
#define USART_CR1_WAKE_Msk           (0x1UL << USART_CR1_WAKE_Pos)
#define USART_CR1_WAKE               USART_CR1_WAKE_Msk
#define USART_CR1_M_Pos              12U
/* Counts the parity bit as part of the word: with 0 and parity on, a frame carries 7 data bits and
   the parity bit. The console has parity off, so its 8 bits are all data. */
#define USART_CR1_M_Msk              (0x1UL << USART_CR1_M_Pos)
#define USART_CR1_M                  USART_CR1_M_Msk
#define USART_CR1_UE_Pos             13U
/* The master switch of the peripheral. With UART_MODE_TX_RX and no parity, the console runs with
   UE, TE and RE set: 0x2000 + 8 + 4 = 0x200C. */
#define USART_CR1_UE_Msk             (0x1UL << USART_CR1_UE_Pos)
#define USART_CR1_UE                 USART_CR1_UE_Msk
#define USART_CR1_OVER8_Pos          15U
/* Changes how BRR is read: with 8-fold oversampling only three fraction bits count, so a divider
   worked out for 16 gives the wrong rate. */
#define USART_CR1_OVER8_Msk          (0x1UL << USART_CR1_OVER8_Pos)
#define USART_CR1_OVER8              USART_CR1_OVER8_Msk

/* USART CR2 */
#define USART_CR2_ADD_Pos            0U
#define USART_CR2_ADD_Msk            (0xFUL << USART_CR2_ADD_Pos)
#define USART_CR2_ADD                USART_CR2_ADD_Msk
#define USART_CR2_LBDL_Pos           5U
#define USART_CR2_LBDL_Msk           (0x1UL << USART_CR2_LBDL_Pos)
#define USART_CR2_LBDL               USART_CR2_LBDL_Msk
#define USART_CR2_LBDIE_Pos          6U
#define USART_CR2_LBDIE_Msk          (0x1UL << USART_CR2_LBDIE_Pos)
#define USART_CR2_LBDIE              USART_CR2_LBDIE_Msk
#define USART_CR2_LBCL_Pos           8U
#define USART_CR2_LBCL_Msk           (0x1UL << USART_CR2_LBCL_Pos)
#define USART_CR2_LBCL               USART_CR2_LBCL_Msk
#define USART_CR2_CPHA_Pos           9U
#define USART_CR2_CPHA_Msk           (0x1UL << USART_CR2_CPHA_Pos)
#define USART_CR2_CPHA               USART_CR2_CPHA_Msk
#define USART_CR2_CPOL_Pos           10U
#define USART_CR2_CPOL_Msk           (0x1UL << USART_CR2_CPOL_Pos)
#define USART_CR2_CPOL               USART_CR2_CPOL_Msk
#define USART_CR2_CLKEN_Pos          11U
#define USART_CR2_CLKEN_Msk          (0x1UL << USART_CR2_CLKEN_Pos)
#define USART_CR2_CLKEN              USART_CR2_CLKEN_Msk
#define USART_CR2_STOP_Pos           12U
/* Holds a code, not a count: 0 is one stop bit, as the console uses, and 2 is two. Codes 1 and 3
   are the half-bit lengths. */
#define USART_CR2_STOP_Msk           (0x3UL << USART_CR2_STOP_Pos)
#define USART_CR2_STOP               USART_CR2_STOP_Msk
/* Bit 0 of the field, not a setting for zero stop bits; STOP_1 below is bit 1, which alone selects
   two stop bits. */
#define USART_CR2_STOP_0             0x00001000UL
#define USART_CR2_STOP_1             0x00002000UL
#define USART_CR2_LINEN_Pos          14U
#define USART_CR2_LINEN_Msk          (0x1UL << USART_CR2_LINEN_Pos)
#define USART_CR2_LINEN              USART_CR2_LINEN_Msk

/* USART CR3 */
#define USART_CR3_EIE_Pos            0U
#define USART_CR3_EIE_Msk            (0x1UL << USART_CR3_EIE_Pos)
#define USART_CR3_EIE                USART_CR3_EIE_Msk
#define USART_CR3_IREN_Pos           1U
#define USART_CR3_IREN_Msk           (0x1UL << USART_CR3_IREN_Pos)
#define USART_CR3_IREN               USART_CR3_IREN_Msk
#define USART_CR3_IRLP_Pos           2U
#define USART_CR3_IRLP_Msk           (0x1UL << USART_CR3_IRLP_Pos)
#define USART_CR3_IRLP               USART_CR3_IRLP_Msk
#define USART_CR3_HDSEL_Pos          3U
/* Half-duplex on a single wire excludes the LIN, synchronous, smartcard and infrared modes, so
   LINEN, CLKEN, SCEN and IREN have to be 0 with it. */
#define USART_CR3_HDSEL_Msk          (0x1UL << USART_CR3_HDSEL_Pos)
#define USART_CR3_HDSEL              USART_CR3_HDSEL_Msk
#define USART_CR3_NACK_Pos           4U
#define USART_CR3_NACK_Msk           (0x1UL << USART_CR3_NACK_Pos)
#define USART_CR3_NACK               USART_CR3_NACK_Msk
#define USART_CR3_SCEN_Pos           5U
#define USART_CR3_SCEN_Msk           (0x1UL << USART_CR3_SCEN_Pos)
#define USART_CR3_SCEN               USART_CR3_SCEN_Msk
#define USART_CR3_DMAR_Pos           6U
#define USART_CR3_DMAR_Msk           (0x1UL << USART_CR3_DMAR_Pos)
#define USART_CR3_DMAR               USART_CR3_DMAR_Msk
#define USART_CR3_DMAT_Pos           7U
#define USART_CR3_DMAT_Msk           (0x1UL << USART_CR3_DMAT_Pos)
#define USART_CR3_DMAT               USART_CR3_DMAT_Msk
#define USART_CR3_RTSE_Pos           8U
/* RTS and CTS can be enabled separately. UART_HWCONTROL_NONE leaves both at 0, so the console
   sends whether or not the other side is ready. */
#define USART_CR3_RTSE_Msk           (0x1UL << USART_CR3_RTSE_Pos)
#define USART_CR3_RTSE               USART_CR3_RTSE_Msk
#define USART_CR3_CTSE_Pos           9U
#define USART_CR3_CTSE_Msk           (0x1UL << USART_CR3_CTSE_Pos)
#define USART_CR3_CTSE               USART_CR3_CTSE_Msk
#define USART_CR3_CTSIE_Pos          10U
#define USART_CR3_CTSIE_Msk          (0x1UL << USART_CR3_CTSIE_Pos)
#define USART_CR3_CTSIE              USART_CR3_CTSIE_Msk
#define USART_CR3_ONEBIT_Pos         11U
/* Takes one sample per bit instead of a majority of three, which tolerates more clock deviation
   but gives up the noise detection behind USART_SR_NE. */
#define USART_CR3_ONEBIT_Msk         (0x1UL << USART_CR3_ONEBIT_Pos)
#define USART_CR3_ONEBIT             USART_CR3_ONEBIT_Msk

#ifdef __cplusplus
}
#endif

#endif
