#pragma once
// Camera to video fragments: capture thinned to the capture rate, H.264 encoding paced to
// the compress rate, fragments of at most 1000 bytes stamped with a strictly increasing tick.
//
//   camera thread: VideoCamera -> TVideoCapture (thinning, raw header)
//                  -> TvelVideoSend: onRawFrame (local preview), TVideoCompress,
//                     TVideoSplitPackage -> onFragment (stream kind 1)
//
// No allocation per frame: the capture, encoder and splitter each reuse one buffer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/clock.h"
#include "media/audio_io.h"
#include "media/video_codec.h"
#include "media/video_format.h"
#include "media/video_port.h"
#include "core/thread_safety.h"

namespace vel {

// A picture source. start() delivers bottom-up RGB pictures on the camera's own thread;
// after stop() returns no further call reaches the consumer. A camera may deliver another
// size than asked (the header then carries what it delivers).
class VideoCamera {
public:
    using FrameHandler = std::function<void(const uint8_t* rgbBottomUp, int width, int height)>;
    virtual ~VideoCamera() = default;
    virtual std::string name() const = 0;
    // False when the device refuses the size (nothing is then captured).
    virtual bool start(int width, int height, FrameHandler onFrame) = 0;
    virtual void stop() = 0;
};

// The cameras of this machine by index (VideoDrvIndex); null for an index out of range.
using VideoCameraProvider = std::function<std::unique_ptr<VideoCamera>(int deviceIndex)>;

// The capture side: thinning to the capture rate and the raw frame's header.
class TVideoCapture {
public:
    // The raw frame: header + pixels; valid only during the call.
    using CaptureHandler = std::function<void(std::span<const uint8_t> frame)>;

    explicit TVideoCapture(const Clock& clock) : clock_(clock) {}
    ~TVideoCapture() { stop(); }
    // Starts the camera at the mode's size; false (not capturing) when there is no camera or
    // it refuses the size.
    bool start(VideoCamera* camera, int mode, int frameRate, CaptureHandler onCapture);
    void stop();
    bool capturing() const { return capturing_; }
    // Camera thread (public for tests): one picture from the camera.
    void deliver(const uint8_t* rgb, int width, int height);

private:
    const Clock& clock_;
    VideoCamera* camera_ = nullptr;
    std::atomic<bool> capturing_{false};
    uint32_t intervalMs_ = 100;
    uint32_t lastTick_ = 0;
    std::vector<uint8_t> buffer_; // header + one 640 x 480 frame
    CaptureHandler onCapture_;
};

// Raw frames to encoded frames (header + H.264), paced to the compress rate.
class TVideoCompress {
public:
    TVideoCompress(const Clock& clock, VideoEncoderFactory factory);
    // Creates the encoder for the mode's size; the frame counter starts at 0.
    void start(int mode, int fps);
    void stop();
    bool running() const { return encoder_ != nullptr; }
    // The encoded frame, or an empty span: skipped by the pacing, a raw frame that is not
    // well formed, no encoder, or the encoder failing (the next frame is tried again). A raw
    // frame of another table size restarts the encoder at that size.
    std::span<const uint8_t> compress(std::span<const uint8_t> raw);

    int frameCounter() const { return counter_; }
    int restarts() const { return restarts_; }
    VideoSize size() const { return size_; }

private:
    void restart();

    const Clock& clock_;
    VideoEncoderFactory factory_;
    std::unique_ptr<VideoEncoder> encoder_;
    int mode_ = vm176;
    VideoSize size_{176, 144};
    int fps_ = 10;
    int counter_ = 0;
    int restarts_ = 0;
    bool encodedOnce_ = false;
    uint32_t lastEncoded_ = 0;
    std::vector<uint8_t> out_;
};

// Encoded frame to fragments: fragment k carries data bytes k*1000 .. min(n, (k+1)*1000)-1.
class TVideoSplitPackage {
public:
    TVideoSplitPackage() : buffer_(kVideoHeaderSize + kVideoFragmentMax) {}
    // Fragment k of the frame with its Tick, or empty when k cannot be formed.
    std::span<const uint8_t> fragment(std::span<const uint8_t> encoded, int k, uint32_t tick);
    // Every fragment of the frame in order: after each full fragment the next one follows as
    // long as it can be formed, so a frame of an exact multiple of 1000 bytes ends with one
    // of length 0. Returns the number sent.
    int split(std::span<const uint8_t> encoded, MediaTickSource& ticks,
              const std::function<void(std::span<const uint8_t>)>& send);

private:
    std::vector<uint8_t> buffer_;
};

// The member's camera stream. Settings take effect at the next start().
class TvelVideoSend final : public VideoSendPort {
public:
    TvelVideoSend(const Clock& clock, VideoCameraProvider cameras, VideoEncoderFactory encoders = createH264Encoder);
    ~TvelVideoSend() override { stop(); }
    TvelVideoSend(const TvelVideoSend&) = delete;
    TvelVideoSend& operator=(const TvelVideoSend&) = delete;

    void start(int deviceIndex) override;
    void stop() override;
    int videoMode() const override { return mode_; }
    void setVideoMode(int mode) override {
        if (videoModeSize(mode)) mode_ = mode;
    }
    void setCaptureFrameRate(int fps) {
        if (fps > 0 && fps <= 1000) captureRate_ = fps;
    }
    void setCompressFrameRate(int fps) {
        if (fps > 0 && fps <= 1000) compressRate_ = fps;
    }
    int captureFrameRate() const { return captureRate_; }
    int compressFrameRate() const { return compressRate_; }
    bool active() const { return active_; }
    bool capturing() const { return capture_ && capture_->capturing(); }

    // Counters for reports (any thread).
    uint64_t framesEncoded() const { return encoded_; }
    uint64_t keyFrames() const { return keys_; }
    uint64_t fragmentsSent() const { return fragments_; }

    // Camera thread (public for tests): one raw frame from the capture.
    void onCapture(std::span<const uint8_t> raw);

private:
    const Clock& clock_;
    VideoCameraProvider cameras_;
    VideoEncoderFactory encoders_;
    int mode_ = vm176;
    int captureRate_ = 10;
    int compressRate_ = 10;
    std::atomic<bool> active_{false};

    vel::Mutex lock_; // the chain below, between the camera thread and start/stop
    // Set under the lock, but read only by start/stop on the owner's thread.
    std::unique_ptr<VideoCamera> camera_;
    std::unique_ptr<TVideoCapture> capture_;
    std::unique_ptr<TVideoCompress> compress_ VEL_GUARDED_BY(lock_);
    std::unique_ptr<TVideoSplitPackage> split_ VEL_GUARDED_BY(lock_);
    std::unique_ptr<MediaTickSource> tick_ VEL_GUARDED_BY(lock_);
    std::atomic<uint64_t> encoded_{0}, keys_{0}, fragments_{0};
};

} // namespace vel
