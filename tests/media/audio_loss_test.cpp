// Lost audio frames on the receive path: the real codec behind TAudioReceive, a seeded share
// of 100 ms frames never arriving (their place filled with silence, as the playout does),
// measured against the loss-free decode of the same frames over the whole file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

extern "C" {
#include <libavutil/log.h>
}

#include "media/audio_frame.h"
#include "media/audio_recv.h"
#include "media/audio_stream.h"
#include "media/imc_stream.h"
#include "test_signals.h"

namespace vel {
namespace {

struct Recorder : AudioPlaybackDevice {
    std::vector<int16_t> pcm;
    bool open(const WAVEFORMATEX&) override { return true; }
    void close() override {}
    void writePcm(std::span<const int16_t> s) override { pcm.insert(pcm.end(), s.begin(), s.end()); }
};

// The encoder without the intra block at each frame's start, as a sender that does not
// know about frames would send.
struct FrameBlindEncoder final : VoiceBlockEncoder {
    ImcVoiceBlockEncoder codec;
    void encodeBlock(std::span<const int16_t, kVoiceBlockSamples> pcm, std::span<uint8_t, kVoiceBlockBytes> block) override {
        codec.encodeBlock(pcm, block);
    }
    void reset() override { codec.reset(); }
};

// 100 ms frames as the sender builds them (six or seven blocks each).
std::vector<std::vector<uint8_t>> encodeFrames(const std::vector<int16_t>& pcm, bool intraPerFrame) {
    ImcVoiceBlockEncoder framed;
    FrameBlindEncoder blind;
    AudioEncodeStream enc(intraPerFrame ? static_cast<VoiceBlockEncoder&>(framed) : blind);
    EXPECT_TRUE(enc.setCodecFormat(*formatFromText(kLiveCodecFormatText)));
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 0; at + 1600 <= pcm.size(); at += 1600) {
        std::vector<uint8_t> payload;
        enc.convert(std::span<const int16_t>(&pcm[at], 1600), payload);
        frames.push_back(buildAudioFrame(static_cast<int32_t>(frames.size()), static_cast<uint32_t>(100 * frames.size()),
                                         payload));
    }
    return frames;
}

// Plays the frames that `keep` lets through; a missing frame becomes silence of its length.
std::vector<int16_t> playWithLoss(const std::vector<std::vector<uint8_t>>& frames, const std::vector<bool>& keep) {
    ImcVoiceBlockDecoder codec;
    Recorder out;
    TAudioReceive receive(codec, &out, nullptr);
    EXPECT_EQ(receive.setFormat(kLiveCodecFormatText), 0);
    EXPECT_EQ(receive.open(), 0);
    receive.setPlayEnabled(true);
    uint64_t lost = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        if (keep[i]) {
            receive.play(frames[i]);
        } else {
            const size_t blocks = (frames[i].size() - kAudioFrameHeaderSize) / kVoiceBlockBytes;
            out.pcm.insert(out.pcm.end(), blocks * kVoiceBlockSamples, 0);
            // Only a gap followed by a played frame is seen by the receiver.
            if (std::find(keep.begin() + static_cast<ptrdiff_t>(i), keep.end(), true) != keep.end()) ++lost;
        }
    }
    EXPECT_EQ(receive.framesLost(), lost);
    return out.pcm;
}

struct LossCase {
    const char* name;
    std::vector<int16_t> (*make)();
    bool intraPerFrame;
    double minArrivedSnr;  // over the frames that arrived, dB
};

class AudioLossTest : public ::testing::TestWithParam<LossCase> {};

TEST_P(AudioLossTest, ThirtyPercentLossStaysWithinTheSourcePeakAndKeepsTheRest) {
    av_log_set_level(AV_LOG_QUIET);
    const std::vector<int16_t> src = GetParam().make();
    if (src.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed: no speech clip";
    int peak = 0;
    for (int16_t v : src) peak = std::max(peak, std::abs(int(v)));
    const double limit = peak * std::pow(10.0, 1.0 / 20);  // 1 dB over the source's peak

    const auto frames = encodeFrames(src, GetParam().intraPerFrame);
    const std::vector<int16_t> ref = playWithLoss(frames, std::vector<bool>(frames.size(), true));
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 rng(seed);
        std::vector<bool> keep(frames.size());
        for (size_t i = 0; i < keep.size(); i++) keep[i] = rng() % 100 >= 30;
        const std::vector<int16_t> got = playWithLoss(frames, keep);
        ASSERT_EQ(got.size(), ref.size());
        int over = 0, clipped = 0, top = 0;
        double sig = 0, err = 0, sigKept = 0, errKept = 0;
        size_t at = 0;
        for (size_t f = 0; f < frames.size(); f++) {
            const size_t n = (frames[f].size() - kAudioFrameHeaderSize) / kVoiceBlockBytes * kVoiceBlockSamples;
            for (size_t i = at; i < at + n; i++) {
                const double d = double(ref[i]) - got[i];
                sig += double(ref[i]) * ref[i];
                err += d * d;
                if (keep[f]) {
                    sigKept += double(ref[i]) * ref[i];
                    errKept += d * d;
                }
                over += std::abs(int(got[i])) > limit;
                clipped += got[i] == 32767 || got[i] == -32768;
                top = std::max(top, std::abs(int(got[i])));
            }
            at += n;
        }
        const double snr = 10 * std::log10(sig / std::max(err, 1.0));
        const double snrKept = 10 * std::log10(sigKept / std::max(errKept, 1.0));
        std::printf("[ %-6s ] seed %u: source peak %d, output peak %d, %d samples over +1 dB, %d clipped; "
                    "whole-file SNR %.2f dB (frames that arrived: %.2f dB)\n",
                    GetParam().name, seed, peak, top, over, clipped, snr, snrKept);
        EXPECT_EQ(over, 0) << "seed " << seed;
        EXPECT_EQ(clipped, 0) << "seed " << seed;
        // Silence in 30% of the frames caps the whole file near 5 dB; the frames that did
        // arrive lose only the blocks up to their first intra block.
        EXPECT_GT(snr, 2.0) << "seed " << seed;
        EXPECT_GT(snrKept, GetParam().minArrivedSnr) << "seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clips, AudioLossTest,
    ::testing::Values(LossCase{"speech", [] { return testclips::scaledTo(testclips::espeakSpeech(), 23000); }, true, 11.0},
                      LossCase{"music", [] { return testclips::music(10.0, 23000); }, true, 11.0},
                      // Frames that open with inter blocks: those blocks are concealed.
                      LossCase{"blind", [] { return testclips::scaledTo(testclips::espeakSpeech(), 23000); }, false, 4.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vel
