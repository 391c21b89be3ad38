#pragma once
// AudioFrame: one encoded 100 ms chunk of voice behind a 16-byte header, sent as media
// stream kind 2.
//   0 int32 Tag (9990) | 4 int32 Seq | 8 int32 Tick (ms, sender time) | 12 int32 Length | 16 payload
// The frame is exactly Length + 16 bytes; anything else is refused.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vel {

inline constexpr int32_t kAudioFrameTag = 9990;
inline constexpr size_t kAudioFrameHeaderSize = 16;
inline constexpr uint8_t kAudioStreamKind = 2;

struct AudioFrameView {
    int32_t tag = 0;
    int32_t seq = 0;
    uint32_t tick = 0;
    std::span<const uint8_t> payload; // points into the decoded buffer
};

std::vector<uint8_t> buildAudioFrame(int32_t seq, uint32_t tick, std::span<const uint8_t> payload);
// Refuses frames shorter than the header and frames whose Length disagrees with their size.
std::optional<AudioFrameView> parseAudioFrame(std::span<const uint8_t> frame);
// Overwrites Tick in place (no-op on a buffer shorter than the header).
void restampAudioFrame(std::span<uint8_t> frame, uint32_t tick);

} // namespace vel
