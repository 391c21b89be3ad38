// IMC voice codec: our encoder against libavcodec's decoder over a table of signals, the
// decoder wrapper on hostile input, and the ACM-like stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "media/imc_decoder.h"
#include "media/imc_encoder.h"
#include "media/imc_mdct.h"
#include "media/imc_pack.h"
#include "media/imc_stream.h"
#include "imc_research_encoder.h"
#include "test_signals.h"

namespace vel {
namespace {

constexpr int kRate = 16000;
constexpr int kBlock = 256;

struct QuietAvLog {
    QuietAvLog() { av_log_set_level(AV_LOG_QUIET); }
} quietAvLog;

// ---- signals --------------------------------------------------------------------------

std::vector<int16_t> silence(int n) { return std::vector<int16_t>(n, 0); }

std::vector<int16_t> sineSweep(int n) {
    std::vector<int16_t> s(n);
    double phase = 0;
    for (int i = 0; i < n; i++) {
        double f = 100.0 * std::pow(7000.0 / 100.0, double(i) / n);  // 100 Hz .. 7 kHz
        phase += 2 * std::numbers::pi * f / kRate;
        s[i] = static_cast<int16_t>(12000 * std::sin(phase));
    }
    return s;
}

std::vector<int16_t> whiteNoise(int n) {
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> d(-8000, 8000);
    std::vector<int16_t> s(n);
    for (auto& v : s) v = static_cast<int16_t>(d(rng));
    return s;
}

std::vector<int16_t> impulses(int n) {
    std::vector<int16_t> s(n, 0);
    for (int i = 100; i < n; i += 1000) s[i] = (i / 1000) % 2 ? 20000 : -20000;
    return s;
}

std::vector<int16_t> fullScaleSquare(int n) {
    std::vector<int16_t> s(n);
    for (int i = 0; i < n; i++) s[i] = (i / 32) % 2 ? 32767 : -32768;  // 250 Hz
    return s;
}

std::vector<int16_t> espeakSpeech() { return testclips::espeakSpeech(); }

// ---- measurement ----------------------------------------------------------------------

struct CodecRun {
    int blocks = 0;
    int decodeErrors = 0;
    int fallbacks = 0;
    double maxReconDiff = 0;  // encoder reconstruction vs libavcodec, in 16-bit steps
    double snr = 0;
    double segSnr = 0;  // mean over 256-sample segments with input RMS >= 10, each in [-10, 35] dB
    std::vector<bool> intra;
    std::vector<int16_t> decoded;
    std::vector<uint8_t> stream;
};

void measure(const std::vector<int16_t>& pcm, CodecRun& r);

using BlockCoder = std::function<void(const int16_t* pcm, uint8_t* block)>;

// Any encoder through libavcodec; SNR figures as above (no reconstruction check).
CodecRun encodeAndDecodeWith(const std::vector<int16_t>& in, const BlockCoder& encode) {
    CodecRun r;
    std::vector<int16_t> pcm = in;
    pcm.resize((pcm.size() / kBlock + 1) * kBlock, 0);
    r.blocks = static_cast<int>(pcm.size() / kBlock);
    ImcDecoder dec;
    r.decoded.resize(pcm.size());
    for (int b = 0; b < r.blocks; b++) {
        uint8_t blk[imc::kBlockBytes];
        encode(&pcm[b * kBlock], blk);
        if (!dec.decode(blk, imc::kBlockBytes, &r.decoded[b * kBlock])) r.decodeErrors++;
    }
    measure(pcm, r);
    return r;
}

CodecRun encodeAndDecode(const std::vector<int16_t>& in, ImcEncoder::Options opt = {}) {
    CodecRun r;
    std::vector<int16_t> pcm = in;
    pcm.resize((pcm.size() / kBlock + 1) * kBlock, 0);  // one extra block flushes the delay
    r.blocks = static_cast<int>(pcm.size() / kBlock);
    ImcEncoder enc(opt);
    ImcDecoder dec;
    EXPECT_TRUE(dec.ok());
    r.decoded.resize(pcm.size());
    r.stream.resize(r.blocks * imc::kBlockBytes);
    for (int b = 0; b < r.blocks; b++) {
        uint8_t* blk = &r.stream[b * imc::kBlockBytes];
        enc.encode(&pcm[b * kBlock], blk);
        r.intra.push_back(enc.lastBlock().intra);
        r.fallbacks += enc.lastBlock().fallback;
        if (!dec.decode(blk, imc::kBlockBytes, &r.decoded[b * kBlock])) r.decodeErrors++;
        for (int n = 0; n < kBlock; n++)
            r.maxReconDiff = std::max(r.maxReconDiff,
                                      double(std::fabs(enc.reconstruction()[n] - dec.lastFloat()[n])));
    }
    measure(pcm, r);
    return r;
}

// SNR and segmental SNR of r.decoded against the (padded) input delayed by one block.
void measure(const std::vector<int16_t>& pcm, CodecRun& r) {
    double sig = 0, noise = 0, seg = 0;
    int segs = 0;
    for (int b = 1; b < r.blocks; b++) {
        double s = 0, e = 0;
        for (int n = 0; n < kBlock; n++) {
            double x = pcm[(b - 1) * kBlock + n];
            double d = x - r.decoded[b * kBlock + n];
            s += x * x;
            e += d * d;
        }
        sig += s;
        noise += e;
        if (s >= kBlock * 100.0) {
            seg += std::clamp(10 * std::log10(s / std::max(e, 1e-9)), -10.0, 35.0);
            segs++;
        }
    }
    r.snr = noise > 0 ? 10 * std::log10(sig / noise) : 99;
    r.segSnr = segs ? seg / segs : 99;
}

int formatCode(const uint8_t* block) { return ((block[0] | (block[1] << 8)) >> 4) & 7; }
int headerCode(const uint8_t* block) { return (block[0] | (block[1] << 8)) >> 7; }

// ---- encoder against libavcodec --------------------------------------------------------

struct SignalCase {
    const char* name;
    std::function<std::vector<int16_t>()> make;
    double minSegSnr;  // NaN: no figure (silence)
};

class ImcSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ImcSignalTest, DecodesEverywhereMatchesReconstructionAndKeepsQuality) {
    const SignalCase& c = GetParam();
    std::vector<int16_t> pcm = c.make();
    if (pcm.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed: no speech signal";
    CodecRun r = encodeAndDecode(pcm);
    std::printf("[ %-8s ] blocks %d  SNR %.2f dB  segmental SNR %.2f dB  max |encoder - libavcodec| %.4f step\n",
                c.name, r.blocks, r.snr, r.segSnr, r.maxReconDiff);
    EXPECT_EQ(r.decodeErrors, 0);
    EXPECT_EQ(r.fallbacks, 0);
    EXPECT_LT(r.maxReconDiff, 0.05);
    if (!std::isnan(c.minSegSnr)) {
        EXPECT_GE(r.segSnr, c.minSegSnr);
    } else {
        EXPECT_TRUE(std::all_of(r.decoded.begin(), r.decoded.end(), [](int16_t v) { return v == 0; }));
    }
    for (int b = 0; b < r.blocks; b++) {
        const uint8_t* blk = &r.stream[b * imc::kBlockBytes];
        ASSERT_EQ(headerCode(blk), 0x21) << "block " << b;
        ASSERT_EQ(formatCode(blk) & 1, 0) << "block " << b;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ImcSignalTest,
    ::testing::Values(SignalCase{"speech", [] { return espeakSpeech(); }, 17.0},
                      SignalCase{"silence", [] { return silence(kRate / 2); }, std::nan("")},
                      SignalCase{"sweep", [] { return sineSweep(kRate); }, 30.0},
                      SignalCase{"noise", [] { return whiteNoise(kRate / 2); }, 6.6},
                      SignalCase{"impulses", [] { return impulses(kRate / 2); }, 8.0},
                      SignalCase{"square", [] { return fullScaleSquare(kRate / 2); }, 18.0}),
    [](const auto& info) { return std::string(info.param.name); });

// The quality margin over the naive research encoder, on speech and music: segmental SNR
// through libavcodec, clip by clip and on average.
TEST(ImcEncoderTest, KeepsItsMarginOverTheResearchEncoder) {
    struct Clip {
        const char* name;
        std::vector<int16_t> pcm;
    };
    std::vector<Clip> clips = {
        {"speech-en", testclips::espeakSpeech()},
        {"speech-de", testclips::espeakSpeech("Im Sprachkanal hört jeder jedes Wort, auch wenn es laut wird.", "de")},
        {"speech-zh", testclips::espeakSpeech("大家好，欢迎来到欢乐大厅，今晚八点有演唱会。", "cmn")},
        {"music", testclips::music(6.0, 20000, 3)},
        {"music-quiet", testclips::music(6.0, 2500, 9)},
    };
    double sum = 0;
    int n = 0;
    for (const Clip& c : clips) {
        if (c.pcm.empty()) continue;
        ImcEncoder ours;
        research::NaiveImcEncoder naive;
        CodecRun a = encodeAndDecodeWith(c.pcm, [&](const int16_t* p, uint8_t* b) { ours.encode(p, b); });
        CodecRun r = encodeAndDecodeWith(c.pcm, [&](const int16_t* p, uint8_t* b) { naive.encode(p, b); });
        std::printf("[ %-11s ] ours: SNR %.2f dB, segmental %.2f dB; research: SNR %.2f dB, segmental %.2f dB; "
                    "margin %+.2f dB\n",
                    c.name, a.snr, a.segSnr, r.snr, r.segSnr, a.segSnr - r.segSnr);
        EXPECT_EQ(a.decodeErrors, 0) << c.name;
        EXPECT_EQ(r.decodeErrors, 0) << c.name;
        EXPECT_GE(a.segSnr - r.segSnr, 2.0) << c.name;
        sum += a.segSnr - r.segSnr;
        n++;
    }
    if (n == 0) GTEST_SKIP() << "no clips";
    std::printf("[ average     ] margin %+.2f dB over %d clips\n", sum / n, n);
    EXPECT_GE(sum / n, 3.0);
}

TEST(ImcEncoderTest, StartsIntraAndRepeatsIntraBlocks) {
    for (int interval : {1, 4, 8}) {
        ImcEncoder::Options opt;
        opt.intraInterval = interval;
        CodecRun r = encodeAndDecode(sineSweep(kRate / 2), opt);
        ASSERT_FALSE(r.intra.empty());
        EXPECT_TRUE(r.intra[0]);
        EXPECT_EQ(formatCode(&r.stream[0]), 4);
        int since = 0;
        for (size_t b = 0; b < r.intra.size(); b++) {
            EXPECT_EQ(r.intra[b], formatCode(&r.stream[b * imc::kBlockBytes]) == 4) << "block " << b;
            since = r.intra[b] ? 0 : since + 1;
            EXPECT_LT(since, interval) << "interval " << interval << " block " << b;
        }
        EXPECT_EQ(r.decodeErrors, 0);
    }
}

// Intra levels are coded as steps from band to band, at most 16 up: a strong band above
// quiet low bands (a loud low tone) must still be coded near its level, in every block.
TEST(ImcEncoderTest, IntraBlocksReachAStrongBandAboveQuietLowBands) {
    ImcEncoder::Options opt;
    opt.intraInterval = 1;
    CodecRun r = encodeAndDecode(fullScaleSquare(kRate / 2), opt);
    EXPECT_EQ(r.decodeErrors, 0);
    EXPECT_GE(r.segSnr, 15.0);
}

// Skip trials take over bands coded as in the block they vary, and give up once they cannot
// win: the stream must be the one that quantising every trial in full gives, to the byte.
TEST(ImcEncoderTest, SkipTrialShortcutsGiveTheFullSearchsBlocks) {
    const struct {
        const char* name;
        std::vector<int16_t> pcm;
        int intraInterval;
    } cases[] = {
        {"music", testclips::music(6.0, 20000, 3), 8},
        {"music loud", testclips::music(6.0, 32000, 3), 8},
        {"music loud 2", testclips::music(6.0, 32000, 21), 8},
        {"music quiet", testclips::music(6.0, 2500, 9), 8},
        {"music intra", testclips::music(6.0, 20000, 11), 1},
        {"sweep", sineSweep(kRate), 8},
        {"noise", whiteNoise(kRate), 8},
        {"square intra", fullScaleSquare(kRate), 1},
    };
    for (const auto& c : cases) {
        ImcEncoder::Options opt;
        opt.intraInterval = c.intraInterval;
        const CodecRun fast = encodeAndDecode(c.pcm, opt);
        opt.reuseBands = false;
        const CodecRun full = encodeAndDecode(c.pcm, opt);
        ASSERT_EQ(fast.stream.size(), full.stream.size()) << c.name;
        size_t differ = 0;
        for (size_t k = 0; k < fast.stream.size(); k += imc::kBlockBytes)
            differ += !std::equal(&fast.stream[k], &fast.stream[k] + imc::kBlockBytes, &full.stream[k]);
        EXPECT_EQ(differ, 0u) << c.name << ": blocks that differ";
    }
}

TEST(ImcEncoderTest, ResetStartsAnIdenticalStream) {
    std::vector<int16_t> pcm = whiteNoise(kBlock * 6);
    ImcEncoder enc;
    std::vector<uint8_t> first(6 * 64), second(6 * 64);
    for (int b = 0; b < 6; b++) enc.encode(&pcm[b * kBlock], &first[b * 64]);
    enc.reset();
    for (int b = 0; b < 6; b++) enc.encode(&pcm[b * kBlock], &second[b * 64]);
    EXPECT_EQ(first, second);
}

TEST(ImcEncoderTest, SafeBlockDecodes) {
    uint8_t block[64];
    ImcEncoder::safeBlock(block);
    ImcDecoder dec;
    int16_t out[kBlock];
    EXPECT_TRUE(dec.decode(block, sizeof block, out));
}

// ---- the transform ------------------------------------------------------------------------

// The fast forward transform against its defining sum, on random frames at several scales.
TEST(ImcTransformTest, ForwardTransformMatchesTheDefiningSum) {
    std::mt19937 rng(11);
    for (double scale : {1.0, 300.0, 32767.0}) {
        std::uniform_real_distribution<double> d(-scale, scale);
        float frame[2 * kBlock];
        for (float& v : frame) v = static_cast<float>(std::round(d(rng)));
        float coeffs[kBlock];
        imc::mdctForward(frame, coeffs);
        double worst = 0, peak = 0;
        for (int k = 0; k < kBlock; k++) {
            double x = 0;
            for (int n = 0; n < 2 * kBlock; n++)
                x += std::sin(std::numbers::pi * (n + 0.5) / 512) * frame[n] *
                     std::cos(std::numbers::pi / 256 * (n + 0.5 + 128) * (k + 0.5));
            x *= std::numbers::sqrt2 / 512;
            worst = std::max(worst, std::fabs(x - coeffs[k]));
            peak = std::max(peak, std::fabs(x));
        }
        EXPECT_LT(worst, 1e-5 * peak) << "scale " << scale;
    }
}

// ---- the allocation mirror against libavcodec -------------------------------------------

// Random band levels (intra, then inter against them): the block built from the mirror's
// allocation with random codewords decodes in libavcodec to exactly what the mirror says it
// holds. One band with a bit more or less than the decoder gives it shifts every later
// codeword, so any drift of the mirror shows as a large difference.
TEST(ImcAllocationTest, MirrorMatchesLibavcodecOnRandomLevels) {
    using namespace imc;
    std::mt19937 rng(2026);
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    int checked = 0, pairBands = 0;
    for (int pair = 0; pair < 300; pair++) {
        ImcDecoder dec;
        ChannelState state;
        std::vector<double> overlap(kCoeffs, 0.0);
        for (int format : {4, 0}) {
            int code[kBands];
            if (format == 4) {
                code[0] = pick(0, 60);
                if (code[0] == kEmptyLevel) code[0]++;
                // Steps of mostly small size, now and then an escape value or an empty band.
                for (int i = 1; i < kBands; i++) {
                    const int r = pick(0, 19);
                    code[i] = r < 3 ? kEmptyLevel : (r < 5 ? pick(17, 32) : pick(4, 10));
                }
            } else {
                for (int i = 0; i < kBands; i++) code[i] = pick(0, 9) ? pick(0, 15) : kEmptyLevel;
            }
            const int flag = pick(0, 1);
            BandLevels lv;
            bool ok = decodeLevels(format, code, state, lv);
            int flagBits = 0;
            for (int i = 0; i < kBands - 1; i++) flagBits += lv.width[i] ? 1 : 0;
            const int side = 13 + levelBits(format, code) + flagBits;
            Allocation alloc;
            CodedLayout layout;
            ok = ok && side < kBlockBits && allocateBits(lv, format, flag, kBlockBits - side, alloc);
            if (!ok) break;  // a level set a decoder refuses: next pair
            // Some bands flagged with random skips: one bit per coefficient, or coded in pairs
            // where the band has less than 1.5 bits per coefficient (those mostly skipped, so
            // that the skips free more bits than their flags take); one flagged band fewer at
            // a time while the skips would cost more bits than they free.
            uint8_t bandFlag[kBands] = {}, skip[kCoeffs] = {};
            for (int i = 0; i < kBands - 1; i++) {
                if (!lv.width[i] || pick(0, 2)) continue;
                int sumLen = 0;
                for (int j = kBandTab[i]; j < kBandTab[i + 1]; j++) sumLen += alloc.cwLen[j];
                const bool pairs = bandWidth(i) * 1.5 > sumLen;
                bandFlag[i] = 1;
                for (int j = kBandTab[i]; j < kBandTab[i + 1]; j++) skip[j] = pairs ? pick(0, 5) > 0 : pick(0, 2) == 0;
            }
            for (int i = kBands - 1; !refineAllocation(alloc, lv, bandFlag, skip, layout); i--) {
                ASSERT_GE(i, 0);
                bandFlag[i] = 0;
            }
            for (int i = 0; i < kBands; i++) pairBands += layout.pairSkip[i] && bandFlag[i];
            int cw[kCoeffs] = {};
            float rec[kCoeffs] = {};
            for (int i = 0; i < kBands; i++)
                for (int j = kBandTab[i]; j < kBandTab[i + 1]; j++) {
                    const int len = layout.cwLen[j];
                    if (!len || layout.skipped[j]) continue;
                    if (layout.read[j]) cw[j] = pick(0, (1 << len) - 1);
                    rec[j] = dequantize(len, cw[j], format, lv.width[i] && bandFlag[i], layout.gain[i]);
                }
            uint8_t block[kBlockBytes];
            packBlock(format, flag, code, lv, bandFlag, skip, layout, cw, block);
            int16_t out[kBlock];
            ASSERT_TRUE(dec.decode(block, sizeof block, out)) << "pair " << pair << " format " << format;
            double y[2 * kCoeffs];
            mdctInverse(rec, y);
            double peak = 0, diff = 0;
            for (int n = 0; n < kBlock; n++) {
                const double expected = overlap[n] + y[n];
                peak = std::max(peak, std::fabs(expected));
                diff = std::max(diff, std::fabs(expected - dec.lastFloat()[n]));
                overlap[n] = y[n + kBlock];
            }
            EXPECT_LE(diff, 0.01 + 1e-5 * peak) << "pair " << pair << " format " << format << " flag " << flag;
            advanceState(lv, state);
            checked++;
        }
    }
    EXPECT_GE(checked, 200);  // most random level sets are valid
    EXPECT_GE(pairBands, 50);  // and flagged bands with skip flags coded in pairs
}

// ---- decoder wrapper on hostile input ---------------------------------------------------

TEST(ImcDecoderTest, RandomBlocksNeverCrashAndShortInputIsRefused) {
    ImcDecoder dec;
    ASSERT_TRUE(dec.ok());
    std::mt19937 rng(77);
    int16_t out[kBlock];
    for (int i = 0; i < 1500; i++) {
        uint8_t block[64];
        for (auto& b : block) b = static_cast<uint8_t>(rng());
        if (i % 3 == 0) {  // a valid header makes the decoder go deeper
            block[1] = 0x10;
            block[0] = static_cast<uint8_t>((block[0] & 0x7f) | 0x80);
        }
        dec.decode(block, sizeof block, out);
    }
    std::fill(out, out + kBlock, int16_t{123});
    uint8_t shortBlock[63] = {};
    EXPECT_FALSE(dec.decode(shortBlock, sizeof shortBlock, out));
    EXPECT_TRUE(std::all_of(out, out + kBlock, [](int16_t v) { return v == 0; }));
    EXPECT_FALSE(dec.decode(nullptr, 64, out));
}

TEST(ImcDecoderTest, RecoversFromGarbageAtTheNextIntraBlock) {
    CodecRun ref = encodeAndDecode(sineSweep(kBlock * 12));
    ImcDecoder dec;
    std::mt19937 rng(5);
    int16_t out[kBlock];
    for (int i = 0; i < 40; i++) {
        uint8_t junk[64];
        for (auto& b : junk) b = static_cast<uint8_t>(rng());
        junk[0] = 0x1f;  // bad header
        junk[1] = 0xff;
        EXPECT_FALSE(dec.decode(junk, sizeof junk, out));
    }
    EXPECT_EQ(dec.errors(), 40u);
    // From the second block on the overlap of the junk is gone and the output is exact.
    for (int b = 0; b < ref.blocks; b++) {
        ASSERT_TRUE(dec.decode(&ref.stream[b * 64], 64, out));
        if (b >= 1) {
            ASSERT_TRUE(std::equal(out, out + kBlock, &ref.decoded[b * kBlock])) << "block " << b;
        }
    }
}

// ---- the stream ---------------------------------------------------------------------------

std::vector<uint8_t> toBytes(const std::vector<int16_t>& pcm) {
    std::vector<uint8_t> b(pcm.size() * 2);
    for (size_t i = 0; i < pcm.size(); i++) {
        b[2 * i] = static_cast<uint8_t>(pcm[i] & 0xff);
        b[2 * i + 1] = static_cast<uint8_t>((static_cast<uint16_t>(pcm[i]) >> 8) & 0xff);
    }
    return b;
}

TEST(VoiceCodecStreamTest, FormatsAreTheLiveCodecDescriptors) {
    VoiceCodecStream enc(VoiceCodecStream::Direction::Encode);
    // Base64 "AQQBAIA+AACgDwAAQAACAAAA", the codec descriptor the system configures.
    const std::array<uint8_t, 18> live = {0x01, 0x04, 0x01, 0x00, 0x80, 0x3E, 0x00, 0x00, 0xA0,
                                          0x0F, 0x00, 0x00, 0x40, 0x00, 0x02, 0x00, 0x00, 0x00};
    EXPECT_EQ(enc.destinationFormat().bytes(), live);
    EXPECT_EQ(enc.sourceFormat().formatTag, 1);
    EXPECT_EQ(enc.sourceFormat().samplesPerSec, 16000u);
    EXPECT_EQ(enc.sourceFormat().channels, 1);
    EXPECT_EQ(enc.sourceFormat().bitsPerSample, 16);
    VoiceCodecStream dec(VoiceCodecStream::Direction::Decode);
    EXPECT_EQ(dec.sourceFormat().bytes(), live);
    EXPECT_EQ(dec.destinationFormat().blockAlign, 2);
}

TEST(VoiceCodecStreamTest, ChunksOfAnySizeGiveTheSameBlocksAndPcm) {
    std::vector<int16_t> pcm = sineSweep(kRate / 2);  // 8000 samples = 31.25 blocks
    std::vector<uint8_t> bytes = toBytes(pcm);

    // Reference: the block encoder on whole blocks.
    ImcEncoder ref;
    std::vector<uint8_t> refBlocks;
    for (size_t b = 0; b + kBlock <= pcm.size(); b += kBlock) {
        refBlocks.resize(refBlocks.size() + 64);
        ref.encode(&pcm[b], &refBlocks[refBlocks.size() - 64]);
    }

    // 100 ms chunks (3200 bytes) give six or seven blocks each; odd pieces split samples.
    for (size_t piece : {size_t{3200}, size_t{1001}, size_t{1}}) {
        VoiceCodecStream enc(VoiceCodecStream::Direction::Encode);
        std::vector<uint8_t> blocks;
        for (size_t at = 0; at < bytes.size(); at += piece) {
            size_t n = std::min(piece, bytes.size() - at);
            size_t added = enc.convert({&bytes[at], n}, blocks);
            EXPECT_EQ(added % 64, 0u);
            if (piece == 3200) {
                EXPECT_TRUE(added == 6 * 64 || added == 7 * 64) << added;
            }
        }
        EXPECT_EQ(blocks, refBlocks) << "piece " << piece;
        EXPECT_EQ(enc.pending(), (pcm.size() % kBlock) * 2);
        // The end of the stream brings out the held samples plus the delay block.
        EXPECT_EQ(enc.flush(blocks), 2u * 64);
        EXPECT_EQ(enc.pending(), 0u);

        VoiceCodecStream dec(VoiceCodecStream::Direction::Decode);
        std::vector<uint8_t> out;
        for (size_t at = 0; at < blocks.size(); at += 37) dec.convert({&blocks[at], std::min<size_t>(37, blocks.size() - at)}, out);
        ASSERT_EQ(out.size(), blocks.size() / 64 * 512);
        EXPECT_EQ(dec.decoder().errors(), 0u);
        // Decoded = input delayed by one block; compare the energy of the difference.
        double s = 0, e = 0;
        for (size_t i = 0; i < pcm.size(); i++) {
            int16_t y = static_cast<int16_t>(out[2 * (i + kBlock)] | (out[2 * (i + kBlock) + 1] << 8));
            s += double(pcm[i]) * pcm[i];
            e += double(pcm[i] - y) * (pcm[i] - y);
        }
        EXPECT_GT(10 * std::log10(s / e), 15.0);
    }
}

TEST(VoiceCodecStreamTest, BlockAdaptersWorkBehindThePipelineInterfaces) {
    ImcVoiceBlockEncoder enc;
    ImcVoiceBlockDecoder dec;
    std::vector<int16_t> pcm = sineSweep(kBlock * 3);
    std::array<uint8_t, kVoiceBlockBytes> block{};
    std::array<int16_t, kVoiceBlockSamples> out{};
    for (int b = 0; b < 3; b++) {
        enc.encodeBlock(std::span<const int16_t, kVoiceBlockSamples>(&pcm[b * kBlock], kVoiceBlockSamples), block);
        EXPECT_TRUE(dec.decodeBlock(block, out));
    }
    block.fill(0xff);
    EXPECT_FALSE(dec.decodeBlock(block, out));
}

}  // namespace
}  // namespace vel
