// links: room_net room_core
// Arbitrary datagram sequences into the reliable channel's receive entry point. The input is
// a list of records: control byte, 16-bit length, bytes. Control bits choose the source
// peer, whether a well-formed fragment header is put in front (so that deep reassembly
// paths are reached), and whether the timer step runs or a message is sent in between.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/bytes.h"
#include "core/clock.h"
#include "net/pack_udp.h"

using namespace vel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FakeClock clock;
    size_t sentBytes = 0;
    TPackUdp channel(clock, [&](uint32_t, uint16_t, const uint8_t* d, size_t n) {
        for (size_t i = 0; i < n; ++i) sentBytes += d[i];
    });
    uint64_t sink = 0;
    channel.OnReceive = [&](TPackUdp&, uint32_t, size_t n, const uint8_t* d, uint16_t) {
        for (size_t i = 0; i < n; ++i) sink += d[i]; // every byte handed up must be readable
    };
    channel.setActive(true);

    size_t pos = 0;
    std::vector<uint8_t> dgram;
    while (pos + 3 <= size) {
        const uint8_t ctl = data[pos];
        size_t len = loadLE<uint16_t>(data + pos + 1) % 2100;
        pos += 3;
        if (len > size - pos) len = size - pos;
        dgram.clear();
        if (ctl & 0x02) {
            // Fragment header from the first 8 payload bytes: id, number, total, offset;
            // the data length is the true one, so the fragment passes the length check.
            uint8_t h[18];
            uint8_t seed[8] = {};
            std::memcpy(seed, data + pos, len < 8 ? len : 8);
            storeLE<int32_t>(h, -1);
            storeLE<uint16_t>(h + 4, 1000);
            storeLE<int32_t>(h + 6, seed[0] | (seed[1] << 8));
            storeLE<uint16_t>(h + 10, seed[2] & 3);
            storeLE<uint16_t>(h + 12, loadLE<uint16_t>(seed + 3));
            storeLE<uint16_t>(h + 14, loadLE<uint16_t>(seed + 5) % 4000);
            storeLE<uint16_t>(h + 16, static_cast<uint16_t>(len));
            dgram.assign(h, h + 18);
        }
        dgram.insert(dgram.end(), data + pos, data + pos + len);
        pos += len;
        const uint16_t port = (ctl & 0x01) ? 1000 : 2000;
        channel.handleDatagram(0x0100007F, port, dgram.data(), dgram.size());
        if (ctl & 0x04) {
            clock.advance((ctl >> 4) * 50000u);
            channel.onTimer();
        }
        if (ctl & 0x08) channel.Send(0x0100007F, 1000, true, dgram.data(), dgram.size());
    }
    channel.setActive(false);
    return static_cast<int>((sink + sentBytes) & 0);
}
