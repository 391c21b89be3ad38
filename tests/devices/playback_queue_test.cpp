// The speaker's queue: prefill, silence on underrun, bounded growth, whole frames.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "devices/pcm_queue.h"

namespace vel {
namespace {

std::vector<int16_t> seq(int from, int n) {
    std::vector<int16_t> v(static_cast<size_t>(n));
    std::iota(v.begin(), v.end(), int16_t(from));
    return v;
}

TEST(PcmPlaybackQueue, PrefillPlaysFirstThenDataThenSilence) {
    PcmPlaybackQueue q(2 * 1600, 50 * 1600, 1);
    EXPECT_EQ(q.queued(), 3200u);
    q.push(seq(1, 100));
    std::vector<int16_t> out(3300, -1);
    ASSERT_EQ(q.pull(out), 3300u);
    for (size_t i = 0; i < 3200; ++i) ASSERT_EQ(out[i], 0) << i; // two chunks of silence first
    EXPECT_EQ(std::vector<int16_t>(out.begin() + 3200, out.end()), seq(1, 100));
    // Dry: the device still gets full buffers, of silence, and the next data plays at once.
    std::vector<int16_t> dry(500, -1);
    EXPECT_EQ(q.pull(dry), 500u);
    EXPECT_EQ(dry, std::vector<int16_t>(500, 0));
    q.push(seq(7, 3));
    std::vector<int16_t> next(5, -1);
    q.pull(next);
    EXPECT_EQ(next, (std::vector<int16_t>{7, 8, 9, 0, 0}));
    EXPECT_EQ(q.dropped(), 0u);
}

TEST(PcmPlaybackQueue, FullQueueDropsOldestWholeFrames) {
    // Stereo, room for 4 frames (8 samples), prefill of 1 frame.
    PcmPlaybackQueue q(2, 8, 2);
    q.push(seq(1, 10)); // 2 + 10 = 12 samples queued: the oldest 4 go
    EXPECT_EQ(q.queued(), 8u);
    EXPECT_EQ(q.dropped(), 4u);
    q.push(seq(11, 1)); // half a frame over: a whole frame is dropped
    EXPECT_EQ(q.queued(), 7u);
    std::vector<int16_t> out(9, -1); // asks for 4.5 frames: gets 4 frames, the last sample untouched
    EXPECT_EQ(q.pull(out), 8u);
    EXPECT_EQ(out, (std::vector<int16_t>{5, 6, 7, 8, 9, 10, 0, 0, -1}));
    EXPECT_EQ(q.queued(), 1u); // a lone half frame waits for its partner
    q.push(seq(12, 1));
    std::vector<int16_t> two(2);
    q.pull(two);
    EXPECT_EQ(two, (std::vector<int16_t>{11, 12}));
}

} // namespace
} // namespace vel
