// links: communityd_lib room_proto room_net room_core
// The relay directory's and the media relay's datagram handlers, without sockets. Each run
// starts from a live stream (a registered sender, a subscribed viewer, a few packets in the
// ring) so that the input reaches forwarding, repeats and expiry, then feeds datagrams cut
// from the input: [selector][length][bytes]. The selector picks the port (directory or
// relay), one of four source endpoints and a clock step.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/codecs.h"
#include "net/relay_wire.h"
#include "server/relay_server.h"

using namespace vel;
using namespace vel::server;

namespace {

const std::string kKey = BuiltInKeys{}.registration;

std::optional<int32_t> check(std::string_view text) {
    if (sessionTextMatches(text, 4242)) return 900;
    if (sessionTextMatches(text, 1234567890)) return 901;
    return std::nullopt;
}

template <size_t N>
void feed(MediaRelay& r, bool directory, Peer from, const std::array<uint8_t, N>& d) {
    directory ? r.onDirectoryDatagram(from, d.data(), d.size()) : r.onRelayDatagram(from, d.data(), d.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FakeClock clock(5000);
    RelayOptions o;
    o.address = 0x0100007F;
    o.ringSlots = 16;
    o.maxPacketsPerSecond = 50;
    uint64_t sent = 0;
    MediaRelay relay(clock, o, check, [&](MediaRelay::Port, Peer, const uint8_t* d, size_t n) {
        if (n) sent += d[0];
    });
    const Peer peers[4] = {{0x0200007F, 4000}, {0x0300007F, 5000}, {0x0300007F, 5001}, {0x0400007F, 6000}};
    feed(relay, false, peers[0], relay::registration(relay::kSenderRegister, encodeSalted("4242", kKey), 7));
    feed(relay, true, peers[1], relay::registration(relay::kReceiverRegister, encodeSalted("4242", kKey), 900));
    feed(relay, false, peers[2], relay::subscription(900, relay::kAllChannels));
    for (uint32_t s = 0; s < 4; ++s) {
        std::array<uint8_t, relay::kMediaHeaderSize + 1> m{};
        relay::MediaHeader{s * 2, 1, relay::kAudioChannel}.store(m.data());
        feed(relay, false, peers[0], m);
    }

    // An odd first byte: relay datagrams are handed over in received batches of up to
    // eight, their forwards leaving through the batch send.
    const bool batched = size > 0 && (data[0] & 1);
    relay.setBatchSend([&](const TUDPOutgoing* d, size_t n) {
        for (size_t k = 0; k < n; ++k)
            if (d[k].headLen) sent += static_cast<const uint8_t*>(d[k].head)[0];
    });
    std::vector<Bytes> held;
    auto flush = [&] {
        std::vector<TUDPDatagram> batch;
        for (size_t k = 0; k < held.size(); ++k)
            batch.push_back({held[k].data(), held[k].size(), held[k].size(), peers[k % 4].addr, peers[k % 4].port});
        relay.onRelayBatch(batch.data(), batch.size());
        held.clear();
    };
    size_t i = batched ? 1 : 0;
    while (i + 2 <= size) {
        const uint8_t sel = data[i];
        const size_t len = data[i + 1] + ((sel & 0x80) ? 256u : 0u);
        i += 2;
        const size_t n = len < size - i ? len : size - i;
        const Peer from = peers[(sel >> 1) & 3];
        if (sel & 1) {
            relay.onDirectoryDatagram(from, data + i, n);
        } else if (batched) {
            held.emplace_back(data + i, data + i + n);
            if (held.size() == 8) flush();
        } else {
            relay.onRelayDatagram(from, data + i, n);
        }
        i += n;
        clock.advance(uint32_t(sel & 0x70) * 400); // up to 44.8 s a step: expiry is reached
        relay.onTick();
    }
    flush();
    return sent == 0xFFFFFFFFFFFFFFFFull ? 1 : 0;
}
