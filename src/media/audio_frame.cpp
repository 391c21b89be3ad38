/*
 * Lays out and reads back audio frames: a 16-byte little-endian header followed by the payload,
 * with every field at a fixed offset. Building, parsing and restamping share those offsets, so a
 * layout change has to reach all of them.
 */
#include "media/audio_frame.h"

#include "core/bytes.h"

namespace vel {

std::vector<uint8_t> buildAudioFrame(int32_t seq, uint32_t tick, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out(kAudioFrameHeaderSize + payload.size());
    storeLE<int32_t>(out.data() + 0, kAudioFrameTag);
    storeLE<int32_t>(out.data() + 4, seq);
    storeLE<uint32_t>(out.data() + 8, tick);
    storeLE<int32_t>(out.data() + 12, static_cast<int32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), out.begin() + kAudioFrameHeaderSize);
    return out;
}

std::optional<AudioFrameView> parseAudioFrame(std::span<const uint8_t> frame) {
    if (frame.size() < kAudioFrameHeaderSize) return std::nullopt;
    const int32_t length = loadLE<int32_t>(frame.data() + 12);
    // The size check above keeps this subtraction from wrapping below zero. An 80-byte frame
    // passes only with Length 64.
    if (length < 0 || static_cast<uint64_t>(length) != frame.size() - kAudioFrameHeaderSize)
        return std::nullopt;
    AudioFrameView v;
    v.tag = loadLE<int32_t>(frame.data() + 0);
    v.seq = loadLE<int32_t>(frame.data() + 4);
    v.tick = loadLE<uint32_t>(frame.data() + 8);
    v.payload = frame.subspan(kAudioFrameHeaderSize);
    return v;
}

void restampAudioFrame(std::span<uint8_t> frame, uint32_t tick) {
    if (frame.size() >= kAudioFrameHeaderSize) storeLE<uint32_t>(frame.data() + 8, tick);
}

} // namespace vel
