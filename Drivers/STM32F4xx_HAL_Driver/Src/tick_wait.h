/* Bounded polling on the millisecond tick, shared by every driver that waits for a flag. */
#ifndef TICK_WAIT_H
#define TICK_WAIT_H

#include "stm32f4xx_hal.h"

namespace tick_wait {

/* Polls `ready` until it holds or the tick has moved on by more than `limit` since `start`
 * (unsigned difference, so a wrap of the counter is harmless). The tick is read before the
 * condition: the call gives up only if the condition is still absent after the limit was
 * seen to pass. A limit of HAL_MAX_DELAY never passes. */
template <typename Ready>
inline bool until(Ready ready, uint32_t start, uint32_t limit)
{
  for (;;) {
    const bool late = (limit != HAL_MAX_DELAY) && ((HAL_GetTick() - start) > limit);
    if (ready()) {
      return true;
    }
    if (late) {
      return false;
    }
  }
}

}  // namespace tick_wait

#endif
