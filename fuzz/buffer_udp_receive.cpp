// links: room_net room_core
// Arbitrary datagrams into the media buffer's receive path and into the registration answer
// handlers of both client ends. The input is a list of records: control byte, 16-bit length,
// bytes. Control bits pick the target (plain buffer with filled rings, sender client,
// receiver directory, receiver media), whether a well-formed media header with a matching
// length is put in front, and whether the clock moves and the timer steps run in between.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/bytes.h"
#include "core/clock.h"
#include "net/buffer_udp.h"
#include "net/recv_client.h"
#include "net/relay_wire.h"
#include "net/send_client.h"

using namespace vel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FakeClock clock;
    uint64_t sink = 0;
    auto send = [&](uint32_t, uint16_t, const uint8_t* d, size_t n) {
        for (size_t i = 0; i < n; ++i) sink += d[i]; // everything sent must be readable
    };
    const uint32_t relayAddr = 0x0100007F;

    TBufferUDP buffer(clock, send, 16, 256); // small rings so that slots are reused often
    buffer.OnPacket = [&](uint32_t, uint16_t, size_t n, const uint8_t* d) {
        for (size_t i = 0; i < n; ++i) sink += d[i];
    };
    buffer.OnReceive = buffer.OnPacket;
    buffer.setActive(true);
    const uint8_t seed[3] = {1, 2, 3};
    for (uint8_t ch = 1; ch <= 4; ++ch)
        for (int i = 0; i < 20; ++i) buffer.SendPacket(relayAddr, 7000, ch, seed, sizeof seed);

    TSendClient sender(clock, "pwoxnt%$(!+=~", send);
    sender.Start(relayAddr, 7000);
    TRecvClient receiver(clock, "pwoxnt%$(!+=~", send);
    receiver.OnData = [&](TRecvClient&, uint8_t, size_t n, const uint8_t* d) {
        for (size_t i = 0; i < n; ++i) sink += d[i];
    };
    receiver.SetChannel(0, true);
    receiver.Start(relayAddr, 7001);

    size_t pos = 0;
    std::vector<uint8_t> dgram;
    while (pos + 3 <= size) {
        const uint8_t ctl = data[pos];
        size_t len = loadLE<uint16_t>(data + pos + 1) % 2100;
        pos += 3;
        if (len > size - pos) len = size - pos;
        dgram.clear();
        if (ctl & 0x04) {
            // Media header from the first bytes: sequence (small steps around a moving
            // base so that gaps, repeats and resynchronisation all happen), channel.
            uint8_t h[relay::kMediaHeaderSize];
            uint8_t s[5] = {};
            for (size_t i = 0; i < 5 && i < len; ++i) s[i] = data[pos + i];
            relay::MediaHeader mh;
            mh.sequence = loadLE<uint32_t>(s) % 1024 + ((s[4] & 0x80) ? 0xFFFFFF00u : 0);
            mh.channel = static_cast<uint8_t>(s[4] % 34);
            mh.payloadLength = static_cast<uint16_t>(len);
            mh.store(h);
            dgram.assign(h, h + sizeof h);
        }
        dgram.insert(dgram.end(), data + pos, data + pos + len);
        pos += len;
        switch (ctl & 0x03) {
        case 0: buffer.handleDatagram(relayAddr, 7000, dgram.data(), dgram.size()); break;
        case 1: sender.buffer().handleDatagram(relayAddr, 7000, dgram.data(), dgram.size()); break;
        case 2: receiver.directory().handleDatagram(relayAddr, 7001, dgram.data(), dgram.size()); break;
        case 3: receiver.media().handleDatagram(relayAddr, 7000, dgram.data(), dgram.size()); break;
        }
        if (ctl & 0x08) sender.Send(static_cast<uint8_t>(1 + (ctl >> 6)), dgram.data(), dgram.size() % 300);
        if (ctl & 0x10) {
            clock.advance((ctl >> 5) * 700u);
            buffer.onRepeatTimer();
            sender.onTimer();
            receiver.onTimer();
        }
    }
    receiver.Stop();
    sender.Stop();
    return static_cast<int>(sink & 0);
}
