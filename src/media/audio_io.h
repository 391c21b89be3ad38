#pragma once
// The seams of the audio pipeline: PCM devices, the block voice codec, the media send
// channel and the strictly increasing send tick. The pipeline logic is written against
// these; the client wires real devices, the codec and the relay channel behind them.
#include <cstdint>
#include <span>

#include "core/clock.h"

namespace vel {

// Receives 16-bit PCM (interleaved when stereo). Called on the producer's thread; the
// span is valid only during the call.
class PcmSink {
public:
    virtual ~PcmSink() = default;
    virtual void writePcm(std::span<const int16_t> samples) = 0;
};

struct WAVEFORMATEX;

// Microphone input. open() starts delivering PCM in the given format to the consumer on
// the device's own thread; after close() returns no further call reaches the consumer.
class AudioCaptureDevice {
public:
    virtual ~AudioCaptureDevice() = default;
    virtual bool present() const = 0; // at least one input device in the system
    virtual bool open(const WAVEFORMATEX& format, PcmSink& consumer) = 0;
    virtual void close() = 0;
};

// Speaker output: writePcm() queues samples for playing (the device keeps its own prefill).
class AudioPlaybackDevice : public PcmSink {
public:
    virtual bool open(const WAVEFORMATEX& format) = 0;
    virtual void close() = 0;
};

// The live voice codec (format tag 0x0401): 256 samples of 16 kHz mono PCM per 64-byte block.
inline constexpr size_t kVoiceBlockSamples = 256;
inline constexpr size_t kVoiceBlockBytes = 64;
inline constexpr uint32_t kVoiceSampleRate = 16000;

class VoiceBlockEncoder {
public:
    virtual ~VoiceBlockEncoder() = default;
    virtual void encodeBlock(std::span<const int16_t, kVoiceBlockSamples> pcm,
                             std::span<uint8_t, kVoiceBlockBytes> block) = 0;
    virtual void reset() = 0; // a new stream starts
    // The next block opens a frame that travels (and may be lost) on its own: a codec with
    // inter-block state makes it decodable without the blocks before it.
    virtual void beginFrame() {}
};

class VoiceBlockDecoder {
public:
    virtual ~VoiceBlockDecoder() = default;
    // False when the block is not valid; the caller plays silence in its place.
    virtual bool decodeBlock(std::span<const uint8_t, kVoiceBlockBytes> block,
                             std::span<int16_t, kVoiceBlockSamples> pcm) = 0;
    virtual void reset() = 0;
};

// The media send channel: sends one payload on a stream kind (2 = audio frame). The payload
// is valid only during the call.
class MediaPayloadSender {
public:
    virtual ~MediaPayloadSender() = default;
    virtual void sendPayload(uint8_t streamKind, std::span<const uint8_t> payload) = 0;
};

// Strictly increasing millisecond stamps for outgoing media.
class MediaTickSource {
public:
    virtual ~MediaTickSource() = default;
    virtual uint32_t next() = 0;
};

// The clock's tick, or the last value + 1 when the clock has not moved past it. Values keep
// increasing across the 32-bit wrap in the sense of tickDiff (each differs by at least 1).
class ClockTickSource final : public MediaTickSource {
public:
    explicit ClockTickSource(const Clock& clock) : clock_(clock) {}
    uint32_t next() override {
        const uint32_t now = clock_.tickMs();
        last_ = (started_ && static_cast<int32_t>(now - last_) <= 0) ? last_ + 1 : now;
        started_ = true;
        return last_;
    }

private:
    const Clock& clock_;
    uint32_t last_ = 0;
    bool started_ = false;
};

} // namespace vel
