#pragma once
// Jitter buffer for received audio frames. Frames are kept in sender-tick order and released
// on the sender's timeline: the first frame after start() plays `delay` ms after it arrived,
// every later frame at its tick offset from that first frame plus the same delay. Nothing
// older than the first frame, or than a frame already played, is accepted. Ticks are
// compared by signed 32-bit difference, so the order and the schedule hold across the wrap.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "core/clock.h"
#include "core/thread_safety.h"

namespace vel {

class TAudioCache {
public:
    // The released frame (header and payload); valid only during the call.
    using PlayHandler = std::function<void(std::span<const uint8_t> frame)>;

    static constexpr int32_t kDefaultDelayMs = 1000;
    // Frames held at most; a sender far ahead of its own schedule cannot grow the queue
    // without end (10 frames per second need about 11 at the default delay).
    static constexpr size_t kMaxFrames = 512;
    // A Tick this far behind the timeline starts a new one (the sender's clock began again);
    // repeats of a listener joining mid-stream are at most ~300 packets (30 s of audio) old.
    static constexpr uint32_t kNewTimelineMs = 60000;

    explicit TAudioCache(const Clock& clock, int32_t delayMs = kDefaultDelayMs);

    void setOnPlay(PlayHandler h);
    // Playout delay in ms; takes effect at the next release.
    void setDelay(int32_t ms);
    int32_t delay() const;

    // Empties the queue and forgets the anchor: the next frame re-anchors the schedule.
    void start();
    // Stops releasing and frees every queued frame.
    void stop();
    bool started() const;

    // Any thread. Copies the frame in; returns its queue position, or -1 when refused: not
    // started, shorter than the header, Length disagreeing with the size, a Tick already
    // queued (duplicate), the queue full, or stale: a Tick before the first frame's (the
    // stream as it was before we joined) or not after the last released one (its place has
    // gone by). A stale frame never moves the stream's playout.
    int add(std::span<const uint8_t> frame);

    // Owner's thread, every 10 ms: releases at most one due frame. True when one was released.
    bool onTick();

    size_t size() const;

private:
    struct Entry {
        uint32_t tick;
        std::vector<uint8_t> frame;
    };

    const Clock& clock_;
    mutable vel::Mutex mutex_;
    std::deque<Entry> queue_ VEL_GUARDED_BY(mutex_);
    bool started_ VEL_GUARDED_BY(mutex_) = false;
    bool anchored_ VEL_GUARDED_BY(mutex_) = false;
    bool released_ VEL_GUARDED_BY(mutex_) = false;      // a frame has played since the anchor
    uint32_t lastReleased_ VEL_GUARDED_BY(mutex_) = 0;  // its Tick
    uint32_t firstRemote_ VEL_GUARDED_BY(mutex_) = 0;
    uint32_t firstLocal_ VEL_GUARDED_BY(mutex_) = 0;
    int32_t delay_;
    PlayHandler onPlay_;
};

} // namespace vel
