#pragma once
// Stream-level conversion around the block voice codec, and the cutting of PCM into
// fixed chunks. Block codecs only see whole blocks; the streams carry the remainder.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "media/audio_format.h"
#include "media/audio_io.h"

namespace vel {

// Collects PCM and hands it on in chunks of exactly chunkSamples; the remainder waits for
// the next push.
class PcmChunker {
public:
    using ChunkHandler = std::function<void(std::span<const int16_t>)>;
    explicit PcmChunker(size_t chunkSamples = 1600) : chunk_(chunkSamples ? chunkSamples : 1) {}

    void setChunkSamples(size_t n);
    size_t chunkSamples() const { return chunk_; }
    size_t pending() const { return buf_.size(); }
    void push(std::span<const int16_t> pcm, const ChunkHandler& onChunk);
    void reset() { buf_.clear(); }

private:
    size_t chunk_;
    std::vector<int16_t> buf_;
};

// True for the one codec format the block codec speaks: tag 0x0401, mono, 16000 Hz, 64-byte blocks.
bool isVoiceCodecFormat(const WAVEFORMATEX& f);
// Its PCM side: 16000 Hz, 16 bits, mono.
WAVEFORMATEX voicePcmFormat();

// PCM -> codec bytes. Yields every whole block the input completes; the samples of a
// partial block are carried into the next call. The blocks of one call form one frame:
// its first block is begun with the encoder's beginFrame().
class AudioEncodeStream final : public AudioCodecDevice {
public:
    explicit AudioEncodeStream(VoiceBlockEncoder& encoder) : enc_(encoder) {}
    bool setCodecFormat(const WAVEFORMATEX& codecFormat) override;
    WAVEFORMATEX pcmFormat() const override { return voicePcmFormat(); }
    bool ready() const { return ready_; }

    // Appends the codec bytes to out; nothing when no format was accepted.
    void convert(std::span<const int16_t> pcm, std::vector<uint8_t>& out);
    void reset();

private:
    VoiceBlockEncoder& enc_;
    bool ready_ = false;
    std::vector<int16_t> carry_;
};

// Codec bytes -> PCM. Frames carry whole blocks; a trailing partial block is dropped rather
// than carried, so one damaged frame cannot shift the block boundaries of the frames after it.
class AudioDecodeStream final : public AudioCodecDevice {
public:
    explicit AudioDecodeStream(VoiceBlockDecoder& decoder) : dec_(decoder) {}
    bool setCodecFormat(const WAVEFORMATEX& codecFormat) override;
    WAVEFORMATEX pcmFormat() const override { return voicePcmFormat(); }
    bool ready() const { return ready_; }

    // Appends 256 samples per block (silence for a block the decoder refuses).
    void convert(std::span<const uint8_t> codec, std::vector<int16_t>& out);
    void reset() { dec_.reset(); }

private:
    VoiceBlockDecoder& dec_;
    bool ready_ = false;
};

} // namespace vel
