#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "media/audio_cache.h"
#include "media/audio_frame.h"

namespace vel {
namespace {

std::vector<uint8_t> frameAt(uint32_t tick, int32_t seq = 0) {
    return buildAudioFrame(seq, tick, std::vector<uint8_t>{static_cast<uint8_t>(tick), 1, 2, 3});
}

// A started cache whose releases are recorded as (local time, sender tick).
struct CacheFixture : ::testing::Test {
    FakeClock clock{5000};
    TAudioCache cache{clock};
    std::vector<std::pair<uint32_t, uint32_t>> played;

    CacheFixture() {
        cache.setOnPlay([this](std::span<const uint8_t> f) {
            played.emplace_back(clock.tickMs(), parseAudioFrame(f)->tick);
        });
        cache.start();
    }
    // Runs the 10 ms release step for `ms` milliseconds, 1 ms at a time so release times are exact.
    void run(uint32_t ms) {
        for (uint32_t i = 0; i < ms; ++i) {
            clock.advance(1);
            cache.onTick();
        }
    }
    std::vector<uint32_t> playedTicks() const {
        std::vector<uint32_t> t;
        for (auto& p : played) t.push_back(p.second);
        return t;
    }
};

TEST_F(CacheFixture, FirstFramePlaysExactlyOneDelayAfterArrivalAndStreamKeepsTheDelay) {
    const uint32_t t0 = clock.tickMs();
    ASSERT_EQ(cache.add(frameAt(77000)), 0);
    // A 100 ms stream whose frames arrive with jitter; 77300 is lost for good.
    const std::pair<uint32_t, uint32_t> arrivals[] = {{60, 77100}, {230, 77200}, {395, 77400}, {1450, 77500}, {1700, 77600}};
    for (auto [at, tick] : arrivals) {
        run(at - tickDiff(clock.tickMs(), t0));
        EXPECT_GE(cache.add(frameAt(tick)), 0);
    }
    run(2000);
    const std::vector<std::pair<uint32_t, uint32_t>> want{
        {t0 + 1000, 77000}, {t0 + 1100, 77100}, {t0 + 1200, 77200}, {t0 + 1400, 77400}, {t0 + 1500, 77500},
        {t0 + 1701, 77600}}; // late: played at the next step, never dropped
    EXPECT_EQ(played, want);
}

TEST_F(CacheFixture, OrdersOutOfOrderFramesDropsDuplicatesAndReleasesOnePerTick) {
    const uint32_t base = 1000;
    const int32_t order[] = {0, 300, 100, 200, 100, 0, 400};
    const int expectedIndex[] = {0, 1, 1, 2, -1, -1, 4};
    for (size_t i = 0; i < std::size(order); ++i)
        EXPECT_EQ(cache.add(frameAt(base + order[i])), expectedIndex[i]) << i;
    EXPECT_EQ(cache.size(), 5u);

    clock.advance(5000); // everything is overdue: still one frame per step
    for (size_t n = 1; n <= 5; ++n) {
        EXPECT_TRUE(cache.onTick());
        EXPECT_EQ(played.size(), n);
    }
    EXPECT_FALSE(cache.onTick());
    EXPECT_EQ(playedTicks(), (std::vector<uint32_t>{1000, 1100, 1200, 1300, 1400}));

}

// A listener that joins mid-stream is sent repeats of the frames before its first one (the
// relay still holds them); a repeat answered twice comes back after its frame has played.
// Neither may play: the first frame keeps its one delay, the stream its schedule and order.
TEST_F(CacheFixture, StaleFramesNeverShiftOrReorderThePlayout) {
    const uint32_t t0 = clock.tickMs();
    const uint32_t first = 50000; // seq 5 of a 100 ms stream
    ASSERT_EQ(cache.add(frameAt(first, 5)), 0);
    run(100);
    for (int32_t seq = 1; seq <= 4; ++seq) // repeats of what went before the join
        EXPECT_EQ(cache.add(frameAt(first - 100 * uint32_t(5 - seq), seq)), -1) << seq;
    EXPECT_GE(cache.add(frameAt(first + 100, 6)), 0);
    run(1050); // 5 and 6 have played
    const struct {
        uint32_t tick;
        const char* what;
    } stale[] = {{first, "the first frame again"},
                 {first + 100, "the last played frame again"},
                 {first - 300, "before the first frame"}};
    for (const auto& f : stale) EXPECT_EQ(cache.add(frameAt(f.tick)), -1) << f.what;
    EXPECT_GE(cache.add(frameAt(first + 200, 7)), 0);
    run(200);
    const std::vector<std::pair<uint32_t, uint32_t>> want{
        {t0 + 1000, first}, {t0 + 1100, first + 100}, {t0 + 1200, first + 200}};
    EXPECT_EQ(played, want);

    // A sender whose clock started again (a Tick a minute behind) begins a new timeline,
    // 1000 ms from its arrival, instead of being refused for ever.
    played.clear();
    const uint32_t t1 = clock.tickMs();
    EXPECT_EQ(cache.add(frameAt(first - TAudioCache::kNewTimelineMs - 1)), 0);
    run(1000);
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].first, t1 + 1000);

    // A restart forgets the old stream: an older Tick is a new first frame.
    cache.start();
    EXPECT_EQ(cache.add(frameAt(first - 1000)), 0);
}

TEST_F(CacheFixture, SenderTickWrapKeepsOrderAndSchedule) {
    for (uint32_t first : {0x7FFFFF00u, 0xFFFFFF00u, 0xFFFFFFFFu, 0u}) {
        SCOPED_TRACE(first);
        played.clear();
        cache.start();
        const uint32_t t0 = clock.tickMs();
        ASSERT_EQ(cache.add(frameAt(first)), 0);
        // Later ticks across the wrap arrive out of order.
        EXPECT_EQ(cache.add(frameAt(first + 0x200)), 1);
        EXPECT_EQ(cache.add(frameAt(first + 0x100)), 1);
        EXPECT_EQ(cache.add(frameAt(first + 0x100)), -1);
        run(1000 + 0x200);
        ASSERT_EQ(played.size(), 3u);
        EXPECT_EQ(played[0], std::make_pair(t0 + 1000, first));
        EXPECT_EQ(played[1], std::make_pair(t0 + 1000 + 0x100, first + 0x100));
        EXPECT_EQ(played[2], std::make_pair(t0 + 1000 + 0x200, first + 0x200));
    }
}

TEST_F(CacheFixture, LocalClockWrapDoesNotStallRelease) {
    clock.set(0xFFFFFF00u);
    cache.start();
    ASSERT_EQ(cache.add(frameAt(10)), 0);
    run(999);
    EXPECT_TRUE(played.empty());
    run(1);
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].first, 0xFFFFFF00u + 1000u);
}

TEST_F(CacheFixture, RefusesBadFramesAndFramesWhileStopped) {
    auto lying = frameAt(100);
    lying[12] = 5; // Length 5, frame carries 4
    EXPECT_EQ(cache.add(lying), -1);
    EXPECT_EQ(cache.add(std::span(lying).first(15)), -1);
    lying.push_back(0); // now 5 payload bytes: consistent
    EXPECT_EQ(cache.add(lying), 0);

    cache.stop();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.add(frameAt(200)), -1);
    clock.advance(5000);
    EXPECT_FALSE(cache.onTick());
    EXPECT_TRUE(played.empty());
}

TEST_F(CacheFixture, RestartReanchorsOnTheNextFirstFrame) {
    ASSERT_EQ(cache.add(frameAt(1000)), 0);
    run(1000);
    ASSERT_EQ(played.size(), 1u);
    cache.stop();
    cache.start();
    // The sender's ticks jumped far back; a fresh anchor plays it one delay after arrival.
    const uint32_t t1 = clock.tickMs();
    ASSERT_EQ(cache.add(frameAt(0x90000000u)), 0);
    run(1000);
    ASSERT_EQ(played.size(), 2u);
    EXPECT_EQ(played[1], std::make_pair(t1 + 1000, 0x90000000u));
}

TEST_F(CacheFixture, FirstFrameWithTickZeroStaysTheAnchor) {
    const uint32_t t0 = clock.tickMs();
    ASSERT_EQ(cache.add(frameAt(0)), 0);
    ASSERT_EQ(cache.add(frameAt(100)), 1);
    run(1100);
    EXPECT_EQ(played, (std::vector<std::pair<uint32_t, uint32_t>>{{t0 + 1000, 0}, {t0 + 1100, 100}}));
}

TEST_F(CacheFixture, DelayChangeAndQueueBound) {
    cache.setDelay(200);
    const uint32_t t0 = clock.tickMs();
    ASSERT_EQ(cache.add(frameAt(0)), 0);
    run(200);
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].first, t0 + 200);

    for (uint32_t i = 1; i <= TAudioCache::kMaxFrames; ++i) ASSERT_GE(cache.add(frameAt(i * 100)), 0);
    EXPECT_EQ(cache.add(frameAt(1u << 30)), -1);
    EXPECT_EQ(cache.size(), TAudioCache::kMaxFrames);
}

TEST_F(CacheFixture, ReceiveThreadAddsWhileOwnerReleases) {
    constexpr uint32_t kFrames = 400;
    cache.setDelay(0);
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        for (uint32_t i = 0; i < kFrames; ++i) cache.add(frameAt(i * 10));
        done = true;
    });
    // Once the receiver is done at most kFrames more steps are needed.
    for (int step = 0; step < 5'000'000 && (!done || played.size() < kFrames); ++step) {
        if (!done) std::this_thread::yield();
        clock.advance(1);
        cache.onTick();
    }
    receiver.join();
    ASSERT_EQ(played.size(), kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) EXPECT_EQ(played[i].second, i * 10);
}

} // namespace
} // namespace vel
