#pragma once
// Shared helpers of the relay tests: a capture of sent datagrams and packet builders.
#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "net/buffer_udp.h"
#include "net/relay_wire.h"

namespace vel::relaytest {

struct Sent {
    uint32_t addr;
    uint16_t port;
    Bytes data;
};

struct Capture {
    std::vector<Sent> sent;
    TBufferUDP::SendFunction fn() {
        return [this](uint32_t a, uint16_t p, const uint8_t* d, size_t n) { sent.push_back({a, p, Bytes(d, d + n)}); };
    }
    // Sequence numbers of the repeat requests sent, in order.
    std::vector<uint32_t> repeats() const {
        std::vector<uint32_t> out;
        for (const Sent& s : sent)
            if (s.data.size() == relay::kRepeatRequestSize && loadLE<uint32_t>(s.data.data()) == relay::kRepeatMagic)
                out.push_back(loadLE<uint32_t>(s.data.data() + 4));
        return out;
    }
    // Datagrams starting with the given int32 code.
    std::vector<Bytes> withCode(int32_t code) const {
        std::vector<Bytes> out;
        for (const Sent& s : sent)
            if (s.data.size() >= 4 && loadLE<int32_t>(s.data.data()) == code) out.push_back(s.data);
        return out;
    }
};

inline Bytes mediaPacket(uint32_t seq, uint8_t channel, const Bytes& payload = {0xAB}) {
    Bytes d(relay::kMediaHeaderSize + payload.size());
    relay::MediaHeader h;
    h.sequence = seq;
    h.payloadLength = static_cast<uint16_t>(payload.size());
    h.channel = channel;
    h.store(d.data());
    std::copy(payload.begin(), payload.end(), d.begin() + relay::kMediaHeaderSize);
    return d;
}

template <size_t N>
Bytes bytesOf(const std::array<uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

// Inverse of the salted registration text, as the relays compute it.
inline std::string unsalt(const std::string& hex, const std::string& key) {
    std::vector<unsigned> v;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) v.push_back(std::stoul(hex.substr(i, 2), nullptr, 16));
    std::string out;
    for (size_t i = 1; i < v.size(); ++i) {
        const unsigned k = static_cast<uint8_t>(key[(i - 1) % key.size()]);
        out.push_back(static_cast<char>((((v[i] ^ k) + 255u) - v[i - 1]) % 255u));
    }
    return out;
}

// The session text carried by a 33-byte registration.
inline std::string registrationText(const Bytes& reg) {
    return std::string(reinterpret_cast<const char*>(reg.data()) + 5, reg[4]);
}

} // namespace vel::relaytest
