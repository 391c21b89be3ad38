#include "media/release_thread.h"

namespace vel {

bool StepThread::start(std::chrono::milliseconds step, std::function<void()> fn) {
    if (thread_.joinable() || !fn || step.count() <= 0) return false;
    fn_ = std::move(fn);
    {
        std::lock_guard l(mutex_);
        stopping_ = false;
    }
    thread_ = std::thread([this, step] { run(step); });
    return true;
}

void StepThread::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard l(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    fn_ = nullptr;
}

void StepThread::run(std::chrono::milliseconds step) {
    using Steady = std::chrono::steady_clock;
    auto next = Steady::now() + step;
    std::unique_lock l(mutex_);
    for (;;) {
        if (wake_.wait_until(l, next, [this] { return stopping_; })) return;
        l.unlock();
        fn_();
        l.lock();
        // Steps follow the clock, not the previous call: after a stall of the whole process
        // the next call comes one step after now, not in a burst that catches up.
        next += step;
        const auto now = Steady::now();
        if (next <= now) next = now + step;
    }
}

} // namespace vel
