#pragma once
// ACM-like conversion stream for the live voice codec: PCM 16000 Hz mono 16-bit on one side,
// IMC (format tag 0x0401, 64-byte blocks of 256 samples) on the other. Input of any length
// is accepted; what does not fill a whole block waits for the next call.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "media/audio_io.h"
#include "media/imc_decoder.h"
#include "media/imc_encoder.h"

namespace vel {

// The fields of a WAVEFORMATEX record (cbSize 0).
struct VoiceWaveFormat {
    uint16_t formatTag;
    uint16_t channels;
    uint32_t samplesPerSec;
    uint32_t avgBytesPerSec;
    uint16_t blockAlign;
    uint16_t bitsPerSample;
    // The packed little-endian 18-byte record.
    std::array<uint8_t, 18> bytes() const;
};

// The PCM side: 16000 Hz, mono, 16 bits.
inline constexpr VoiceWaveFormat kVoicePcmWaveFormat{0x0001, 1, 16000, 32000, 2, 16};
// The codec side as the system describes it: tag 0x0401, 4000 bytes/s, block align 64.
inline constexpr VoiceWaveFormat kVoiceImcWaveFormat{0x0401, 1, 16000, 4000, 64, 2};
inline constexpr int kVoiceSamplesPerBlock = 256;

class VoiceCodecStream {
public:
    enum class Direction { Encode, Decode };

    explicit VoiceCodecStream(Direction dir, ImcEncoder::Options options = {});

    Direction direction() const { return dir_; }
    // Source and destination formats of the conversion.
    const VoiceWaveFormat& sourceFormat() const;
    const VoiceWaveFormat& destinationFormat() const;

    // Encode: PCM bytes (little-endian int16) in, whole 64-byte blocks appended to `out`.
    // Decode: codec bytes in, 512 PCM bytes appended per whole block.
    // Returns the number of bytes appended.
    size_t convert(std::span<const uint8_t> in, std::vector<uint8_t>& out);

    // End of stream. Encode: pads the held samples with silence and emits the blocks that
    // carry them out of the decoder's one-block delay; the next input starts a new stream.
    // Decode: drops a partial block.
    size_t flush(std::vector<uint8_t>& out);

    // Bytes held back for the next call.
    size_t pending() const { return held_.size(); }

    // A new stream: held bytes dropped, codec state cleared.
    void reset();

    const ImcEncoder& encoder() const { return enc_; }
    const ImcDecoder& decoder() const { return dec_; }

private:
    void encodeHeld(std::vector<uint8_t>& out, size_t& added);

    Direction dir_;
    ImcEncoder enc_;
    ImcDecoder dec_;
    std::vector<uint8_t> held_;
    uint64_t bytesIn_ = 0;  // input since the stream started
};

// The codec behind the block interfaces of the audio pipeline.
class ImcVoiceBlockEncoder final : public VoiceBlockEncoder {
public:
    explicit ImcVoiceBlockEncoder(ImcEncoder::Options options = {}) : enc_(options) {}
    void encodeBlock(std::span<const int16_t, kVoiceBlockSamples> pcm,
                     std::span<uint8_t, kVoiceBlockBytes> block) override {
        enc_.encode(pcm.data(), block.data());
    }
    void reset() override { enc_.reset(); }
    // Each frame opens with an intra block, so a frame after a lost one decodes whole.
    void beginFrame() override { enc_.forceIntra(); }

private:
    ImcEncoder enc_;
};

class ImcVoiceBlockDecoder final : public VoiceBlockDecoder {
public:
    bool decodeBlock(std::span<const uint8_t, kVoiceBlockBytes> block,
                     std::span<int16_t, kVoiceBlockSamples> pcm) override {
        return dec_.decode(block.data(), block.size(), pcm.data());
    }
    void reset() override { dec_.reset(); }

private:
    ImcDecoder dec_;
};

}  // namespace vel
