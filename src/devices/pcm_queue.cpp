/*
 * Holds interleaved 16-bit samples in a deque that the writing and playing threads share under one
 * mutex. push appends and cuts the oldest samples above the maximum; pull first lets the trim
 * shorten a standing backlog, then copies what is queued and pads with silence. Samples leave the
 * front in whole frames, so the front stays on a channel boundary.
 */
#include "devices/pcm_queue.h"

#include <algorithm>

namespace vel {

PcmPlaybackQueue::PcmPlaybackQueue(size_t prefillSamples, size_t maxSamples, size_t frameSamples)
    : frame_(std::max<size_t>(frameSamples, 1)),
      max_(std::max(maxSamples / std::max<size_t>(frameSamples, 1) * std::max<size_t>(frameSamples, 1),
                    std::max<size_t>(frameSamples, 1))) {
    queue_.assign(std::min(prefillSamples / frame_ * frame_, max_), int16_t{0});
}

void PcmPlaybackQueue::push(std::span<const int16_t> samples) {
    MutexLock lock(mutex_);
    queue_.insert(queue_.end(), samples.begin(), samples.end());
    if (queue_.size() > max_) {
        // Drop whole frames from the front so the channels stay in step.
        size_t excess = queue_.size() - max_;
        // Rounded up to whole frames: with max_ 8, frame_ 2 and 11 queued, the excess of 3 becomes
        // 4 and 7 remain.
        excess = std::min(queue_.size(), (excess + frame_ - 1) / frame_ * frame_);
        queue_.erase(queue_.begin(), queue_.begin() + std::ptrdiff_t(excess));
        dropped_ += excess;
    }
}

void PcmPlaybackQueue::setTrim(size_t keepSamples, size_t windowSamples) {
    MutexLock lock(mutex_);
    keep_ = keepSamples / frame_ * frame_;
    window_ = windowSamples;
    windowPulled_ = 0;
}

size_t PcmPlaybackQueue::pull(std::span<int16_t> out) {
    const size_t want = out.size() / frame_ * frame_;
    MutexLock lock(mutex_);
    if (window_) {
        const size_t level = queue_.size() / frame_ * frame_;
        // The level is taken before this pull removes anything; the first pull of a window starts
        // the minimum afresh.
        windowLeast_ = windowPulled_ == 0 ? level : std::min(windowLeast_, level);
        windowPulled_ += want;
        if (windowPulled_ >= window_) {
            if (windowLeast_ > keep_) {
                // The current level is part of the minimum, so the surplus never exceeds what is
                // queued. A minimum of 2000 with keep_ 1280 drops 720.
                const size_t surplus = windowLeast_ - keep_;
                queue_.erase(queue_.begin(), queue_.begin() + std::ptrdiff_t(surplus));
                trimmed_ += surplus;
            }
            windowPulled_ = 0;
        }
    }
    const size_t take = std::min(want, queue_.size() / frame_ * frame_);
    std::copy_n(queue_.begin(), take, out.begin());
    queue_.erase(queue_.begin(), queue_.begin() + std::ptrdiff_t(take));
    std::fill(out.begin() + std::ptrdiff_t(take), out.begin() + std::ptrdiff_t(want), int16_t{0});
    return want;
}

size_t PcmPlaybackQueue::queued() const {
    MutexLock lock(mutex_);
    return queue_.size();
}

uint64_t PcmPlaybackQueue::trimmed() const {
    MutexLock lock(mutex_);
    return trimmed_;
}

uint64_t PcmPlaybackQueue::dropped() const {
    MutexLock lock(mutex_);
    return dropped_;
}

} // namespace vel
