/* Cortex-M4 core peripherals: system control block, SysTick and NVIC (PM0214).
 * The device header defines IRQn_Type and __NVIC_PRIO_BITS before including this file. */
#ifndef CORE_CM4_H
#define CORE_CM4_H

#include <stdint.h>
#include "core_intrinsics.h"

#define __I  volatile const
#define __O  volatile
#define __IO volatile
#define __IM  volatile const
#define __OM  volatile
#define __IOM volatile

#ifndef __NVIC_PRIO_BITS
#error "include the device header, which defines __NVIC_PRIO_BITS, instead of this file"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* System control block, 0xE000ED00. */
typedef struct {
  __IM  uint32_t CPUID;       /* 0x000 */
  __IOM uint32_t ICSR;        /* 0x004 */
  __IOM uint32_t VTOR;        /* 0x008 */
  __IOM uint32_t AIRCR;       /* 0x00C */
  __IOM uint32_t SCR;         /* 0x010 */
  __IOM uint32_t CCR;         /* 0x014 */
  __IOM uint8_t  SHP[12U];    /* 0x018: priorities of system handlers 4..15 */
  __IOM uint32_t SHCSR;       /* 0x024 */
  __IOM uint32_t CFSR;        /* 0x028 */
  __IOM uint32_t HFSR;        /* 0x02C */
  __IOM uint32_t DFSR;        /* 0x030 */
  __IOM uint32_t MMFAR;       /* 0x034 */
  __IOM uint32_t BFAR;        /* 0x038 */
  __IOM uint32_t AFSR;        /* 0x03C */
  __IM  uint32_t PFR[2U];     /* 0x040 */
  __IM  uint32_t DFR;         /* 0x048 */
  __IM  uint32_t ADR;         /* 0x04C */
  __IM  uint32_t MMFR[4U];    /* 0x050 */
  __IM  uint32_t ISAR[5U];    /* 0x060 */
        uint32_t RESERVED0[5U];
  __IOM uint32_t CPACR;       /* 0x088 */
} SCB_Type;

/* SysTick timer, 0xE000E010. */
typedef struct {
  __IOM uint32_t CTRL;        /* 0x000 */
  __IOM uint32_t LOAD;        /* 0x004 */
  __IOM uint32_t VAL;         /* 0x008 */
  __IM  uint32_t CALIB;       /* 0x00C */
} SysTick_Type;

/* Nested vectored interrupt controller, 0xE000E100. */
typedef struct {
  __IOM uint32_t ISER[8U];    /* 0x000 */
        uint32_t RESERVED0[24U];
  __IOM uint32_t ICER[8U];    /* 0x080 */
        uint32_t RESERVED1[24U];
  __IOM uint32_t ISPR[8U];    /* 0x100 */
        uint32_t RESERVED2[24U];
  __IOM uint32_t ICPR[8U];    /* 0x180 */
        uint32_t RESERVED3[24U];
  __IOM uint32_t IABR[8U];    /* 0x200 */
        uint32_t RESERVED4[56U];
  __IOM uint8_t  IP[240U];    /* 0x300: one priority byte per device interrupt */
        uint32_t RESERVED5[644U];
  __OM  uint32_t STIR;        /* 0xE00 */
} NVIC_Type;

#define SCS_BASE     (0xE000E000UL)
#define SysTick_BASE (SCS_BASE + 0x0010UL)
#define NVIC_BASE    (SCS_BASE + 0x0100UL)
#define SCB_BASE     (SCS_BASE + 0x0D00UL)

#define SCB     ((SCB_Type *)SCB_BASE)
#define SysTick ((SysTick_Type *)SysTick_BASE)
#define NVIC    ((NVIC_Type *)NVIC_BASE)

#define SCB_ICSR_PENDSTSET_Pos     26U
#define SCB_ICSR_PENDSTSET_Msk     (1UL << SCB_ICSR_PENDSTSET_Pos)
#define SCB_ICSR_PENDSVSET_Pos     28U
#define SCB_ICSR_PENDSVSET_Msk     (1UL << SCB_ICSR_PENDSVSET_Pos)
#define SCB_ICSR_VECTACTIVE_Pos    0U
#define SCB_ICSR_VECTACTIVE_Msk    (0x1FFUL << SCB_ICSR_VECTACTIVE_Pos)

#define SCB_AIRCR_VECTKEY_Pos      16U
#define SCB_AIRCR_VECTKEY_Msk      (0xFFFFUL << SCB_AIRCR_VECTKEY_Pos)
#define SCB_AIRCR_VECTKEY_VALUE    (0x05FAUL)
#define SCB_AIRCR_PRIGROUP_Pos     8U
#define SCB_AIRCR_PRIGROUP_Msk     (7UL << SCB_AIRCR_PRIGROUP_Pos)
#define SCB_AIRCR_SYSRESETREQ_Pos  2U
#define SCB_AIRCR_SYSRESETREQ_Msk  (1UL << SCB_AIRCR_SYSRESETREQ_Pos)

#define SCB_SHCSR_MEMFAULTENA_Pos  16U
#define SCB_SHCSR_MEMFAULTENA_Msk  (1UL << SCB_SHCSR_MEMFAULTENA_Pos)
#define SCB_SHCSR_BUSFAULTENA_Pos  17U
#define SCB_SHCSR_BUSFAULTENA_Msk  (1UL << SCB_SHCSR_BUSFAULTENA_Pos)
#define SCB_SHCSR_USGFAULTENA_Pos  18U
#define SCB_SHCSR_USGFAULTENA_Msk  (1UL << SCB_SHCSR_USGFAULTENA_Pos)

/* Coprocessor access: CP10 and CP11 (the FPU) in bits 20..23, 0b11 each for full access. */
#define SCB_CPACR_CP10_Pos         20U
#define SCB_CPACR_CP10_Msk         (3UL << SCB_CPACR_CP10_Pos)
#define SCB_CPACR_CP11_Pos         22U
#define SCB_CPACR_CP11_Msk         (3UL << SCB_CPACR_CP11_Pos)

#define SysTick_CTRL_ENABLE_Pos    0U
#define SysTick_CTRL_ENABLE_Msk    (1UL << SysTick_CTRL_ENABLE_Pos)
#define SysTick_CTRL_TICKINT_Pos   1U
#define SysTick_CTRL_TICKINT_Msk   (1UL << SysTick_CTRL_TICKINT_Pos)
#define SysTick_CTRL_CLKSOURCE_Pos 2U
#define SysTick_CTRL_CLKSOURCE_Msk (1UL << SysTick_CTRL_CLKSOURCE_Pos)
#define SysTick_CTRL_COUNTFLAG_Pos 16U
#define SysTick_CTRL_COUNTFLAG_Msk (1UL << SysTick_CTRL_COUNTFLAG_Pos)
#define SysTick_LOAD_RELOAD_Pos    0U
#define SysTick_LOAD_RELOAD_Msk    (0xFFFFFFUL << SysTick_LOAD_RELOAD_Pos)
#define SysTick_VAL_CURRENT_Pos    0U
#define SysTick_VAL_CURRENT_Msk    (0xFFFFFFUL << SysTick_VAL_CURRENT_Pos)

/* PRIGROUP g splits the 8-bit priority at bit g+1: bits above are pre-emption priority.
 * Only the top __NVIC_PRIO_BITS bits are implemented, so a grouping that leaves fewer
 * implemented bits for one part gives that part fewer bits. */
__STATIC_INLINE void NVIC_SetPriorityGrouping(uint32_t PriorityGroup)
{
  uint32_t reg = SCB->AIRCR;
  reg &= ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk);
  /* AIRCR ignores writes that do not carry the key in the upper half-word. */
  reg |= (SCB_AIRCR_VECTKEY_VALUE << SCB_AIRCR_VECTKEY_Pos) |
         ((PriorityGroup & 7UL) << SCB_AIRCR_PRIGROUP_Pos);
  SCB->AIRCR = reg;
}

__STATIC_INLINE uint32_t NVIC_GetPriorityGrouping(void)
{
  return (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
}

__STATIC_INLINE uint32_t NVIC_EncodePriority(uint32_t PriorityGroup, uint32_t PreemptPriority,
                                             uint32_t SubPriority)
{
  const uint32_t group = PriorityGroup & 7UL;
  const uint32_t preempt_bits =
      ((7UL - group) > (uint32_t)__NVIC_PRIO_BITS) ? (uint32_t)__NVIC_PRIO_BITS : 7UL - group;
  const uint32_t sub_bits =
      ((group + (uint32_t)__NVIC_PRIO_BITS) < 7UL) ? 0UL : group - 7UL + (uint32_t)__NVIC_PRIO_BITS;
  return ((PreemptPriority & ((1UL << preempt_bits) - 1UL)) << sub_bits) |
         (SubPriority & ((1UL << sub_bits) - 1UL));
}

/* Device interrupts have a byte each in NVIC->IP; system exceptions 4..15 (IRQn -12..-1)
 * have theirs in SCB->SHP[0..11]. The implemented bits are the most significant ones. */
__STATIC_INLINE void NVIC_SetPriority(IRQn_Type IRQn, uint32_t priority)
{
  const uint8_t value = (uint8_t)((priority << (8U - __NVIC_PRIO_BITS)) & 0xFFUL);
  if ((int32_t)IRQn >= 0) {
    NVIC->IP[(uint32_t)IRQn] = value;
  } else {
    SCB->SHP[((uint32_t)IRQn & 0xFUL) - 4UL] = value;
  }
}

__STATIC_INLINE uint32_t NVIC_GetPriority(IRQn_Type IRQn)
{
  if ((int32_t)IRQn >= 0) {
    return (uint32_t)NVIC->IP[(uint32_t)IRQn] >> (8U - __NVIC_PRIO_BITS);
  }
  return (uint32_t)SCB->SHP[((uint32_t)IRQn & 0xFUL) - 4UL] >> (8U - __NVIC_PRIO_BITS);
}

__STATIC_INLINE void NVIC_EnableIRQ(IRQn_Type IRQn)
{
  if ((int32_t)IRQn >= 0) {
    NVIC->ISER[(uint32_t)IRQn >> 5U] = 1UL << ((uint32_t)IRQn & 0x1FUL);
  }
}

__STATIC_INLINE void NVIC_DisableIRQ(IRQn_Type IRQn)
{
  if ((int32_t)IRQn >= 0) {
    NVIC->ICER[(uint32_t)IRQn >> 5U] = 1UL << ((uint32_t)IRQn & 0x1FUL);
    /* The disable must have taken effect before the caller relies on it. */
    __DSB();
    __ISB();
  }
}

/* Starts SysTick from the core clock with an interrupt every `ticks` cycles, at the lowest
 * priority. Returns 1 when the reload value does not fit the 24-bit counter. */
__STATIC_INLINE uint32_t SysTick_Config(uint32_t ticks)
{
  if ((ticks - 1UL) > SysTick_LOAD_RELOAD_Msk) {
    return 1UL;
  }
  SysTick->LOAD = ticks - 1UL;
  NVIC_SetPriority(SysTick_IRQn, (1UL << __NVIC_PRIO_BITS) - 1UL);
  /* Any write clears the current value, so the first period is a full one. */
  SysTick->VAL = 0UL;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
  return 0UL;
}

#ifdef __cplusplus
}
#endif

#endif
