/*
 * Derives each send stamp from the count of captured samples, and uses the chunk's lateness
 * against that count to keep, shift or restart the anchor.
 */
#include "media/capture_timeline.h"

#include <algorithm>

namespace vel {

uint32_t CaptureTimeline::due(uint32_t samplesPerSecond) const {
    return anchorTick_ + static_cast<uint32_t>(position_ * 1000 / std::max<uint32_t>(samplesPerSecond, 1));
}

void CaptureTimeline::anchor(uint32_t now) {
    anchored_ = true;
    anchorTick_ = now;
    position_ = 0;
    windowCount_ = 0;
}

uint32_t CaptureTimeline::stamp(uint32_t now, uint64_t samples, uint32_t samplesPerSecond) {
    if (!anchored_) {
        anchor(now);
    } else {
        position_ += samples;
        // The signed view of the difference stays right when the tick counter wraps. With the
        // anchor at 1000 and 1600 samples at 16000 per second, due is 1100, so now 1130 gives 30.
        const int32_t late = static_cast<int32_t>(now - due(samplesPerSecond));
        if (late < 0 || late > kStallMs) {
            anchor(now);
        } else {
            windowLeast_ = windowCount_ == 0 ? late : std::min(windowLeast_, late);
            if (++windowCount_ == kDriftWindow) {
                anchorTick_ += static_cast<uint32_t>(windowLeast_);
                windowCount_ = 0;
            }
        }
    }
    uint32_t s = due(samplesPerSecond);
    if (stamped_ && static_cast<int32_t>(s - last_) <= 0) s = last_ + 1;
    stamped_ = true;
    last_ = s;
    return s;
}

} // namespace vel
