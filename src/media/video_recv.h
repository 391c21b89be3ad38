#pragma once
// Video fragments to pictures: a jitter buffer ordered by Tick with a fixed playout delay,
// reassembly of encoded frames, H.264 decoding, and the bilinear scaling to a view.
//
//   receive thread: TVideoCache::add (checks, copy, ordered insert)
//   owner's thread, every 3 ms: TVideoCache::onTick -> one fragment -> TVideoCombinPackage
//       -> sequence check / key-frame wait -> TVideoDecompress -> OnFrame
//
// Nothing a header says decides an allocation: fragments are at most 1037 bytes, the queue
// has a fixed bound, the reassembly and decode buffers are fixed.
#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/clock.h"
#include "media/video_codec.h"
#include "media/video_format.h"
#include "media/video_port.h"
#include "core/thread_safety.h"

namespace vel {

// Joins fragments into encoded frames (header of the first fragment + data).
class TVideoCombinPackage {
public:
    static constexpr size_t kBufferBytes = 100000; // header plus data

    TVideoCombinPackage() : buffer_(kBufferBytes) {}
    // The complete frame, or empty. Each FrameNo completes at most once: fragments of a frame
    // that has completed (the zero-length tail behind a frame of an exact multiple of 1000
    // bytes, a repeat) are discarded. A frame that would not fit, or whose fragments
    // disagree about its length, is dropped with the rest of its fragments.
    std::span<const uint8_t> add(std::span<const uint8_t> fragment);
    void reset();
    int32_t collecting() const { return frameNo_; }

private:
    std::vector<uint8_t> buffer_;
    int32_t frameNo_ = -1;
    bool have_ = false;       // frameNo_ is meaningful
    bool discard_ = false;    // this FrameNo has completed or was dropped
    int32_t dataLength_ = 0;
    size_t collected_ = 0;
};

// Encoded frames to bottom-up RGB pictures (header + pixels, DataLength = pixel bytes).
class TVideoDecompress {
public:
    explicit TVideoDecompress(VideoDecoderFactory factory = createH264Decoder);
    // Creates the decoder for the current size (initially 160 x 120).
    void start();
    void stop();
    bool running() const { return running_; }
    // The decoded frame, or empty on failure. A frame of another size restarts the decoder.
    std::span<const uint8_t> decompress(std::span<const uint8_t> frame);
    int restarts() const { return restarts_; }

private:
    void restart();

    VideoDecoderFactory factory_;
    std::unique_ptr<VideoDecoder> decoder_;
    bool running_ = false;
    int mode_ = vm160;
    VideoSize size_{160, 120};
    int restarts_ = 0;
    std::vector<uint8_t> out_;
};

// The jitter buffer with the reassembly and the decoder behind it.
class TVideoCache {
public:
    // A decoded frame (header + pixels); valid only during the call.
    using FrameHandler = std::function<void(std::span<const uint8_t> frame)>;

    static constexpr int32_t kDelayMs = 1000;
    static constexpr uint32_t kTimerMs = 3;
    // Queued fragments at most (about 4 MB); a flood cannot grow the queue without end.
    static constexpr size_t kMaxFragments = 4096;
    // A Tick this far from the timeline starts a new one (the sender's clock jumped).
    static constexpr uint32_t kNewTimelineMs = 60000;

    explicit TVideoCache(const Clock& clock, VideoDecoderFactory decoders = createH264Decoder);

    void setOnFrame(FrameHandler h) { onFrame_ = std::move(h); }
    // Restarts the decoder, forgets the timeline and the expected FrameNo, and waits for a
    // key frame.
    void start();
    // Stops releasing and decoding; frees every queued fragment.
    void stop();
    bool started() const { return started_; }

    // Any thread. 0 when queued; -1 when refused: not started, shorter than the header,
    // FragmentLength disagreeing with the size or above 1000, a header that is not a table
    // size with BitCount 24, DataLength outside 1..99,963, a Tick already queued, before the
    // first fragment's or not after the last released one, or the queue full.
    int add(std::span<const uint8_t> fragment);

    // Owner's thread, every 3 ms: releases at most one due fragment. True when one was.
    bool onTick();

    size_t size() const;
    bool waitingForKeyFrame() const { return waitKey_; }
    // Counters for reports.
    uint64_t framesCompleted() const { return completed_; }
    uint64_t framesShown() const { return shown_; }
    uint64_t framesSkipped() const { return skipped_; }
    const TVideoDecompress& decompress() const { return decompress_; }

private:
    struct Entry {
        int32_t offset; // Tick - first remote tick
        uint32_t tick;
        std::vector<uint8_t> data;
    };
    void handleFrame(std::span<const uint8_t> frame);

    const Clock& clock_;
    mutable vel::Mutex lock_;
    std::deque<Entry> queue_ VEL_GUARDED_BY(lock_);
    std::atomic<bool> started_{false};
    bool anchored_ VEL_GUARDED_BY(lock_) = false;
    uint32_t firstRemote_ VEL_GUARDED_BY(lock_) = 0, firstLocal_ = 0;
    bool released_ VEL_GUARDED_BY(lock_) = false;
    uint32_t lastReleased_ VEL_GUARDED_BY(lock_) = 0;
    std::atomic<bool> newTimeline_{false}; // the owner's side starts over too

    // Owner's thread.
    int64_t expected_ = -1;
    bool waitKey_ = true;
    TVideoCombinPackage combine_;
    TVideoDecompress decompress_;
    FrameHandler onFrame_;
    uint64_t completed_ = 0, shown_ = 0, skipped_ = 0;
};

// The receiving side of one panel behind the seam the panel holds.
class TVideoReceivePipe final : public VideoReceivePipe {
public:
    explicit TVideoReceivePipe(const Clock& clock, VideoDecoderFactory decoders = createH264Decoder)
        : cache_(clock, std::move(decoders)) {}
    void start() override { cache_.start(); }
    void stop() override { cache_.stop(); }
    int addFragment(std::span<const uint8_t> fragment) override { return cache_.add(fragment); }
    void onTick(VideoFrameSink& sink) override;
    TVideoCache& cache() { return cache_; }

private:
    TVideoCache cache_;
};

// The room window's receiving pipe for one panel: H.264 through libavcodec, the system clock.
std::unique_ptr<VideoReceivePipe> createVideoReceivePipe(const Clock& clock = SystemClock::instance());

// Bilinear scaling of bottom-up RGB pictures in 15-bit fixed point: x step =
// ((w - 1) * 32768) / W, y step likewise; weights a = gy - gy*fx/32768, b = gy*fx/32768,
// c = fy - fy*fx/32768, d = fy*fx/32768 (gy = 32768 - fy); each channel
// (a*p00 + b*p01 + c*p10 + d*p11) / 32768, truncated. The next row or column of the last
// one is itself.
void scaleBilinear(const uint8_t* src, int w, int h, uint8_t* dst, int W, int H);
// The same with the distance in bytes from one row to the next given for each picture
// (padded rows; negative to walk a top-down image bottom-up from its last row).
void scaleBilinear(const uint8_t* src, int w, int h, ptrdiff_t srcStride, uint8_t* dst, int W, int H,
                   ptrdiff_t dstStride);

// One picture handed from a producer thread to the drawing thread: a newer picture replaces
// one not yet taken, so nothing queues up.
class LatestFrameSlot {
public:
    void put(const uint8_t* rgb, int width, int height);
    // Moves the waiting picture into `out`; false when none is waiting.
    bool take(std::vector<uint8_t>& out, int& width, int& height);
    uint64_t replaced() const { return replaced_; }

private:
    vel::Mutex lock_;
    std::vector<uint8_t> pixels_ VEL_GUARDED_BY(lock_);
    int width_ VEL_GUARDED_BY(lock_) = 0, height_ = 0;
    bool waiting_ VEL_GUARDED_BY(lock_) = false;
    uint64_t replaced_ = 0;
};

} // namespace vel
