// links: room_net room_core
// Cost per datagram of the media buffer's paths, each against a named peer measured in the
// same run on the same data, with the sockets taken out (detached send functions):
//  - receive: TBufferUDP (numbering, gap table, 2% of packets missing) against the reliable
//    channel TPackUdp taking the same payloads as single-fragment messages (duplicate
//    filter, acknowledgement per fragment);
//  - send: TBufferUDP::SendPacket (lock, ring slot, header) against a bare copy of the
//    payload into a 2048-byte slot;
//  - repeat step: one onRepeatTimer() asking for 20 open gaps, against building, sending
//    and yielding after 20 requests directly.
// Prints nanoseconds per operation and the ratios; never pass/fail.
//
//   bench_relay_forwarding [--quick]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/clock.h"
#include "net/buffer_udp.h"
#include "net/pack_udp.h"
#include "net/relay_wire.h"

using namespace vel;

namespace {
volatile uint64_t gSink = 0;

template <class F>
double nsPer(size_t n, F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < n; ++i) f(i);
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / double(n);
}
} // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const size_t n = quick ? 20000 : 400000;
    const size_t payload = TPackUdp::kMaxFragmentData; // the largest single fragment
    const uint32_t peer = 0x0100007F;
    FakeClock clock;
    auto sink = [](uint32_t, uint16_t, const uint8_t* d, size_t len) { gSink = gSink + d[len - 1]; };

    // Receive: media packets with every 50th missing.
    std::vector<uint8_t> media(relay::kMediaHeaderSize + payload, 0x5A);
    TBufferUDP buffer(clock, sink);
    buffer.OnPacket = [](uint32_t, uint16_t, size_t len, const uint8_t* d) { gSink = gSink + d[len - 1]; };
    buffer.setActive(true);
    uint32_t seq = 0;
    const double recvOurs = nsPer(n, [&](size_t) {
        if (++seq % 50 == 0) ++seq;
        relay::MediaHeader h{seq, static_cast<uint16_t>(payload), 2};
        h.store(media.data());
        buffer.handleDatagram(peer, 7000, media.data(), media.size());
        if (seq % 1000 == 0) buffer.onRepeatTimer(); // keep the gap table from filling up
    });

    std::vector<uint8_t> frag(TPackUdp::kHeaderSize + payload, 0x5A);
    TPackUdp channel(clock, sink);
    channel.OnReceive = [](TPackUdp&, uint32_t, size_t len, const uint8_t* d, uint16_t) { gSink = gSink + d[len - 1]; };
    channel.setActive(true);
    const double recvPeer = nsPer(n, [&](size_t i) {
        storeLE<int32_t>(frag.data(), TPackUdp::kMarker);
        storeLE<uint16_t>(frag.data() + 4, TPackUdp::kKindData);
        storeLE<int32_t>(frag.data() + 6, static_cast<int32_t>(i + 1));
        storeLE<uint16_t>(frag.data() + 10, static_cast<uint16_t>(i % 65530));
        storeLE<uint16_t>(frag.data() + 12, static_cast<uint16_t>(payload));
        storeLE<uint16_t>(frag.data() + 14, 0);
        storeLE<uint16_t>(frag.data() + 16, static_cast<uint16_t>(payload));
        channel.handleDatagram(peer, 7000, frag.data(), frag.size());
    });

    // Send.
    std::vector<uint8_t> data(payload, 0x33);
    const double sendOurs = nsPer(n, [&](size_t) { buffer.SendPacket(peer, 7000, 2, data.data(), data.size()); });
    std::vector<uint8_t> slot(2048);
    const double sendPeer = nsPer(n, [&](size_t i) {
        storeLE<uint32_t>(slot.data() + 4, static_cast<uint32_t>(i));
        std::memcpy(slot.data() + relay::kMediaHeaderSize, data.data(), data.size());
        sink(peer, 7000, slot.data(), relay::kMediaHeaderSize + data.size());
    });

    // Repeat step: 20 gaps on channel 1, re-opened every round; against an idle table scan.
    TBufferUDP rep(clock, sink);
    rep.setActive(true);
    const size_t rounds = quick ? 200 : 5000;
    uint32_t base = 0;
    const double stepGaps = nsPer(rounds, [&](size_t) {
        for (uint32_t k = 0; k < 20; ++k) {
            relay::MediaHeader h{base + 2 * k + 2, 1, 1};
            uint8_t d[relay::kMediaHeaderSize + 1] = {};
            h.store(d);
            rep.handleDatagram(peer, 7000, d, sizeof d);
        }
        base += 40;
        rep.onRepeatTimer();
        clock.advance(501);
        rep.onRepeatTimer();
    }) / 2.0;
    // Peer: the step's unavoidable work alone, 20 requests built, sent and yielded after.
    const double stepIdle = nsPer(rounds, [&](size_t r) {
        for (uint32_t k = 0; k < 20; ++k) {
            const auto req = relay::repeatRequest(static_cast<uint32_t>(r) + k, 1);
            sink(peer, 7000, req.data(), req.size());
            std::this_thread::yield();
        }
    });

    std::printf("receive  TBufferUDP %8.1f ns/datagram   TPackUdp (peer) %8.1f ns   ratio %.2f\n", recvOurs, recvPeer,
                recvOurs / recvPeer);
    std::printf("send     TBufferUDP %8.1f ns/packet     bare copy (peer) %7.1f ns   ratio %.2f\n", sendOurs, sendPeer,
                sendOurs / sendPeer);
    std::printf("repeat   step with 20 gaps %8.1f ns       bare requests (peer) %7.1f ns   ratio %.2f\n", stepGaps,
                stepIdle, stepIdle > 0 ? stepGaps / stepIdle : 0.0);
    return static_cast<int>(gSink & 0);
}
