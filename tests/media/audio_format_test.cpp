/*
 * Checks the two byte layouts that audio depends on: the format record, stored as Base64 text, and
 * the frame that carries encoded sound. Format text is decoded to a WAVEFORMATEX and encoded back,
 * and TAudioConfig turns it into capture and playback formats, with or without a codec. Frames are
 * built, parsed and restamped, and damaged lengths are refused.
 */
#include <gtest/gtest.h>

#include "media/audio_format.h"
#include "media/audio_frame.h"

namespace vel {
namespace {

// The live format's numbers fit together: 4000 bytes a second in 64-byte blocks is 62.5 blocks, or
// 256 samples each at 16000 Hz. Encoding again must give the identical text, so no field or extra
// byte may be lost on the way.
TEST(AudioFormat, KnownDescriptorsDecodeAndReencodeExactly) {
    struct Case {
        std::string_view text;
        uint16_t tag, channels;
        uint32_t rate, avg;
        uint16_t align, bits;
        std::vector<uint8_t> extra;
    };
    // The extra bytes are little-endian: 0x71, 0x05 reads as 0x0571, which is 1393.
    const Case cases[] = {
        {kLiveCodecFormatText, 0x0401, 1, 16000, 4000, 64, 2, {}},
        // MPEGLAYER3WAVEFORMAT extra: wID 1, fdwFlags 2, nBlockSize 104, nFramesPerBlock 1, nCodecDelay 1393
        {kMpegLayer3FormatText, 0x0055, 1, 22050, 4000, 1, 0,
         {0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x68, 0x00, 0x01, 0x00, 0x71, 0x05}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto f = formatFromText(c.text);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->wFormatTag, c.tag);
        EXPECT_EQ(f->nChannels, c.channels);
        EXPECT_EQ(f->nSamplesPerSec, c.rate);
        EXPECT_EQ(f->nAvgBytesPerSec, c.avg);
        EXPECT_EQ(f->nBlockAlign, c.align);
        EXPECT_EQ(f->wBitsPerSample, c.bits);
        EXPECT_EQ(f->extra, c.extra);
        EXPECT_EQ(formatToText(*f), c.text);
    }
}

TEST(AudioFormat, Base64MatchesStandardAndRefusesMalformedText) {
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}};
    for (auto [plain, text] : vectors) {
        std::vector<uint8_t> bytes(plain.begin(), plain.end());
        EXPECT_EQ(base64Encode(bytes), text);
        EXPECT_EQ(base64Decode(text), bytes);
    }
    // In order: length not a multiple of four, a single symbol holding less than a byte, a foreign
    // character, data after padding, unused low bits that are not zero (twice), and padding at the
    // front. "Zh==" would otherwise yield the same byte as "Zg==".
    for (std::string_view bad : {"Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "Zh==", "Zm9=", "=Zm9"})
        EXPECT_FALSE(base64Decode(bad)) << bad;
}

// The extra bytes must number exactly cbSize: one missing and one too many are both refused. The
// last case stops at 17 bytes, inside the 18-byte fixed part.
TEST(AudioFormat, RecordLengthMustMatchCbSize) {
    auto live = formatFromText(kLiveCodecFormatText)->encode();
    auto mp3 = formatFromText(kMpegLayer3FormatText)->encode();
    std::vector<uint8_t> shortMp3(mp3.begin(), mp3.end() - 1);
    std::vector<uint8_t> longLive = live;
    longLive.push_back(0);
    std::vector<uint8_t> header(live.begin(), live.begin() + 17);
    for (const auto& bytes : {shortMp3, longLive, header}) EXPECT_FALSE(WAVEFORMATEX::decode(bytes));
}

// Text that yields no valid record is not an error: apply() succeeds even without a codec and
// selects 44100 Hz stereo 16-bit PCM (44100 * 4 = 176400 bytes a second). With valid text the
// codec decides: its PCM side becomes both formats, and its refusal makes apply() fail.
TEST(AudioFormat, ApplyFallsBackToPcmAndPassesCodecPcmSide) {
    struct FakeCodec : AudioCodecDevice {
        bool accept = true;
        WAVEFORMATEX got;
        bool setCodecFormat(const WAVEFORMATEX& f) override { got = f; return accept; }
        WAVEFORMATEX pcmFormat() const override { return vel::pcmFormat(16000, 16, 1); }
    };
    const WAVEFORMATEX pcm44 = pcmFallbackFormat();
    EXPECT_EQ(pcm44.nAvgBytesPerSec, 176400u);
    EXPECT_EQ(pcm44.nBlockAlign, 4);

    TAudioConfig cfg;
    EXPECT_EQ(cfg.FormatText, kMpegLayer3FormatText);
    EXPECT_EQ(cfg.captureDevice, -1);
    for (std::string_view undecodable : {"", "not base64!", "AQQBAIA+AACgDwAAQAACAAAAAA=="}) {
        cfg.FormatText = std::string(undecodable);
        EXPECT_TRUE(cfg.apply(nullptr));
        EXPECT_EQ(cfg.captureFormat, pcm44) << undecodable;
    }

    FakeCodec codec;
    cfg.FormatText = std::string(kLiveCodecFormatText);
    ASSERT_TRUE(cfg.apply(&codec));
    EXPECT_EQ(codec.got.wFormatTag, kWaveFormatImc);
    EXPECT_EQ(cfg.captureFormat, pcmFormat(16000, 16, 1));
    EXPECT_EQ(cfg.playbackFormat, pcmFormat(16000, 16, 1));
    codec.accept = false;
    EXPECT_FALSE(cfg.apply(&codec));
}

// Pins the 16-byte little-endian header; 9990 is 0x2706, hence 06 27. The tick has its top bit set
// to show that it is read back unsigned.
TEST(AudioFrame, GoldenBytes) {
    const std::vector<uint8_t> payload{0xAA, 0xBB, 0xCC};
    const auto frame = buildAudioFrame(7, 0x80000001u, payload);
    const std::vector<uint8_t> golden{0x06, 0x27, 0x00, 0x00,  // 9990
                                      0x07, 0x00, 0x00, 0x00,  // Seq
                                      0x01, 0x00, 0x00, 0x80,  // Tick
                                      0x03, 0x00, 0x00, 0x00,  // Length
                                      0xAA, 0xBB, 0xCC};
    EXPECT_EQ(frame, golden);
    auto v = parseAudioFrame(frame);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->tag, kAudioFrameTag);
    EXPECT_EQ(v->seq, 7);
    EXPECT_EQ(v->tick, 0x80000001u);
    EXPECT_EQ(std::vector<uint8_t>(v->payload.begin(), v->payload.end()), payload);

    auto copy = frame;
    restampAudioFrame(copy, 0x01020304);
    EXPECT_EQ(parseAudioFrame(copy)->tick, 0x01020304u);
    // Restamping may not touch the length or the payload, which start at offset 12.
    EXPECT_TRUE(std::equal(copy.begin() + 12, copy.end(), frame.begin() + 12));
}

TEST(AudioFrame, LyingLengthIsRefused) {
    // The payload has 3 bytes, so 2 and 4 miss by one each way. With -16 the header and length
    // would add up to 0, and INT32_MAX plus the header would overflow a signed sum.
    for (int32_t length : {2, 4, -1, -16, INT32_MIN, INT32_MAX, 1 << 30}) {
        auto frame = buildAudioFrame(1, 2, std::vector<uint8_t>(3, 0));
        frame[12] = static_cast<uint8_t>(length);
        frame[13] = static_cast<uint8_t>(length >> 8);
        frame[14] = static_cast<uint8_t>(length >> 16);
        frame[15] = static_cast<uint8_t>(length >> 24);
        EXPECT_FALSE(parseAudioFrame(frame)) << length;
    }
    // A frame without payload is valid at exactly the header size; each shorter cut of it is
    // refused.
    const auto empty = buildAudioFrame(0, 0, {});
    EXPECT_TRUE(parseAudioFrame(empty));
    for (size_t cut = 0; cut < kAudioFrameHeaderSize; ++cut)
        EXPECT_FALSE(parseAudioFrame(std::span(empty).first(cut))) << cut;
}

} // namespace
} // namespace vel
