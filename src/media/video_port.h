#pragma once
// Seams between the audio-video panel and the video pipeline. The panel and the send
// component hold these interfaces, so either side can be built and tested on its own.
#include <cstdint>
#include <functional>
#include <span>

#include "core/clock.h"

namespace vel {

// Something that draws pictures: 24-bit RGB, rows bottom-up, each row exactly width * 3 bytes.
// Called on the thread named by whoever feeds it; implementations hand over to their own thread.
class VideoFrameSink {
public:
    virtual ~VideoFrameSink() = default;
    virtual void showFrame(const uint8_t* rgb24BottomUp, int width, int height) = 0;
};

// The camera side of the member's own microphone: capture, compress, split into fragments.
// With no camera, start() completes and nothing is produced.
class VideoSendPort {
public:
    virtual ~VideoSendPort() = default;
    virtual void start(int deviceIndex) = 0;
    virtual void stop() = 0;
    virtual int videoMode() const = 0;
    virtual void setVideoMode(int mode) = 0;

    // Set before start(); called on the capture thread.
    std::function<void(std::span<const uint8_t> fragment)> onFragment;
    std::function<void(const uint8_t* rgb24BottomUp, int width, int height)> onRawFrame;
};

// The receiving side of one panel: fragments in (media receive thread), pictures out on the
// owner's thread when its timer calls onTick (every 3 ms).
class VideoReceivePipe {
public:
    virtual ~VideoReceivePipe() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual int addFragment(std::span<const uint8_t> fragment) = 0;
    virtual void onTick(VideoFrameSink& sink) = 0;
};

} // namespace vel
