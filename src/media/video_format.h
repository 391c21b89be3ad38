#pragma once
// The video frame header and the frame-size table shared by capture, encoding, fragments on
// the wire and decoding. Pictures are 24-bit, three bytes per pixel (red, green, blue), rows
// bottom-up as in a DIB, each row exactly width * 3 bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vel {

inline constexpr uint8_t kVideoStreamKind = 1;
inline constexpr int32_t kVideoTag = 9991;
inline constexpr size_t kVideoHeaderSize = 37;
inline constexpr size_t kVideoFragmentMax = 1000;      // payload bytes per fragment
inline constexpr uint8_t kVideoFlagEncoded = 2;
inline constexpr uint8_t kVideoFlagKey = 0x80;
inline constexpr int kVideoMaxWidth = 640, kVideoMaxHeight = 480;
inline constexpr size_t kVideoMaxPixelBytes = size_t(kVideoMaxWidth) * kVideoMaxHeight * 3;

// TVideoDispMode: the ordinal travels in every frame as SizeIndex.
enum TVideoDispMode : int { vm160 = 0, vm176 = 1, vm320 = 2, vm352 = 3, vm640 = 4 };
inline constexpr int kVideoModeCount = 5;

struct VideoSize {
    int width = 0, height = 0;
    size_t pixelBytes() const { return size_t(width) * size_t(height) * 3; }
    bool operator==(const VideoSize&) const = default;
};

// The table entry of a mode; nullopt outside the table.
std::optional<VideoSize> videoModeSize(int mode);
// The mode of a table size; -1 when the size is not in the table.
int videoModeOf(int width, int height);

struct VideoHeader {
    int32_t tag = kVideoTag;
    int32_t frameNo = 0;
    int32_t sizeIndex = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t bitCount = 24;
    uint32_t tick = 0;
    uint8_t flags = 0;
    int32_t dataLength = 0;
    int32_t fragmentLength = 0;

    bool key() const { return (flags & kVideoFlagKey) != 0; }
    // Tag 9991, BitCount 24 and (SizeIndex, Width, Height) one row of the size table.
    bool wellFormed() const;

    // Reads the first 37 bytes; nullopt when shorter.
    static std::optional<VideoHeader> read(std::span<const uint8_t> bytes);
    void write(uint8_t* out) const; // 37 bytes
};

} // namespace vel
