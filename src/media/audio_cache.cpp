#include "media/audio_cache.h"

#include "media/audio_frame.h"

namespace vel {

namespace {
// a after b on the 32-bit wrapping timeline
bool tickAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
} // namespace

TAudioCache::TAudioCache(const Clock& clock, int32_t delayMs) : clock_(clock), delay_(delayMs) {}

void TAudioCache::setOnPlay(PlayHandler h) {
    vel::MutexLock lock(mutex_);
    onPlay_ = std::move(h);
}

void TAudioCache::setDelay(int32_t ms) {
    vel::MutexLock lock(mutex_);
    delay_ = ms;
}

int32_t TAudioCache::delay() const {
    vel::MutexLock lock(mutex_);
    return delay_;
}

void TAudioCache::start() {
    vel::MutexLock lock(mutex_);
    queue_.clear();
    anchored_ = false;
    started_ = true;
}

void TAudioCache::stop() {
    vel::MutexLock lock(mutex_);
    started_ = false;
    anchored_ = false;
    queue_.clear();
}

bool TAudioCache::started() const {
    vel::MutexLock lock(mutex_);
    return started_;
}

size_t TAudioCache::size() const {
    vel::MutexLock lock(mutex_);
    return queue_.size();
}

int TAudioCache::add(std::span<const uint8_t> frame) {
    const auto parsed = parseAudioFrame(frame);
    if (!parsed) return -1;
    const uint32_t tick = parsed->tick;

    vel::MutexLock lock(mutex_);
    if (!started_) return -1;
    if (!anchored_) {
        anchored_ = true;
        released_ = false;
        firstRemote_ = tick;
        firstLocal_ = clock_.tickMs();
    }
    // A Tick far behind the stream's timeline means the sender's clock started again (a
    // repeat can be at most a few hundred packets old): begin a new timeline with it.
    const uint32_t reference = released_ ? lastReleased_ : firstRemote_;
    if (static_cast<int32_t>(reference - tick) > static_cast<int32_t>(kNewTimelineMs)) {
        queue_.clear();
        released_ = false;
        firstRemote_ = tick;
        firstLocal_ = clock_.tickMs();
    }
    // Stale: from before the first frame (a listener that joined mid-stream gets repeats of
    // what went before it), or at or behind what has already played. Its place on the
    // timeline is gone; playing it would put old sound in front of the stream.
    if (tickAfter(firstRemote_, tick)) return -1;
    if (released_ && !tickAfter(tick, lastReleased_)) return -1;
    size_t pos = 0;
    for (; pos < queue_.size(); ++pos) {
        if (queue_[pos].tick == tick) return -1;
        if (tickAfter(queue_[pos].tick, tick)) break;
    }
    if (queue_.size() >= kMaxFrames) return -1;
    queue_.insert(queue_.begin() + static_cast<ptrdiff_t>(pos), Entry{tick, {frame.begin(), frame.end()}});
    return static_cast<int>(pos);
}

bool TAudioCache::onTick() {
    Entry head;
    PlayHandler play;
    {
        vel::MutexLock lock(mutex_);
        if (!started_ || !onPlay_ || queue_.empty()) return false;
        const uint32_t elapsed = clock_.tickMs() - firstLocal_;
        const uint32_t due = queue_.front().tick - firstRemote_ + static_cast<uint32_t>(delay_);
        if (static_cast<int32_t>(elapsed - due) < 0) return false;
        head = std::move(queue_.front());
        queue_.pop_front();
        released_ = true;
        lastReleased_ = head.tick;
        play = onPlay_;
    }
    play(head.frame); // outside the lock: the receive thread keeps adding meanwhile
    return true;
}

} // namespace vel
