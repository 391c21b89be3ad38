#pragma once
// Strictly increasing millisecond tick for stamping media: the clock's tick, or the last
// value + 1 when the clock has not moved past it. One instance per stamping stream.
#include <atomic>
#include <cstdint>

#include "core/clock.h"

namespace vel {

class TGetTick {
public:
    explicit TGetTick(const Clock& clock = SystemClock::instance()) : clock_(clock) {}

    // Safe to call from several threads; every call gets a value above all earlier ones.
    uint32_t Next();
    uint32_t last() const { return last_.load(std::memory_order_relaxed); }

private:
    const Clock& clock_;
    std::atomic<uint32_t> last_{0};
};

} // namespace vel
