/*
 * Maps frame-size ordinals to dimensions and back, and moves the header between struct and bytes.
 * Reading and writing use the same fixed offsets, so a layout change must be made in both. Reading
 * checks only the length; the values are judged separately by wellFormed.
 */
#include "media/video_format.h"

#include "core/bytes.h"

namespace vel {

namespace {
// The row number is the SizeIndex sent in each header, so reordering rows would change the meaning
// of frames on the wire.
constexpr VideoSize kSizes[kVideoModeCount] = {{160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 480}};
}

std::optional<VideoSize> videoModeSize(int mode) {
    if (mode < 0 || mode >= kVideoModeCount) return std::nullopt;
    return kSizes[mode];
}

int videoModeOf(int width, int height) {
    for (int m = 0; m < kVideoModeCount; ++m)
        if (kSizes[m].width == width && kSizes[m].height == height) return m;
    return -1;
}

bool VideoHeader::wellFormed() const {
    if (tag != kVideoTag || bitCount != 24) return false;
    const auto size = videoModeSize(sizeIndex);
    return size && size->width == width && size->height == height;
}

std::optional<VideoHeader> VideoHeader::read(std::span<const uint8_t> bytes) {
    if (bytes.size() < kVideoHeaderSize) return std::nullopt;
    const uint8_t* p = bytes.data();
    VideoHeader h;
    h.tag = loadLE<int32_t>(p);
    h.frameNo = loadLE<int32_t>(p + 4);
    h.sizeIndex = loadLE<int32_t>(p + 8);
    h.width = loadLE<int32_t>(p + 12);
    h.height = loadLE<int32_t>(p + 16);
    h.bitCount = loadLE<int32_t>(p + 20);
    h.tick = loadLE<uint32_t>(p + 24);
    // Flags take a single byte, so the two lengths after it start at the unaligned offsets 29 and
    // 33, and 33 + 4 gives the 37-byte total.
    h.flags = p[28];
    h.dataLength = loadLE<int32_t>(p + 29);
    h.fragmentLength = loadLE<int32_t>(p + 33);
    return h;
}

void VideoHeader::write(uint8_t* p) const {
    storeLE<int32_t>(p, tag);
    storeLE<int32_t>(p + 4, frameNo);
    storeLE<int32_t>(p + 8, sizeIndex);
    storeLE<int32_t>(p + 12, width);
    storeLE<int32_t>(p + 16, height);
    storeLE<int32_t>(p + 20, bitCount);
    storeLE<uint32_t>(p + 24, tick);
    p[28] = flags;
    storeLE<int32_t>(p + 29, dataLength);
    storeLE<int32_t>(p + 33, fragmentLength);
}

} // namespace vel
