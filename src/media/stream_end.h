#pragma once
// Frames lost at the very end of a voice stream. Nothing in the stream marks its last frame,
// so the end comes from outside: the sender's microphone going down, or the listener no
// longer hearing. Frames run on a timeline of one per 100 ms; every frame that was due
// between the last one received and that end, with a little slack for jitter, was sent and
// lost. A sender that simply stopped sending before its microphone went down looks the same:
// its silence counts as lost frames up to the end time, never beyond it.
#include <algorithm>
#include <cstdint>

namespace vel {

struct StreamEnd {
    static constexpr int32_t kFrameMs = 100;
    // A frame this close to the end may still be on its way; it is not counted.
    static constexpr int32_t kSlackMs = 200;
    // Beyond this the stream was not running at all (a long pause, a different stream).
    static constexpr int32_t kMaxFrames = 3000;

    // lastDueMs: when the last frame received was due (its place on the stream's timeline,
    // on the listener's clock); endMs: the end of the stream on the same clock.
    static constexpr int32_t framesDueBefore(uint32_t lastDueMs, uint32_t endMs) {
        const int32_t after = static_cast<int32_t>(endMs - lastDueMs) - kSlackMs;
        if (after < kFrameMs) return 0;
        return std::min(after / kFrameMs, kMaxFrames);
    }

    // The sender's own count of frames (Seq 0 .. sent-1) is known: exact.
    static constexpr int32_t framesAfter(int32_t highestSeq, int64_t sent) {
        const int64_t missing = sent - 1 - int64_t(highestSeq);
        return missing > 0 ? int32_t(std::min<int64_t>(missing, INT32_MAX)) : 0;
    }
};

} // namespace vel
