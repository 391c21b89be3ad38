#pragma once
// H.264 behind three calls each: create (a factory; null = no encoder), encode/decode one
// frame, delete (the object's destructor). Pictures at these interfaces are bottom-up
// 24-bit (R, G, B) of the codec's size.
//
// The encoder is libx264: baseline profile, zero-latency tuning (no look-ahead, no
// B-frames, one frame in gives one frame out), one slice, an IDR frame every
// keyIntervalFrames(fps) frames with the parameter sets repeated in front of it, average bit
// rate scaled from 256 kbit/s at 320 x 240. The decoder is libavcodec's H.264 decoder with
// low delay and one thread, refusing pictures larger than 640 x 480. libswscale converts.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

struct SwsContext;

namespace vel {

class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;
    // One bottom-up RGB frame of the encoder's size (inBytes must equal w * h * 3). On entry
    // outBytes is the capacity of `out`; on return the number of H.264 bytes written. 0 on
    // success; any other value (nothing usable written) otherwise.
    virtual int encode(const uint8_t* in, size_t inBytes, uint8_t* out, int& outBytes, bool& keyFrame) = 0;
};

class VideoDecoder {
public:
    virtual ~VideoDecoder() = default;
    // One encoded frame in; on success (0) `out` holds one bottom-up RGB picture of the
    // stream's size and outBytes its byte count (capacity on entry). The picture's size must
    // be the decoder's: a stream of another size fails.
    virtual int decode(const uint8_t* data, size_t bytes, uint8_t* out, int& outBytes) = 0;
};

using VideoEncoderFactory = std::function<std::unique_ptr<VideoEncoder>(int fps, int width, int height)>;
using VideoDecoderFactory = std::function<std::unique_ptr<VideoDecoder>(int width, int height)>;

// The encoder's settings, shared with the benchmark that runs the ffmpeg command line on them.
struct H264Settings {
    static constexpr const char* kPreset = "veryfast";
    static constexpr const char* kTune = "zerolatency";
    static constexpr const char* kProfile = "baseline";
    // 1.5 s at 10 frames per second; 2 s at the 7.5 per second that a 30 frames per second
    // camera thinned to 10 delivers.
    static int keyIntervalFrames(int fps) { return fps >= 2 ? fps * 3 / 2 : 1; }
    static int bitrateKbps(int width, int height) {
        const long k = 256L * width * height / (320 * 240);
        return k < 48 ? 48 : int(k);
    }
};

std::unique_ptr<VideoEncoder> createH264Encoder(int fps, int width, int height);
std::unique_ptr<VideoDecoder> createH264Decoder(int width, int height);

// Bottom-up RGB <-> planar YUV 4:2:0 (I420, planes back to back) of one fixed size.
class PixelConverter {
public:
    enum class Direction { RgbToI420, I420ToRgb };
    PixelConverter(Direction dir, int width, int height);
    ~PixelConverter();
    PixelConverter(const PixelConverter&) = delete;
    PixelConverter& operator=(const PixelConverter&) = delete;
    bool ok() const { return ctx_ != nullptr; }
    static size_t i420Bytes(int width, int height) {
        return size_t(width) * height + 2 * (size_t((width + 1) / 2) * ((height + 1) / 2));
    }
    // RgbToI420: in = bottom-up RGB, out = I420. I420ToRgb: planes given separately.
    void rgbToI420(const uint8_t* rgb, uint8_t* const planes[3], const int strides[3]);
    void i420ToRgb(const uint8_t* const planes[3], const int strides[3], uint8_t* rgb);

private:
    SwsContext* ctx_ = nullptr;
    int width_, height_;
};

} // namespace vel
