/*
 * Hands out ticks without a lock: a failed exchange reloads prev, and the loop computes next again
 * from it.
 */
#include "net/get_tick.h"

namespace vel {

uint32_t TGetTick::Next() {
    uint32_t prev = last_.load(std::memory_order_relaxed);
    for (;;) {
        const uint32_t now = clock_.tickMs();
        const uint32_t next = now > prev ? now : prev + 1;
        if (last_.compare_exchange_weak(prev, next, std::memory_order_relaxed)) return next;
    }
}

} // namespace vel
