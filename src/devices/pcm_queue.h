#pragma once
// The queue between whoever writes PCM to a speaker and the device that plays it: starts with
// a prefill of silence, lends silence when it runs dry (the device never starves and the
// delay never grows), and drops its oldest samples beyond a maximum.
//
// A writer that stalls and then catches up (frames released late, then several at once) leaves
// a backlog that nothing would ever play off: every later sample would reach the speaker that
// much later. With a trim window, the queue watches its own level at each pull; when it never
// fell to `keepSamples` during a whole window of played samples, the surplus above that level
// is dropped from the front, once per window.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "core/thread_safety.h"

namespace vel {

class PcmPlaybackQueue {
public:
    // frameSamples: samples per frame (the channel count); the queue never splits a frame.
    PcmPlaybackQueue(size_t prefillSamples, size_t maxSamples, size_t frameSamples);
    // keepSamples: the level left after a trim (the writer's timing slack); windowSamples: the
    // samples played per look at the level (0: never trim).
    void setTrim(size_t keepSamples, size_t windowSamples);

    // Any thread.
    void push(std::span<const int16_t> samples);
    // Fills the whole frames of `out` (queued samples first, silence after) and returns the
    // number of samples filled, queued or silent.
    size_t pull(std::span<int16_t> out);

    size_t queued() const;
    uint64_t dropped() const; // samples dropped because the queue was full
    uint64_t trimmed() const; // samples dropped as a standing backlog

private:
    mutable Mutex mutex_;
    std::deque<int16_t> queue_ VEL_GUARDED_BY(mutex_);
    const size_t frame_;
    const size_t max_;
    uint64_t dropped_ VEL_GUARDED_BY(mutex_) = 0;
    size_t keep_ VEL_GUARDED_BY(mutex_) = 0;
    size_t window_ VEL_GUARDED_BY(mutex_) = 0;
    size_t windowPulled_ VEL_GUARDED_BY(mutex_) = 0;
    size_t windowLeast_ VEL_GUARDED_BY(mutex_) = 0;
    uint64_t trimmed_ VEL_GUARDED_BY(mutex_) = 0;
};

} // namespace vel
