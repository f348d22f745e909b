// Heap for newlib's allocator: it grows upward from the end of .bss and stops short of the
// stack reserve at the top of RAM. Nothing compares the break with the live stack pointer.
#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {

// Boundary symbols of the linker script; only their addresses carry meaning.
extern uint8_t _end;
extern uint8_t _estack;
// Absolute symbol: its address is the size of the stack reserve.
extern uint32_t _Min_Stack_Size;

// Only newlib's allocator calls it, from code the linker loads after link-time code
// generation; `used` keeps the optimiser from dropping it for want of a visible caller.
void *_sbrk(ptrdiff_t incr) __attribute__((used));

}  // extern "C"

// First heap byte not yet handed out; null until the first call. Internal linkage would
// mangle the name; the label keeps the plain symbol by which debuggers look the break up.
static uint8_t *__sbrk_heap_end __asm__("__sbrk_heap_end") = nullptr;

void *_sbrk(ptrdiff_t incr)
{
  const uintptr_t stack_limit =
      reinterpret_cast<uintptr_t>(&_estack) - reinterpret_cast<uintptr_t>(&_Min_Stack_Size);
  const uintptr_t heap_start = reinterpret_cast<uintptr_t>(&_end);

  if (__sbrk_heap_end == nullptr) {
    __sbrk_heap_end = &_end;
  }

  // Distances instead of a moved pointer, so no increment can wrap around the address space.
  const uintptr_t current = reinterpret_cast<uintptr_t>(__sbrk_heap_end);
  const uintptr_t magnitude = incr < 0 ? 0U - static_cast<uintptr_t>(incr) : static_cast<uintptr_t>(incr);
  const bool fits = incr < 0 ? magnitude <= current - heap_start : magnitude <= stack_limit - current;
  if (!fits) {
    errno = ENOMEM;
    return reinterpret_cast<void *>(-1);
  }

  uint8_t *prev_heap_end = __sbrk_heap_end;
  __sbrk_heap_end += incr;
  return prev_heap_end;
}
