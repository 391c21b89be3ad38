#pragma once
// Send stamps for captured audio chunks. A chunk is stamped with the time it ends on the
// timeline of the samples (the first chunk's arrival plus the duration of everything captured
// since), not with the moment it happened to reach us: capture devices hand chunks over late
// and unevenly (polling, a loaded machine), and a listener releases frames on their stamps, so
// arrival stamps reach his speaker as bunched frames that his playback queue has to carry.
//
// The timeline follows the wall clock in the long run:
// - a chunk arriving before its place on the timeline moves the timeline back to it (the
//   anchoring chunk came late, or the device runs faster than our clock), so a stamp is never
//   in the future;
// - a chunk later than kStallMs starts the timeline again at it (the device stalled or lost
//   samples; the listener then hears the gap instead of a shortened playout delay);
// - when every chunk of a window of kDriftWindow was late, the timeline moves forward by the
//   least of those delays (a device whose clock runs slower than ours).
// Stamps increase strictly, also across restarts (each differs by at least 1 in the sense of
// tickDiff).
#include <cstdint>

namespace vel {

class CaptureTimeline {
public:
    static constexpr int32_t kStallMs = 300;
    static constexpr unsigned kDriftWindow = 20;

    // A new run of capture: the next chunk anchors the timeline at its arrival.
    void restart() { anchored_ = false; }

    // The stamp of a chunk of `samples` (all channels) that has just been completed at `now`,
    // captured at `samplesPerSecond` (all channels).
    uint32_t stamp(uint32_t now, uint64_t samples, uint32_t samplesPerSecond);

private:
    uint32_t due(uint32_t samplesPerSecond) const;
    void anchor(uint32_t now);

    bool anchored_ = false;
    uint32_t anchorTick_ = 0;
    uint64_t position_ = 0;       // samples since the anchor, up to the end of the last chunk
    int32_t windowLeast_ = 0;     // least lateness in the current drift window
    unsigned windowCount_ = 0;
    bool stamped_ = false;
    uint32_t last_ = 0;
};

} // namespace vel
