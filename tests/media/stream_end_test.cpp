#include "media/stream_end.h"

#include <gtest/gtest.h>

namespace vel {
namespace {

TEST(StreamEnd, FramesDueBetweenTheLastFrameAndTheEndCountByTheTimeline) {
    struct Case {
        uint32_t lastDue, end;
        int32_t lost;
    } cases[] = {
        {1000, 1000, 0},                 // the end right after the last frame
        {1000, 1299, 0},                 // the next frame may still be on its way
        {1000, 1300, 1},                 // due at 1100, 200 ms of slack gone
        {1000, 1399, 1},
        {1000, 1400, 2},                 // two frames dropped at the end (due at 1100 and 1200)
        {1000, 900, 0},                  // an end stamped before the last frame: nothing
        {0xFFFFFF00u, 0x000000C8u, 2},   // across the clock's wrap (456 ms later)
        {0, 3600u * 1000u, StreamEnd::kMaxFrames}, // an hour of nothing: bounded
    };
    for (const Case& c : cases)
        EXPECT_EQ(StreamEnd::framesDueBefore(c.lastDue, c.end), c.lost) << c.lastDue << " -> " << c.end;
}

TEST(StreamEnd, TheSendersCountGivesTheExactLoss) {
    struct Case {
        int32_t highest;
        int64_t sent;
        int32_t lost;
    } cases[] = {
        {99, 100, 0}, {97, 100, 2}, {0, 1, 0}, {5, 3, 0} /* more came than the count: none lost */, {-1, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(StreamEnd::framesAfter(c.highest, c.sent), c.lost) << c.highest << "/" << c.sent;
}

} // namespace
} // namespace vel
