/* Compiler spellings for the Cortex-M4 instructions that have no C equivalent.
 * GCC only: the project is built with arm-none-eabi-gcc. */
#ifndef CORE_INTRINSICS_H
#define CORE_INTRINSICS_H

#define __ASM            __asm
#define __INLINE         inline
#define __STATIC_INLINE  static inline
#define __STATIC_FORCEINLINE __attribute__((always_inline)) static inline
#define __NO_RETURN      __attribute__((__noreturn__))
#define __USED           __attribute__((used))
#define __WEAK           __attribute__((weak))
#define __PACKED         __attribute__((packed, aligned(1)))
#define __ALIGNED(x)     __attribute__((aligned(x)))

/* The "memory" clobbers keep the compiler from moving memory accesses across the
 * instruction: masking interrupts or a barrier is only useful if the surrounding loads and
 * stores stay on their side of it. */
__STATIC_FORCEINLINE void __enable_irq(void) { __ASM volatile("cpsie i" : : : "memory"); }
__STATIC_FORCEINLINE void __disable_irq(void) { __ASM volatile("cpsid i" : : : "memory"); }
__STATIC_FORCEINLINE void __DSB(void) { __ASM volatile("dsb 0xF" : : : "memory"); }
__STATIC_FORCEINLINE void __ISB(void) { __ASM volatile("isb 0xF" : : : "memory"); }
__STATIC_FORCEINLINE void __DMB(void) { __ASM volatile("dmb 0xF" : : : "memory"); }
__STATIC_FORCEINLINE void __NOP(void) { __ASM volatile("nop"); }
__STATIC_FORCEINLINE void __WFI(void) { __ASM volatile("wfi" : : : "memory"); }

__STATIC_FORCEINLINE unsigned int __get_PRIMASK(void)
{
  unsigned int result;
  __ASM volatile("mrs %0, primask" : "=r"(result) : : "memory");
  return result;
}

#endif
