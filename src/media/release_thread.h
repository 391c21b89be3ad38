#pragma once
// A thread that calls one function every step on the steady clock. The jitter buffer of a
// receiver releases its frames from here rather than from a GUI timer: the GUI thread stalls
// for tens of milliseconds while it paints or lays out, and every release that comes late
// leaves the speaker empty for that long, which then stays in the delay of everything after.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vel {

class StepThread {
public:
    StepThread() = default;
    ~StepThread() { stop(); }
    StepThread(const StepThread&) = delete;
    StepThread& operator=(const StepThread&) = delete;

    // Starts calling fn every step (the first call one step from now). False when running.
    bool start(std::chrono::milliseconds step, std::function<void()> fn);
    // Joins the thread; when it returns fn is not running and will not run again. Must not be
    // called from inside fn.
    void stop();
    bool running() const { return thread_.joinable(); }

private:
    void run(std::chrono::milliseconds step);

    std::function<void()> fn_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace vel
