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
    // One block plus the zero padding libavcodec's bit reader may touch.
    uint8_t buf[imc::kBlockBytes + AV_INPUT_BUFFER_PADDING_SIZE] = {};

    Impl() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_IMC);
        if (!codec) return;
        ctx = avcodec_alloc_context3(codec);
        pkt = av_packet_alloc();
        frame = av_frame_alloc();
        if (!ctx || !pkt || !frame) {
            close();
            return;
        }
        ctx->sample_rate = 16000;
        av_channel_layout_default(&ctx->ch_layout, 1);
        ctx->block_align = imc::kBlockBytes;
        if (avcodec_open2(ctx, codec, nullptr) < 0) close();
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
}

bool ImcDecoder::decode(const uint8_t* block, size_t size, int16_t* out) {
    float_.fill(0.0f);
    bool good = false;
    if (block && size >= static_cast<size_t>(imc::kBlockBytes) && impl_->ready()) {
        good = impl_->run(block, float_.data());
        if (!good) {
            float_.fill(0.0f);
            // Start clean: libavcodec resets its levels after most errors anyway, and a
            // flush guarantees that no half-consumed packet is left behind.
            avcodec_flush_buffers(impl_->ctx);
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
