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

// A backlog left by a writer that stalled and caught up is played off once it has stood for a
// whole window; a writer that is merely bursty, or runs dry now and then, loses nothing.
TEST(PcmPlaybackQueue, StandingBacklogIsTrimmedToTheKeptLevel) {
    constexpr size_t kPull = 320, kKeep = 640, kWindow = 16000; // 20 ms pulls, 40 ms kept, 1 s looks
    struct Case {
        const char* name;
        size_t backlog;       // samples written ahead before the steady part
        size_t burstEvery;    // the writer puts burstEvery pulls' worth in at once
        uint64_t trimmed;     // after two windows
    };
    const Case cases[] = {
        {"steady writer", 0, 1, 0},
        {"bursty writer", 0, 5, 0},
        {"bursts of 100 ms with a backlog of 200 ms", 3200, 5, 3200 + kPull - kKeep},
        {"a backlog of 200 ms", 3200, 1, 3200 + kPull - kKeep},
        {"a backlog below the kept level", 300, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PcmPlaybackQueue q(0, 50 * 1600, 1);
        q.setTrim(kKeep, kWindow);
        int16_t next = 1;
        auto write = [&](size_t n) {
            std::vector<int16_t> v(n);
            for (auto& x : v) x = next++;
            q.push(v);
        };
        write(c.backlog);
        std::vector<int16_t> out(kPull);
        int16_t expect = 1; // what the device should hear next, unless trimmed
        uint64_t lost = 0;
        for (size_t step = 0; step < 2 * kWindow / kPull; ++step) {
            if (step % c.burstEvery == 0) write(kPull * c.burstEvery);
            const uint64_t before = q.trimmed();
            q.pull(out);
            expect = int16_t(expect + (q.trimmed() - before));
            lost += q.trimmed() - before;
            ASSERT_EQ(out.front(), expect) << "step " << step; // in order; only the oldest are dropped
            expect = int16_t(expect + kPull);
        }
        EXPECT_EQ(q.trimmed(), c.trimmed);
        EXPECT_EQ(lost, c.trimmed);
        EXPECT_EQ(q.dropped(), 0u);
    }
}

} // namespace
} // namespace vel
