/*
 * Carries pictures between bottom-up 24-bit RGB and H.264, encoding with x264 and decoding with
 * libavcodec. The two factories check the limits, build the codec object and open it, and hand out
 * only objects whose open() succeeded. Each codec owns a PixelConverter for its fixed picture
 * size: the encoder converts to planar YUV before x264, the decoder converts back after
 * libavcodec. In both calls outBytes holds the capacity of the output buffer on entry and the
 * bytes written on return.
 */
#include "media/video_codec.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
#include <x264.h>
}

#include "media/video_format.h"

namespace vel {

// ---- PixelConverter ----

PixelConverter::PixelConverter(Direction dir, int width, int height) : width_(width), height_(height) {
    // A size outside the limits returns before any context is created; both open() methods ask
    // conv_.ok() before the converter is used.
    if (width <= 0 || height <= 0 || width > 4096 || height > 4096) return;
    const AVPixelFormat rgb = AV_PIX_FMT_RGB24, yuv = AV_PIX_FMT_YUV420P;
    const bool toYuv = dir == Direction::RgbToI420;
    // Source and destination have the same size, so what changes is the pixel format and, with it,
    // the resolution of the chroma planes.
    ctx_ = sws_getContext(width, height, toYuv ? rgb : yuv, width, height, toYuv ? yuv : rgb,
                          SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
}

PixelConverter::~PixelConverter() { sws_freeContext(ctx_); }

void PixelConverter::rgbToI420(const uint8_t* rgb, uint8_t* const planes[3], const int strides[3]) {
    // Bottom-up: start at the last row in memory (the top of the picture), step backwards.
    const int stride = width_ * 3;
    // For a 4 x 3 picture the stride is 12, so reading starts at byte 24 and goes on to 12 and 0.
    // Rows are packed at width * 3 bytes with no padding.
    const uint8_t* src[1] = {rgb + size_t(height_ - 1) * stride};
    const int srcStride[1] = {-stride};
    sws_scale(ctx_, src, srcStride, 0, height_, planes, strides);
}

void PixelConverter::i420ToRgb(const uint8_t* const planes[3], const int strides[3], uint8_t* rgb) {
    const int stride = width_ * 3;
    // The mirror of rgbToI420(): the top row of the picture lands in the last row of memory.
    uint8_t* dst[1] = {rgb + size_t(height_ - 1) * stride};
    const int dstStride[1] = {-stride};
    sws_scale(ctx_, planes, strides, 0, height_, dst, dstStride);
}

// ---- encoder ----

namespace {

// Holds one x264 encoder and one input picture whose planes are refilled for every frame. Frames
// depend on earlier ones, so one object serves one stream.
class X264Encoder final : public VideoEncoder {
public:
    X264Encoder(int width, int height) : conv_(PixelConverter::Direction::RgbToI420, width, height), w_(width), h_(height) {}
    ~X264Encoder() override {
        if (enc_) x264_encoder_close(enc_);
        // open() can fail after the encoder exists but before the picture is allocated, so the two
        // are released independently.
        if (picAlloc_) x264_picture_clean(&pic_);
    }

    bool open(int fps) {
        if (!conv_.ok()) return false;
        x264_param_t p;
        // The preset fills the whole parameter struct, so it has to come before the individual
        // settings; the profile is applied last, to the finished set.
        if (x264_param_default_preset(&p, H264Settings::kPreset, H264Settings::kTune) < 0) return false;
        p.i_width = w_;
        p.i_height = h_;
        p.i_csp = X264_CSP_I420;
        p.i_fps_num = uint32_t(fps);
        p.i_fps_den = 1;
        // One tick of the timebase is one frame, which lets encode() use a plain counter as the
        // timestamp: at 10 fps, pts 25 means 2.5 seconds.
        p.i_timebase_num = 1;
        p.i_timebase_den = uint32_t(fps);
        p.i_threads = 1;
        p.b_sliced_threads = 0;
        p.i_slice_count = 1;
        // encode() treats a call that returns no data as a failure, so settings that make x264
        // hold pictures back, such as B-frames, would break it.
        p.i_bframe = 0;
        p.i_keyint_max = H264Settings::keyIntervalFrames(fps);
        p.i_keyint_min = 1;
        p.i_scenecut_threshold = 0; // key frames only on the schedule
        p.b_repeat_headers = 1;     // SPS/PPS before every IDR: a viewer may start at any key frame
        p.b_annexb = 1;
        p.rc.i_rc_method = X264_RC_ABR;
        p.rc.i_bitrate = H264Settings::bitrateKbps(w_, h_);
        p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
        // The rate is in kbit/s and the buffer in kbit, so equal numbers give a buffer of one
        // second at the peak rate.
        p.rc.i_vbv_buffer_size = p.rc.i_bitrate;
        p.i_log_level = X264_LOG_NONE;
        if (x264_param_apply_profile(&p, H264Settings::kProfile) < 0) return false;
        enc_ = x264_encoder_open(&p);
        if (!enc_) return false;
        if (x264_picture_alloc(&pic_, X264_CSP_I420, w_, h_) < 0) return false;
        picAlloc_ = true;
        return true;
    }

    // Returns 0 with one coded frame in out, -1 for bad input or when x264 yields nothing, and -2
    // when the frame exceeds the capacity. outBytes stays 0 on both failures.
    int encode(const uint8_t* in, size_t inBytes, uint8_t* out, int& outBytes, bool& keyFrame) override {
        const int capacity = outBytes;
        outBytes = 0;
        keyFrame = false;
        // The input must be exactly one picture, for example 230400 bytes at 320 x 240.
        if (!enc_ || !in || inBytes != size_t(w_) * h_ * 3) return -1;
        uint8_t* planes[3] = {pic_.img.plane[0], pic_.img.plane[1], pic_.img.plane[2]};
        const int strides[3] = {pic_.img.i_stride[0], pic_.img.i_stride[1], pic_.img.i_stride[2]};
        conv_.rgbToI420(in, planes, strides);
        pic_.i_pts = pts_++;
        pic_.i_type = X264_TYPE_AUTO;
        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t picOut;
        const int size = x264_encoder_encode(enc_, &nals, &count, &pic_, &picOut);
        if (size <= 0 || count <= 0) return -1;
        // size covers all NAL units of the frame together, so this one check guards the whole
        // copy. The payload memory belongs to x264, hence the copy.
        if (size > capacity) return -2;
        // With annexb the NAL payloads lie back to back in one buffer.
        std::memcpy(out, nals[0].p_payload, size_t(size));
        outBytes = size;
        keyFrame = picOut.b_keyframe != 0;
        return 0;
    }

private:
    PixelConverter conv_;
    int w_, h_;
    x264_t* enc_ = nullptr;
    x264_picture_t pic_{};
    bool picAlloc_ = false;
    int64_t pts_ = 0;
};

class AvH264Decoder final : public VideoDecoder {
public:
    AvH264Decoder(int width, int height) : conv_(PixelConverter::Direction::I420ToRgb, width, height), w_(width), h_(height) {}
    // These free functions accept null pointers, so an object whose open() stopped halfway is
    // released the same way.
    ~AvH264Decoder() override {
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
        avcodec_free_context(&ctx_);
    }

    bool open() {
        if (!conv_.ok()) return false;
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (!codec) return false;
        ctx_ = avcodec_alloc_context3(codec);
        frame_ = av_frame_alloc();
        pkt_ = av_packet_alloc();
        if (!ctx_ || !frame_ || !pkt_) return false;
        // Frame threading would delay the output by some pictures, while decode() looks for a
        // picture right after each packet.
        ctx_->thread_count = 1;
        ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        ctx_->flags2 |= AV_CODEC_FLAG2_CHUNKS;
        // A hostile stream cannot make the decoder allocate for huge pictures.
        ctx_->max_pixels = int64_t(kVideoMaxWidth) * kVideoMaxHeight;
        return avcodec_open2(ctx_, codec, nullptr) == 0;
    }

    int decode(const uint8_t* data, size_t bytes, uint8_t* out, int& outBytes) override {
        const int capacity = outBytes;
        outBytes = 0;
        // The 16 MiB limit also keeps the later conversion of bytes to int in range.
        if (!ctx_ || !data || bytes == 0 || bytes > (1u << 24)) return -1;
        // The parser-free decoder wants padding behind the data.
        if (padded_.size() < bytes + AV_INPUT_BUFFER_PADDING_SIZE) padded_.resize(bytes + AV_INPUT_BUFFER_PADDING_SIZE);
        std::memcpy(padded_.data(), data, bytes);
        // padded_ only grows and is reused, so the bytes behind a short packet may be left over
        // from a longer one and are zeroed each time.
        std::memset(padded_.data() + bytes, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        // The packet only borrows padded_ and carries no reference-counted buffer, so libavcodec
        // copies what it needs to keep and the vector can be reused on the next call.
        pkt_->data = padded_.data();
        pkt_->size = int(bytes);
        if (avcodec_send_packet(ctx_, pkt_) < 0) return -1;
        // Stays -1 if the packet is accepted but no picture comes out.
        int result = -1;
        // Low delay: at most one picture per frame; take whatever is there.
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            // The converter was built for exactly w_ x h_, so a picture of another size cannot go
            // through it. YUVJ420P has the same plane layout as YUV420P and differs in its value
            // range.
            const bool usable = frame_->width == w_ && frame_->height == h_ &&
                                (frame_->format == AV_PIX_FMT_YUV420P || frame_->format == AV_PIX_FMT_YUVJ420P);
            const int need = w_ * h_ * 3;
            if (usable && need <= capacity) {
                conv_.i420ToRgb(frame_->data, frame_->linesize, out);
                outBytes = need;
                result = 0;
            } else {
                result = -2;
            }
            av_frame_unref(frame_);
        }
        return result;
    }

private:
    PixelConverter conv_;
    int w_, h_;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* pkt_ = nullptr;
    std::vector<uint8_t> padded_;
};

} // namespace

// Returns null for values out of range or when opening fails; in the latter case the unique_ptr
// destroys the half-opened object and its destructor releases what was acquired.
std::unique_ptr<VideoEncoder> createH264Encoder(int fps, int width, int height) {
    if (fps <= 0 || fps > 1000 || width <= 0 || height <= 0 || width > kVideoMaxWidth || height > kVideoMaxHeight)
        return nullptr;
    auto e = std::make_unique<X264Encoder>(width, height);
    if (!e->open(fps)) return nullptr;
    return e;
}

// The size given here is binding: decode() answers -2 for pictures of any other size.
std::unique_ptr<VideoDecoder> createH264Decoder(int width, int height) {
    if (width <= 0 || height <= 0 || width > kVideoMaxWidth || height > kVideoMaxHeight) return nullptr;
    auto d = std::make_unique<AvH264Decoder>(width, height);
    if (!d->open()) return nullptr;
    return d;
}

} // namespace vel
