#include "media/imc_decoder.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "core/log.h"

namespace vel {

struct ImcDecoder::Impl {
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    bool used = false;  // a block went into this context
    // One block plus the zero padding libavcodec's bit reader may touch.
    uint8_t buf[imc::kBlockBytes + AV_INPUT_BUFFER_PADDING_SIZE] = {};

    Impl() {
        pkt = av_packet_alloc();
        frame = av_frame_alloc();
        if (!pkt || !frame || !openContext()) close();
    }
    // A fresh decoder context. avcodec_flush_buffers() resets the band levels but keeps the
    // transform overlap of the last block; a new context has neither.
    bool openContext() {
        if (ctx) avcodec_free_context(&ctx);
        used = false;
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_IMC);
        if (!codec) return false;
        ctx = avcodec_alloc_context3(codec);
        if (!ctx) return false;
        ctx->sample_rate = 16000;
        av_channel_layout_default(&ctx->ch_layout, 1);
        ctx->block_align = imc::kBlockBytes;
        if (avcodec_open2(ctx, codec, nullptr) < 0) {
            avcodec_free_context(&ctx);
            return false;
        }
        return true;
    }
    ~Impl() { close(); }
    void close() {
        if (ctx) avcodec_free_context(&ctx);
        if (pkt) av_packet_free(&pkt);
        if (frame) av_frame_free(&frame);
    }
    bool ready() const { return ctx && pkt && frame; }

    // Returns true and fills `out` with exactly one block of float samples on success.
    bool run(const uint8_t* block, float* out) {
        std::memcpy(buf, block, imc::kBlockBytes);
        std::memset(buf + imc::kBlockBytes, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        av_packet_unref(pkt);
        pkt->data = buf;
        pkt->size = imc::kBlockBytes;
        int ret = avcodec_send_packet(ctx, pkt);
        pkt->data = nullptr;
        pkt->size = 0;
        if (ret < 0) return false;
        ret = avcodec_receive_frame(ctx, frame);
        if (ret < 0) return false;
        bool good = frame->nb_samples == imc::kCoeffs && frame->format == AV_SAMPLE_FMT_FLTP &&
                    frame->data[0] != nullptr;
        if (good) {
            const float* src = reinterpret_cast<const float*>(frame->data[0]);
            for (int i = 0; i < imc::kCoeffs; i++) out[i] = src[i] * 32768.0f;
        }
        av_frame_unref(frame);
        // Anything else the decoder still holds would belong to no block: drop it.
        while (avcodec_receive_frame(ctx, frame) >= 0) {
            av_frame_unref(frame);
            good = false;
        }
        return good;
    }
};

ImcDecoder::ImcDecoder() : impl_(std::make_unique<Impl>()) {
    if (!impl_->ready()) debugMessage("IMC decoder: libavcodec has no usable imc decoder");
}

ImcDecoder::~ImcDecoder() = default;

bool ImcDecoder::ok() const { return impl_->ready(); }

void ImcDecoder::reset() {
    if (impl_->ready()) avcodec_flush_buffers(impl_->ctx);
    awaitIntra_ = true;
}

namespace {
// The first 16-bit word holds the 9-bit header and the 3-bit format code.
int firstWord(const uint8_t* block) { return block[0] | (block[1] << 8); }
bool intraBlock(const uint8_t* block) { return (firstWord(block) >> 4) & 4; }
// libavcodec refuses a header with bits 0x18 set.
bool headerRefused(const uint8_t* block) { return (firstWord(block) >> 7) & 0x18; }
}  // namespace

bool ImcDecoder::decode(const uint8_t* block, size_t size, int16_t* out) {
    float_.fill(0.0f);
    bool good = false;
    bool fadeIn = false;
    if (block && size >= static_cast<size_t>(imc::kBlockBytes) && impl_->ready()) {
        if (awaitIntra_ && !intraBlock(block)) {
            good = !headerRefused(block);
            concealed_ += good;
        } else {
            // A fresh context (the stream's start) has the history the encoder assumed;
            // after a gap the block before this one is missing: new context, fade in.
            const bool afterGap = awaitIntra_ && impl_->used;
            if (!afterGap || impl_->openContext()) {
                impl_->used = true;
                good = impl_->run(block, float_.data());
            }
            awaitIntra_ = !good;
            fadeIn = good && afterGap;
        }
        if (!good) {
            float_.fill(0.0f);
            // Start clean: libavcodec resets its levels after most errors anyway, and a
            // flush guarantees that no half-consumed packet is left behind.
            if (impl_->ready()) avcodec_flush_buffers(impl_->ctx);
        } else if (fadeIn) {
            // Without the block before it, the output is only the first half of this
            // block's window, with the time-domain alias that block would have cancelled:
            // raise it from silence with the window's own sin^2 shape.
            for (int n = 0; n < kSamplesPerBlock; n++) {
                const float s = std::sin(static_cast<float>(M_PI) * (n + 0.5f) / (2 * kSamplesPerBlock));
                float_[n] *= s * s;
            }
        }
    }
    if (!good) errors_++;
    for (int i = 0; i < kSamplesPerBlock; i++) {
        float v = std::nearbyint(float_[i]);
        if (std::isnan(v)) v = 0.0f;
        out[i] = static_cast<int16_t>(v > 32767.0f ? 32767.0f : (v < -32768.0f ? -32768.0f : v));
    }
    return good;
}

}  // namespace vel
