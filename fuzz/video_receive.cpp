// links: room_media room_core
// Arbitrary video fragments into the jitter buffer, the reassembly and the H.264 decoder.
// The input is a list of records: control byte, 16-bit length, bytes. Control bits choose
// whether a well-formed fragment header (table size, BitCount 24, FragmentLength matching)
// is put in front with the record's bytes as payload, which FrameNo, Tick and DataLength it
// carries (small steps, so that frames complete and reach the decoder), whether the key flag
// is set, and how far the clock moves before the release steps run.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/clock.h"
#include "media/video_recv.h"

using namespace vel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FakeClock clock(0xFFFFF000u); // the wrap comes within the run
    TVideoCache cache(clock);
    uint64_t sink = 0;
    cache.setOnFrame([&](std::span<const uint8_t> f) {
        for (size_t i = 0; i < f.size(); i += 97) sink += f[i]; // every byte handed out is readable
    });
    cache.start();
    uint32_t tick = 0xFFFFFF00u;
    int32_t frameNo = 0;
    size_t pos = 0;
    std::vector<uint8_t> frag;
    while (pos + 3 <= size) {
        const uint8_t control = data[pos];
        const size_t len = std::min<size_t>(size_t(data[pos + 1]) | size_t(data[pos + 2]) << 8, size - pos - 3);
        const uint8_t* body = data + pos + 3;
        pos += 3 + len;
        if (control & 1) {
            const size_t payload = std::min<size_t>(len, 1000);
            frag.assign(kVideoHeaderSize + payload, 0);
            VideoHeader h;
            h.sizeIndex = (control >> 5) & 1 ? vm320 : vm160;
            const auto s = *videoModeSize(h.sizeIndex);
            h.width = s.width, h.height = s.height;
            if (control & 2) ++frameNo;
            h.frameNo = frameNo;
            tick += (control & 4) ? 1u : uint32_t(int32_t(len ? int8_t(body[0]) : 0));
            h.tick = tick;
            h.flags = (control & 8) ? (kVideoFlagEncoded | kVideoFlagKey) : kVideoFlagEncoded;
            h.dataLength = (control & 16) ? int32_t(payload) : int32_t(payload + 1000 * ((control >> 6) & 1));
            h.fragmentLength = int32_t(payload);
            h.write(frag.data());
            std::copy(body, body + payload, frag.begin() + kVideoHeaderSize);
            cache.add(frag);
        } else {
            cache.add(std::span<const uint8_t>(body, len));
        }
        if (control & 0x80) {
            clock.advance(uint32_t(control & 0x7F) * 20);
            for (int i = 0; i < 8; ++i) cache.onTick();
        }
    }
    clock.advance(2000);
    while (cache.onTick()) {
    }
    cache.stop();
    return int(sink & 0);
}
