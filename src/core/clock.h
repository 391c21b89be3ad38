#pragma once
// Millisecond tick source for every timing rule. Logic objects take a Clock and expose
// their timer steps (onTick() and the like); the owner drives them from a real timer,
// tests from a FakeClock, so schedules are exact and need no sleeping.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace vel {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary start; wraps like the system tick count, so compare
    // ticks only through tickDiff().
    virtual uint32_t tickMs() const = 0;
};

// Elapsed milliseconds from `from` to `to`, correct across the 32-bit wrap.
inline uint32_t tickDiff(uint32_t to, uint32_t from) { return to - from; }

class SystemClock final : public Clock {
public:
    uint32_t tickMs() const override {
        using namespace std::chrono;
        return static_cast<uint32_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
    static SystemClock& instance() {
        static SystemClock c;
        return c;
    }
};

class FakeClock final : public Clock {
public:
    explicit FakeClock(uint32_t start = 1000) : now_(start) {}
    uint32_t tickMs() const override { return now_.load(std::memory_order_relaxed); }
    void advance(uint32_t ms) { now_.fetch_add(ms, std::memory_order_relaxed); }
    void set(uint32_t ms) { now_.store(ms, std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> now_;
};

} // namespace vel
