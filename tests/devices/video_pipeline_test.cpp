// The video pipeline with the real codecs (libx264, libavcodec) on the synthetic camera's
// pattern, timed by a fake clock.
#include <gtest/gtest.h>

#include "../media/manual_camera.h"

#include <cmath>
#include <cstring>
#include <random>

#include "../temp_dir.h"
#include "devices/camera.h"
#include "devices/synthetic_camera.h"
#include "media/video_recv.h"
#include "media/video_send.h"

namespace vel {
namespace {

double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double se = 0;
    for (size_t i = 0; i < n; ++i) se += double(int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i]));
    return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

std::vector<uint8_t> rawFrame(int mode, uint32_t frameNo) {
    const auto s = *videoModeSize(mode);
    std::vector<uint8_t> f(kVideoHeaderSize + s.pixelBytes());
    VideoHeader h;
    h.sizeIndex = mode, h.width = s.width, h.height = s.height, h.dataLength = int32_t(s.pixelBytes());
    h.write(f.data());
    SyntheticCamera::render(f.data() + kVideoHeaderSize, s.width, s.height, frameNo, frameNo * 100);
    return f;
}

TEST(SyntheticCamera, FrameNumberReadsBackAtEveryTableSize) {
    for (int mode = 0; mode < kVideoModeCount; ++mode) {
        const auto s = *videoModeSize(mode);
        for (uint32_t n : {0u, 1u, 9u, 1234u, 65535u, 65536u + 7}) {
            const auto f = rawFrame(mode, n);
            EXPECT_EQ(SyntheticCamera::readFrameNumber(f.data() + kVideoHeaderSize, s.width, s.height), n & 0xFFFF)
                << s.width << " " << n;
        }
    }
    // A picture that is not the pattern fails the check instead of giving a number.
    std::vector<uint8_t> grey(320 * 240 * 3, 128);
    EXPECT_FALSE(SyntheticCamera::readFrameNumber(grey.data(), 320, 240));
}

// Sender and receiver chained: fragments through the cache with the fake clock.
struct Chain {
    FakeClock clock{100000};
    TVideoCompress compress{clock, createH264Encoder};
    ClockTickSource ticks{clock};
    TVideoSplitPackage split;
    TVideoCache cache{clock};
    std::vector<uint32_t> shownNumbers;
    std::vector<double> shownPsnr;
    std::vector<int> shownWidths;
    std::map<uint32_t, std::vector<uint8_t>> sent; // frame number -> raw pixels
    int keyFrames = 0;

    Chain() {
        compress.start(vm320, 10);
        cache.setOnFrame([this](std::span<const uint8_t> f) {
            const auto h = VideoHeader::read(f);
            const uint8_t* px = f.data() + kVideoHeaderSize;
            const auto n = SyntheticCamera::readFrameNumber(px, h->width, h->height);
            shownNumbers.push_back(n ? *n : 999999);
            shownWidths.push_back(h->width);
            if (n && sent.count(*n) && sent[*n].size() == size_t(h->dataLength))
                shownPsnr.push_back(psnr(px, sent[*n].data(), size_t(h->dataLength)));
        });
        cache.start();
    }
    // Encodes frame n; returns its fragments.
    std::vector<std::vector<uint8_t>> encode(uint32_t n, int mode = vm320) {
        const auto raw = rawFrame(mode, n);
        sent[n].assign(raw.begin() + kVideoHeaderSize, raw.end());
        const auto e = compress.compress(raw);
        EXPECT_FALSE(e.empty()) << n;
        if (e.empty()) return {};
        if (e[28] & kVideoFlagKey) ++keyFrames;
        std::vector<std::vector<uint8_t>> out;
        split.split(e, ticks, [&](std::span<const uint8_t> f) { out.emplace_back(f.begin(), f.end()); });
        return out;
    }
    void drain(int ms) {
        for (int t = 0; t < ms; t += 3) {
            clock.advance(3);
            cache.onTick();
        }
    }
};

// Reordering inside the delay window, one lost fragment freezing the picture until the next
// key frame (every 15 frames), and a clean picture again afterwards.
TEST(VideoPipeline, ReorderAndLossFreezeUntilKeyFrame) {
    Chain c;
    for (uint32_t n = 0; n < 40; ++n) {
        auto frags = c.encode(n);
        if (n % 3 == 1) std::reverse(frags.begin(), frags.end());
        if (n == 5) {
            ASSERT_GE(frags.size(), 1u);
            frags.erase(frags.begin());
        }
        for (auto& f : frags) EXPECT_EQ(c.cache.add(f), 0);
        c.drain(100);
    }
    c.drain(1500);
    EXPECT_EQ(c.keyFrames, 3); // 0, 15, 30
    std::vector<uint32_t> expect;
    for (uint32_t n = 0; n < 40; ++n)
        if (n < 5 || n >= 15) expect.push_back(n);
    EXPECT_EQ(c.shownNumbers, expect);
    ASSERT_FALSE(c.shownPsnr.empty());
    std::sort(c.shownPsnr.begin(), c.shownPsnr.end());
    EXPECT_GT(c.shownPsnr.front(), 24.0);
    EXPECT_GT(c.shownPsnr[c.shownPsnr.size() / 2], 28.0);
}

// A viewer starting mid-stream waits for a key frame; a size change on the sender restarts
// both codecs and the picture comes at the new size.
TEST(VideoPipeline, MidStreamStartAndSizeChange) {
    Chain c;
    for (uint32_t n = 0; n < 35; ++n) {
        const auto frags = c.encode(n, n < 20 ? vm320 : vm176);
        if (n >= 3)
            for (auto& f : frags) c.cache.add(f);
        c.drain(100);
    }
    c.drain(1500);
    // Frames 3..14 wait for the key frame 15; 20 restarts the encoder (its first frame is key).
    std::vector<uint32_t> expect;
    for (uint32_t n = 15; n < 35; ++n) expect.push_back(n);
    EXPECT_EQ(c.shownNumbers, expect);
    EXPECT_EQ(c.shownWidths.front(), 320);
    EXPECT_EQ(c.shownWidths.back(), 176);
    EXPECT_EQ(c.compress.restarts(), 1);
    EXPECT_EQ(c.cache.decompress().restarts(), 2); // 160 x 120 -> 320 x 240 -> 176 x 144
}

// Random bytes in well-formed fragments (flagged as key frames, too) never crash the decoder;
// a real key frame afterwards shows normally.
TEST(VideoPipeline, RandomBytesAsH264) {
    Chain c;
    std::mt19937 rng(7);
    for (int i = 0; i < 60; ++i) {
        std::vector<uint8_t> junk(kVideoHeaderSize + 1 + rng() % 3000);
        for (size_t k = kVideoHeaderSize; k < junk.size(); ++k) junk[k] = uint8_t(rng());
        if (i % 4 == 0) { // sometimes an Annex B start code and an IDR or SPS NAL header
            junk[kVideoHeaderSize + 2] = 1;
            junk[kVideoHeaderSize + 3] = i % 8 ? 0x65 : 0x67;
        }
        VideoHeader h;
        h.frameNo = i;
        h.sizeIndex = vm320, h.width = 320, h.height = 240;
        h.flags = kVideoFlagEncoded | kVideoFlagKey;
        h.dataLength = int32_t(junk.size() - kVideoHeaderSize);
        h.write(junk.data());
        c.split.split(junk, c.ticks, [&](std::span<const uint8_t> f) { c.cache.add(f); });
        c.drain(100);
    }
    c.compress.start(vm320, 10); // fresh encoder: its first frame is a key frame
    for (uint32_t n = 1000; n < 1003; ++n) {
        for (auto& f : c.encode(n)) c.cache.add(f);
        c.drain(100);
    }
    c.drain(1500);
    ASSERT_GE(c.shownNumbers.size(), 3u);
    EXPECT_EQ(std::vector<uint32_t>(c.shownNumbers.end() - 3, c.shownNumbers.end()),
              (std::vector<uint32_t>{1000, 1001, 1002}));
}

// Y4M written by the writer plays back through the file camera, looped.
TEST(FileCamera, WritesAndLoopsY4m) {
    test::TempDir dir;
    const std::string path = dir.path() + "/clip.y4m";
    {
        Y4mWriter w;
        ASSERT_TRUE(w.open(path, 176, 144, 10, 1));
        for (uint32_t n = 0; n < 3; ++n) {
            const auto f = rawFrame(vm176, n);
            ASSERT_TRUE(w.write(f.data() + kVideoHeaderSize, 176, 144));
        }
        EXPECT_FALSE(w.write(rawFrame(vm320, 0).data() + kVideoHeaderSize, 320, 240)) << "another size";
    }
    FileCamera cam(path, {false, 7});
    ASSERT_TRUE(cam.probe());
    std::mutex lock;
    std::vector<uint32_t> numbers;
    std::condition_variable cv;
    ASSERT_TRUE(cam.start(320, 240, [&](const uint8_t* rgb, int w, int h) {
        EXPECT_EQ(w, 176);
        EXPECT_EQ(h, 144);
        const auto n = SyntheticCamera::readFrameNumber(rgb, w, h);
        std::lock_guard l(lock);
        numbers.push_back(n ? *n : 999);
        cv.notify_all();
    }));
    {
        std::unique_lock l(lock);
        cv.wait_for(l, std::chrono::seconds(10), [&] { return numbers.size() >= 7; });
    }
    cam.stop();
    EXPECT_EQ(numbers, (std::vector<uint32_t>{0, 1, 2, 0, 1, 2, 0}));

    // Not a Y4M file, or a size above 640 x 480: refused with a reason.
    for (const std::string text : {"hello\n", "YUV4MPEG2 W4000 H3000 F10:1\n", "YUV4MPEG2 W320 H240 C444\n"}) {
        std::ofstream(path, std::ios::trunc) << text;
        FileCamera bad(path);
        EXPECT_FALSE(bad.probe()) << text;
        EXPECT_FALSE(bad.error().empty());
    }
}

TEST(Cameras, SyntheticListedLastAndIndexOutOfRange) {
    const auto list = listCameras();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back().name, SyntheticCamera::kName);
    const auto last = openCamera(int(list.size()) - 1);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->name(), SyntheticCamera::kName);
    EXPECT_FALSE(openCamera(int(list.size())));
    EXPECT_FALSE(openCamera(-1));
}

// The send component from camera pictures to fragments: the local preview gets every raw
// frame, the first encoded frame is a key frame, fragments are at most 1037 bytes with
// strictly increasing ticks, and stop() ends it.
TEST(VideoSend, CameraToFragments) {
    FakeClock clock(1000);
    test::ManualCamera* camera = nullptr;
    TvelVideoSend send(clock, [&](int index) -> std::unique_ptr<VideoCamera> {
        if (index != 0) return nullptr;
        auto c = std::make_unique<test::ManualCamera>();
        camera = c.get();
        return c;
    });
    send.setVideoMode(vm320);
    int previews = 0;
    std::vector<VideoHeader> headers;
    send.onRawFrame = [&](const uint8_t*, int w, int h) {
        EXPECT_EQ(w, 320);
        EXPECT_EQ(h, 240);
        ++previews;
    };
    send.onFragment = [&](std::span<const uint8_t> f) {
        EXPECT_LE(f.size(), kVideoHeaderSize + kVideoFragmentMax);
        headers.push_back(*VideoHeader::read(f));
    };
    send.start(0);
    ASSERT_TRUE(camera);
    std::vector<uint8_t> pic(320 * 240 * 3);
    for (uint32_t n = 0; n < 10; ++n) {
        clock.advance(133);
        SyntheticCamera::render(pic.data(), 320, 240, n, n * 133);
        camera->h(pic.data(), 320, 240);
    }
    EXPECT_EQ(previews, 10);
    EXPECT_EQ(send.framesEncoded(), 10u);
    ASSERT_FALSE(headers.empty());
    EXPECT_TRUE(headers.front().key());
    EXPECT_EQ(headers.back().frameNo, 9);
    for (size_t i = 1; i < headers.size(); ++i) EXPECT_GT(int32_t(headers[i].tick - headers[i - 1].tick), 0);
    send.stop();
    EXPECT_FALSE(send.active());
}

} // namespace
} // namespace vel
