#include <gtest/gtest.h>

#include "manual_camera.h"

#include <cstring>
#include <numeric>

#include "core/bytes.h"
#include "media/video_recv.h"
#include "media/video_send.h"

namespace vel {
namespace {

// An encoded frame of n data bytes (data byte i = i mod 251) with this FrameNo.
std::vector<uint8_t> encodedFrame(int n, int frameNo, bool key = false, int mode = vm320) {
    const auto size = *videoModeSize(mode);
    std::vector<uint8_t> f(kVideoHeaderSize + size_t(n));
    VideoHeader h;
    h.frameNo = frameNo;
    h.sizeIndex = mode;
    h.width = size.width;
    h.height = size.height;
    h.flags = key ? (kVideoFlagEncoded | kVideoFlagKey) : kVideoFlagEncoded;
    h.dataLength = n;
    h.write(f.data());
    for (int i = 0; i < n; ++i) f[kVideoHeaderSize + size_t(i)] = uint8_t(i % 251);
    return f;
}

struct Fragments {
    std::vector<std::vector<uint8_t>> list;
    void add(std::span<const uint8_t> f) { list.emplace_back(f.begin(), f.end()); }
};

Fragments split(const std::vector<uint8_t>& frame, MediaTickSource& ticks) {
    Fragments out;
    TVideoSplitPackage splitter;
    splitter.split(frame, ticks, [&](std::span<const uint8_t> f) { out.add(f); });
    return out;
}

TEST(VideoFragments, SplitSizesTicksAndFrameNumbers) {
    struct Case {
        int bytes;
        std::vector<int> lengths;
    };
    const Case cases[] = {
        {2500, {1000, 1000, 500}}, {1000, {1000, 0}}, {2000, {1000, 1000, 0}}, {1, {1}}, {999, {999}}, {1001, {1000, 1}},
    };
    FakeClock clock(5000);
    ClockTickSource ticks(clock);
    uint32_t lastTick = 0;
    for (const auto& c : cases) {
        const auto frame = encodedFrame(c.bytes, 7);
        const auto frags = split(frame, ticks);
        ASSERT_EQ(frags.list.size(), c.lengths.size()) << c.bytes;
        size_t offset = 0;
        for (size_t k = 0; k < frags.list.size(); ++k) {
            const auto h = VideoHeader::read(frags.list[k]);
            ASSERT_TRUE(h);
            EXPECT_EQ(h->fragmentLength, c.lengths[k]) << c.bytes << " fragment " << k;
            EXPECT_EQ(frags.list[k].size(), kVideoHeaderSize + size_t(c.lengths[k]));
            EXPECT_EQ(h->frameNo, 7);
            EXPECT_EQ(h->dataLength, c.bytes);
            EXPECT_GT(int32_t(h->tick - lastTick), 0) << "ticks strictly increase";
            lastTick = h->tick;
            EXPECT_EQ(0, std::memcmp(frags.list[k].data() + kVideoHeaderSize, frame.data() + kVideoHeaderSize + offset,
                                     size_t(h->fragmentLength)));
            offset += size_t(h->fragmentLength);
        }
        EXPECT_EQ(offset, size_t(c.bytes));
    }
}

// Each FrameNo completes once: the zero-length tail of a 1000-byte frame, a repeated
// fragment, fragments disagreeing on DataLength and a missing first fragment complete nothing.
TEST(VideoFragments, CombinerCompletesEachFrameOnce) {
    FakeClock clock;
    ClockTickSource ticks(clock);
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> frames; // (bytes, FrameNo), split in order
        std::vector<int> drop;                   // indexes into the fragment list to leave out
        std::vector<int> repeat;                 // indexes fed a second time right after
        std::vector<int> completedFrameNos;
    };
    const Case cases[] = {
        {"three fragments", {{2500, 1}}, {}, {}, {1}},
        {"exact 1000 with tail", {{1000, 1}, {300, 2}}, {}, {}, {1, 2}},
        {"exact 2000 with tail", {{2000, 4}, {2000, 5}}, {}, {}, {4, 5}},
        {"repeat of the last fragment", {{1500, 1}}, {}, {1}, {1}},
        {"lost middle fragment", {{2500, 1}, {10, 2}}, {1}, {}, {2}},
        {"lost first fragment", {{1500, 1}, {10, 2}}, {0}, {}, {2}},
        {"lost tail changes nothing", {{1000, 1}, {10, 2}}, {1}, {}, {1, 2}},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<uint8_t>> all;
        for (auto [bytes, no] : c.frames)
            for (auto& f : split(encodedFrame(bytes, no), ticks).list) all.push_back(f);
        TVideoCombinPackage combine;
        std::vector<int> completed;
        for (int i = 0; i < int(all.size()); ++i) {
            if (std::count(c.drop.begin(), c.drop.end(), i)) continue;
            const int times = std::count(c.repeat.begin(), c.repeat.end(), i) ? 2 : 1;
            for (int t = 0; t < times; ++t) {
                const auto frame = combine.add(all[size_t(i)]);
                if (frame.empty()) continue;
                const auto h = VideoHeader::read(frame);
                completed.push_back(h->frameNo);
                const auto expect = encodedFrame(h->dataLength, h->frameNo);
                EXPECT_EQ(frame.size(), expect.size());
                EXPECT_EQ(0, std::memcmp(frame.data() + kVideoHeaderSize, expect.data() + kVideoHeaderSize,
                                         size_t(h->dataLength)))
                    << c.name;
            }
        }
        EXPECT_EQ(completed, c.completedFrameNos) << c.name;
    }
    // Fragments of one FrameNo that disagree on DataLength drop the frame.
    TVideoCombinPackage combine;
    auto a = split(encodedFrame(1500, 9), ticks).list;
    storeLE<int32_t>(a[1].data() + 29, 1600);
    EXPECT_TRUE(combine.add(a[0]).empty());
    EXPECT_TRUE(combine.add(a[1]).empty());
}

// Malformed fragments never reach the queue.
TEST(VideoCache, RefusesMalformedFragments) {
    FakeClock clock;
    TVideoCache cache(clock, [](int, int) { return nullptr; });
    FakeClock senderClock(100);
    ClockTickSource senderTicks(senderClock);
    const auto good = split(encodedFrame(500, 0), senderTicks).list[0];
    EXPECT_EQ(cache.add(good), -1) << "not started";
    cache.start();
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> spoil;
    };
    const Case cases[] = {
        {"short", [](auto& f) { f.resize(36); }},
        {"FragmentLength above the datagram", [](auto& f) { storeLE<int32_t>(f.data() + 33, 501); }},
        {"FragmentLength below the datagram", [](auto& f) { storeLE<int32_t>(f.data() + 33, 499); }},
        {"FragmentLength negative", [](auto& f) { storeLE<int32_t>(f.data() + 33, -1); }},
        {"FragmentLength above 1000", [](auto& f) { f.resize(37 + 1001); storeLE<int32_t>(f.data() + 33, 1001); }},
        {"DataLength above the buffer", [](auto& f) { storeLE<int32_t>(f.data() + 29, 100000); }},
        {"DataLength negative", [](auto& f) { storeLE<int32_t>(f.data() + 29, -5); }},
        {"DataLength zero", [](auto& f) { storeLE<int32_t>(f.data() + 29, 0); }},
        {"Width not the table's", [](auto& f) { storeLE<int32_t>(f.data() + 12, 1 << 30); }},
        {"Height not the table's", [](auto& f) { storeLE<int32_t>(f.data() + 16, 241); }},
        {"SizeIndex outside the table", [](auto& f) { storeLE<int32_t>(f.data() + 8, 5); }},
        {"SizeIndex negative", [](auto& f) { storeLE<int32_t>(f.data() + 8, -1); }},
        {"BitCount 32", [](auto& f) { storeLE<int32_t>(f.data() + 20, 32); }},
        {"Tag wrong", [](auto& f) { storeLE<int32_t>(f.data(), 9992); }},
    };
    for (const auto& c : cases) {
        auto f = good;
        c.spoil(f);
        EXPECT_EQ(cache.add(f), -1) << c.name;
    }
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.add(good), 0);
    EXPECT_EQ(cache.add(good), -1) << "duplicate Tick";
    EXPECT_EQ(cache.size(), 1u);
}

// Fake codec: "encodes" a raw frame into 1500 bytes whose first byte is the first pixel byte;
// a key frame every 4th. The decoder paints the picture with that byte.
struct CodecLog {
    int encoders = 0, decoders = 0;
    std::vector<std::pair<int, int>> decoderSizes;
    int failNext = 0;
};
VideoEncoderFactory fakeEncoders(CodecLog& log) {
    return [&log](int, int w, int h) -> std::unique_ptr<VideoEncoder> {
        struct E : VideoEncoder {
            int n = 0, w, h;
            int encode(const uint8_t* in, size_t inBytes, uint8_t* out, int& outBytes, bool& key) override {
                if (inBytes != size_t(w) * h * 3 || outBytes < 1500) return -1;
                std::memset(out, 0, 1500);
                out[0] = in[0];
                outBytes = 1500;
                key = n++ % 4 == 0;
                return 0;
            }
        };
        ++log.encoders;
        auto e = std::make_unique<E>();
        e->w = w, e->h = h;
        return e;
    };
}
VideoDecoderFactory fakeDecoders(CodecLog& log) {
    return [&log](int w, int h) -> std::unique_ptr<VideoDecoder> {
        struct D : VideoDecoder {
            CodecLog* log;
            int w, h;
            int decode(const uint8_t* data, size_t, uint8_t* out, int& outBytes) override {
                if (log->failNext > 0) {
                    --log->failNext;
                    return -1;
                }
                std::memset(out, data[0], size_t(w) * h * 3);
                outBytes = w * h * 3;
                return 0;
            }
        };
        ++log.decoders;
        log.decoderSizes.emplace_back(w, h);
        auto d = std::make_unique<D>();
        d->log = &log, d->w = w, d->h = h;
        return d;
    };
}

std::vector<uint8_t> rawFrame(int mode, uint8_t value) {
    const auto s = *videoModeSize(mode);
    std::vector<uint8_t> f(kVideoHeaderSize + s.pixelBytes(), value);
    VideoHeader h;
    h.sizeIndex = mode, h.width = s.width, h.height = s.height, h.dataLength = int32_t(s.pixelBytes());
    h.write(f.data());
    return f;
}

// Encoding is paced to the compress rate, and a raw frame of another size restarts the
// encoder at that size with FrameNo from 0 again.
TEST(VideoCompress, PacingAndRestartOnSizeChange) {
    FakeClock clock(1000);
    CodecLog log;
    TVideoCompress compress(clock, fakeEncoders(log));
    compress.start(vm320, 10);
    std::vector<int> frameNos;
    auto feed = [&](int mode, uint32_t advance) {
        clock.advance(advance);
        const auto out = compress.compress(rawFrame(mode, 1));
        frameNos.push_back(out.empty() ? -1 : VideoHeader::read(out)->frameNo);
        return out;
    };
    feed(vm320, 0);
    feed(vm320, 99);  // 99 ms: skipped
    feed(vm320, 1);   // 100 ms after the last encoded: encoded
    feed(vm320, 50);  // skipped
    const auto e = feed(vm176, 60);
    const auto h = VideoHeader::read(e);
    feed(vm176, 100);
    EXPECT_EQ(frameNos, (std::vector<int>{0, -1, 1, -1, 0, 1}));
    EXPECT_EQ(log.encoders, 2);
    EXPECT_EQ(compress.restarts(), 1);
    EXPECT_EQ(h->width, 176);
    EXPECT_EQ(h->sizeIndex, vm176);
    EXPECT_EQ(h->flags, kVideoFlagEncoded | kVideoFlagKey);
    // A raw frame whose header lies about its size is not encoded.
    clock.advance(200);
    auto bad = rawFrame(vm176, 1);
    storeLE<int32_t>(bad.data() + 29, 5);
    EXPECT_TRUE(compress.compress(bad).empty());
}

// A 30 frames per second camera thinned to 10 gives a frame every 133 ms (7.5 per second).
TEST(VideoCapture, ThinningToTheCaptureRate) {
    FakeClock clock(0);
    test::ManualCamera camera;
    TVideoCapture capture(clock);
    int delivered = 0;
    ASSERT_TRUE(capture.start(&camera, vm160, 10, [&](std::span<const uint8_t> f) {
        const auto h = VideoHeader::read(f);
        EXPECT_EQ(f.size(), kVideoHeaderSize + 160 * 120 * 3);
        EXPECT_EQ(h->dataLength, 160 * 120 * 3);
        EXPECT_EQ(h->frameNo, 0);
        ++delivered;
    }));
    std::vector<uint8_t> pic(160 * 120 * 3);
    for (int n = 1; n <= 300; ++n) { // ten seconds
        clock.set(uint32_t(n * 1000 / 30));
        camera.h(pic.data(), 160, 120);
    }
    EXPECT_EQ(delivered, 75);
    // A picture of a size outside the table never travels.
    clock.advance(1000);
    std::vector<uint8_t> odd(100 * 100 * 3);
    camera.h(odd.data(), 100, 100);
    EXPECT_EQ(delivered, 75);
}

TEST(VideoSend, NoCameraStartsAndSendsNothing) {
    FakeClock clock;
    CodecLog log;
    TvelVideoSend send(clock, [](int) { return nullptr; }, fakeEncoders(log));
    int fragments = 0;
    send.onFragment = [&](std::span<const uint8_t>) { ++fragments; };
    send.setVideoMode(vm320);
    send.start(0);
    EXPECT_TRUE(send.active());
    EXPECT_FALSE(send.capturing());
    send.stop();
    EXPECT_EQ(fragments, 0);
    // The mode changes only what the next start uses; an ordinal outside the table is ignored.
    send.setVideoMode(9);
    EXPECT_EQ(send.videoMode(), vm320);
}

// Through the cache with the fake codec: release on the sender's timeline one delay behind,
// reordering inside the window, freeze after a loss until a key frame, restart of the
// decoder on a size change, waiting for a key frame after a failed decode.
TEST(VideoCache, ReleaseOrderLossAndRestart) {
    FakeClock clock(50000);
    CodecLog log;
    TVideoCompress compress(clock, fakeEncoders(log));
    compress.start(vm320, 10);
    ClockTickSource ticks(clock);
    TVideoCache cache(clock, fakeDecoders(log));
    std::vector<std::pair<int, int>> shown; // (pixel value, width)
    cache.setOnFrame([&](std::span<const uint8_t> f) {
        const auto h = VideoHeader::read(f);
        shown.emplace_back(f[kVideoHeaderSize], h->width);
    });
    cache.start();
    // 16 frames 100 ms apart; frame i has value i. Fragments of frame 1 arrive in reverse
    // order; the second fragment of frame 5 is lost; frame 10 is 176 x 144.
    std::vector<std::vector<uint8_t>> frags;
    for (int i = 0; i < 16; ++i) {
        const auto e = compress.compress(rawFrame(i >= 10 ? vm176 : vm320, uint8_t(i)));
        ASSERT_FALSE(e.empty());
        auto list = split(std::vector<uint8_t>(e.begin(), e.end()), ticks).list;
        if (i == 1) std::reverse(list.begin(), list.end());
        if (i == 5) list.erase(list.begin() + 1);
        for (auto& f : list) EXPECT_EQ(cache.add(f), 0);
        clock.advance(100);
    }
    // Everything was queued within the delay window; release it all.
    for (int step = 0; step < 2000; ++step) {
        clock.advance(3);
        cache.onTick();
    }
    // FrameNo 0..3 (key at 0), 4 shown; 5 lost -> 6, 7 skipped; 8 is a key frame (every 4th);
    // 10 restarts the encoder at 176 x 144 (FrameNo 0, key).
    const std::vector<std::pair<int, int>> expect = {{0, 320}, {1, 320}, {2, 320}, {3, 320}, {4, 320},
                                                     {8, 320}, {9, 320}, {10, 176}, {11, 176}, {12, 176},
                                                     {13, 176}, {14, 176}, {15, 176}};
    EXPECT_EQ(shown, expect);
    EXPECT_EQ(log.decoderSizes, (std::vector<std::pair<int, int>>{{160, 120}, {320, 240}, {176, 144}}));
    EXPECT_EQ(cache.size(), 0u);

    // A failed decode waits for the next key frame.
    shown.clear();
    log.failNext = 1;
    for (int i = 16; i < 24; ++i) {
        const auto e = compress.compress(rawFrame(vm176, uint8_t(i)));
        for (auto& f : split(std::vector<uint8_t>(e.begin(), e.end()), ticks).list) cache.add(f);
        clock.advance(100);
    }
    for (int step = 0; step < 1000; ++step) {
        clock.advance(3);
        cache.onTick();
    }
    // FrameNo at 176: 16 -> 6 (fails), 7 skipped, 8 (key) .. 13 shown.
    std::vector<int> values;
    for (auto [v, w] : shown) values.push_back(v);
    EXPECT_EQ(values, (std::vector<int>{18, 19, 20, 21, 22, 23}));
}

// The playout schedule: the first fragment plays one delay after it arrived, later ones at
// their Tick offset plus the delay, across the 32-bit wrap of the sender's ticks; a fragment
// from before the first one or whose place has gone by is refused, and a Tick far off the
// timeline starts a new one.
TEST(VideoCache, ScheduleAcrossTheWrap) {
    FakeClock clock(777);
    CodecLog log;
    TVideoCache cache(clock, fakeDecoders(log));
    int shown = 0;
    cache.setOnFrame([&](std::span<const uint8_t>) { ++shown; });
    cache.start();
    auto frag = [](int frameNo, uint32_t tick, bool key) {
        auto f = encodedFrame(10, frameNo, key);
        storeLE<int32_t>(f.data() + 33, 10);
        storeLE<uint32_t>(f.data() + 24, tick);
        return f;
    };
    const uint32_t t0 = 0xFFFFFF00u;
    ASSERT_EQ(cache.add(frag(0, t0, true)), 0);
    ASSERT_EQ(cache.add(frag(2, t0 + 0x200, false)), 0); // past the wrap
    ASSERT_EQ(cache.add(frag(1, t0 + 0x100, false)), 0);
    EXPECT_EQ(cache.add(frag(0, t0 - 50, true)), -1) << "from before the first fragment (we joined later)";
    clock.advance(999);
    EXPECT_FALSE(cache.onTick());
    clock.advance(1);
    EXPECT_TRUE(cache.onTick());
    EXPECT_FALSE(cache.onTick());
    clock.advance(0x100);
    EXPECT_TRUE(cache.onTick());
    EXPECT_EQ(cache.add(frag(1, t0 + 0x100, false)), -1) << "already played";
    EXPECT_EQ(cache.add(frag(1, t0 + 0x80, false)), -1) << "its place has gone by";
    clock.advance(0x100);
    EXPECT_TRUE(cache.onTick());
    EXPECT_EQ(shown, 3);
    // The sender's clock jumps by an hour: a new timeline, and a key frame is needed.
    ASSERT_EQ(cache.add(frag(3, t0 + 3600000, false)), 0);
    ASSERT_EQ(cache.add(frag(4, t0 + 3600100, true)), 0);
    clock.advance(1100);
    while (cache.onTick()) {
    }
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(shown, 4);
}

// The bilinear arithmetic against pixels computed by hand.
TEST(VideoScale, FixedPointBilinearByHand) {
    // 3 x 2 source, one channel value per pixel replicated in R, G, B (memory order rows).
    const uint8_t v[2][3] = {{0, 100, 200}, {50, 150, 250}};
    std::vector<uint8_t> src(3 * 2 * 3);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            for (int c = 0; c < 3; ++c) src[size_t((y * 3 + x) * 3 + c)] = uint8_t(v[y][x] + c);
    // 4 x 3: x step = (2 * 32768) / 4 = 16384 (0, .5, 1, 1.5); y step = (1 * 32768) / 3 = 10922.
    std::vector<uint8_t> dst(4 * 3 * 3);
    scaleBilinear(src.data(), 3, 2, dst.data(), 4, 3);
    // Row 0 (fy 0): 0, 50, 100, 150. Row 1 (fy 10922, gy 21846): column 0: a = 21846, c = 10922
    // -> (21846*0 + 10922*50) / 32768 = 16; column 1 (fx 16384): b = 10923, a = 10923,
    // d = 5461, c = 5461 -> (10923*0 + 10923*100 + 5461*50 + 5461*150) / 32768 = 66;
    // column 2: 116; column 3: 166. Row 2 (fy 21844, gy 10924): column 0 -> 33; column 1
    // (b = 5462, a = 5462, d = 10922, c = 10922) -> 83; column 2 -> 133; column 3 -> 183.
    const int expect[3][4] = {{0, 50, 100, 150}, {16, 66, 116, 166}, {33, 83, 133, 183}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(dst[size_t((i * 4 + j) * 3)], expect[i][j]) << i << "," << j;
    // Padded destination rows (as in an image with 4-byte aligned rows) hold the same pixels.
    std::vector<uint8_t> padded(16 * 3, 0xEE);
    scaleBilinear(src.data(), 3, 2, 9, padded.data(), 4, 3, 16);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(0, std::memcmp(padded.data() + i * 16, dst.data() + i * 12, 12)) << i;
        EXPECT_EQ(padded[size_t(i * 16 + 12)], 0xEE) << "padding untouched";
    }
    // Top-down pictures walked from their last row give the same picture, upside down in memory.
    std::vector<uint8_t> srcTopDown(src.size()), dstTopDown(dst.size());
    for (int y = 0; y < 2; ++y) std::memcpy(srcTopDown.data() + (1 - y) * 9, src.data() + y * 9, 9);
    scaleBilinear(srcTopDown.data() + 9, 3, 2, -9, dstTopDown.data() + 2 * 12, 4, 3, -12);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(0, std::memcmp(dstTopDown.data() + (2 - i) * 12, dst.data() + i * 12, 12)) << i;
    // Channel 2 carries +2 everywhere in the source; the weights sum to 32768, truncation
    // may lose at most 1.
    EXPECT_NEAR(dst[size_t((1 * 4 + 1) * 3 + 2)], 68, 1);
    // Same size: an exact copy except the last row and column, which step by (w-1)/w.
    std::vector<uint8_t> same(src.size());
    scaleBilinear(src.data(), 3, 2, same.data(), 3, 2);
    EXPECT_EQ(same[0], 0);
    // A one-pixel source fills the destination without reading past it.
    const uint8_t one[3] = {7, 8, 9};
    std::vector<uint8_t> big(5 * 5 * 3);
    scaleBilinear(one, 1, 1, big.data(), 5, 5);
    for (size_t i = 0; i < big.size(); i += 3) EXPECT_EQ(big[i], 7);
}

TEST(VideoLocalFrames, NewerReplacesOneNotYetDrawn) {
    LatestFrameSlot slot;
    std::vector<uint8_t> a(160 * 120 * 3, 1), b(160 * 120 * 3, 2), out;
    int w = 0, h = 0;
    EXPECT_FALSE(slot.take(out, w, h));
    slot.put(a.data(), 160, 120);
    slot.put(b.data(), 160, 120);
    ASSERT_TRUE(slot.take(out, w, h));
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(slot.replaced(), 1u);
    EXPECT_FALSE(slot.take(out, w, h));
}

} // namespace
} // namespace vel
