#pragma once
// Datagrams of the media relays: numbered media packets and repeat requests between the
// stream ends, registrations with the relay (senders) and the relay directory (receivers),
// subscriptions. Little-endian, packed; every byte not set is zero. Shared with the server.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace vel::relay {

inline constexpr uint32_t kMediaMagic = 0xF1234567u;
inline constexpr uint32_t kRepeatMagic = 0xF7654321u;
inline constexpr size_t kMediaHeaderSize = 11;
inline constexpr size_t kRepeatRequestSize = 9;
inline constexpr uint8_t kFirstChannel = 1;
inline constexpr uint8_t kLastChannel = 32;
inline constexpr uint8_t kVideoChannel = 1;
inline constexpr uint8_t kAudioChannel = 2;

inline constexpr int32_t kSenderRegister = 3000;
inline constexpr int32_t kSenderAnswer = 3001;
inline constexpr int32_t kReceiverRegister = 1501;
inline constexpr int32_t kReceiverAnswer = 1502;
inline constexpr int32_t kSubscribe = 1001;
inline constexpr int32_t kUnsubscribe = 1002;

inline constexpr size_t kRegistrationSize = 33;
inline constexpr size_t kSessionTextMax = 20;
inline constexpr size_t kSenderAnswerSize = 13;
inline constexpr size_t kReceiverAnswerSize = 218;
inline constexpr size_t kRelayTextSize = 200;
inline constexpr size_t kSubscribeSize = 12;
inline constexpr size_t kUnsubscribeSize = 8;
inline constexpr int32_t kAllChannels = 0xFFFFFF;

inline bool validChannel(unsigned ch) { return ch >= kFirstChannel && ch <= kLastChannel; }

// Header of a media packet; parse() accepts only a whole packet (length = payload + 11).
struct MediaHeader {
    uint32_t sequence = 0;
    uint16_t payloadLength = 0;
    uint8_t channel = 0;

    static bool parse(const uint8_t* d, size_t len, MediaHeader& h) {
        if (len < kMediaHeaderSize || loadLE<uint32_t>(d) != kMediaMagic) return false;
        h.sequence = loadLE<uint32_t>(d + 4);
        h.payloadLength = loadLE<uint16_t>(d + 8);
        h.channel = d[10];
        return len == size_t{h.payloadLength} + kMediaHeaderSize;
    }
    void store(uint8_t* d) const {
        storeLE<uint32_t>(d, kMediaMagic);
        storeLE<uint32_t>(d + 4, sequence);
        storeLE<uint16_t>(d + 8, payloadLength);
        d[10] = channel;
    }
};

inline std::array<uint8_t, kRepeatRequestSize> repeatRequest(uint32_t sequence, uint8_t channel) {
    std::array<uint8_t, kRepeatRequestSize> r{};
    storeLE<uint32_t>(r.data(), kRepeatMagic);
    storeLE<uint32_t>(r.data() + 4, sequence);
    r[8] = channel;
    return r;
}

// 3000 (sender, to the relay) or 1501 (receiver, to the directory): code, text[20] holding
// the encoded session text (cut at 20 bytes), value (sender value / wanted user ID), 0.
inline std::array<uint8_t, kRegistrationSize> registration(int32_t code, std::string_view sessionText, int32_t value) {
    std::array<uint8_t, kRegistrationSize> r{};
    storeLE<int32_t>(r.data(), code);
    const size_t n = sessionText.size() < kSessionTextMax ? sessionText.size() : kSessionTextMax;
    r[4] = static_cast<uint8_t>(n);
    if (n) std::memcpy(r.data() + 5, sessionText.data(), n);
    storeLE<int32_t>(r.data() + 25, value);
    return r;
}

inline std::array<uint8_t, kSenderAnswerSize> senderAnswer(uint8_t status, int32_t echo) {
    std::array<uint8_t, kSenderAnswerSize> r{};
    storeLE<int32_t>(r.data(), kSenderAnswer);
    r[4] = status;
    storeLE<int32_t>(r.data() + 5, echo);
    return r;
}

// 1502: relay address (network order, 0 = refused) at 12, port at 16, text at 18.
inline std::array<uint8_t, kReceiverAnswerSize> receiverAnswer(uint32_t relayAddr, uint16_t relayPort,
                                                               std::string_view text = {}) {
    std::array<uint8_t, kReceiverAnswerSize> r{};
    storeLE<int32_t>(r.data(), kReceiverAnswer);
    storeLE<uint32_t>(r.data() + 12, relayAddr);
    storeLE<uint16_t>(r.data() + 16, relayPort);
    const size_t n = text.size() < kRelayTextSize ? text.size() : kRelayTextSize;
    if (n) std::memcpy(r.data() + 18, text.data(), n);
    return r;
}

inline std::array<uint8_t, kSubscribeSize> subscription(int32_t userId, int32_t mask) {
    std::array<uint8_t, kSubscribeSize> r{};
    storeLE<int32_t>(r.data(), kSubscribe);
    storeLE<int32_t>(r.data() + 4, userId);
    storeLE<int32_t>(r.data() + 8, mask);
    return r;
}

inline std::array<uint8_t, kUnsubscribeSize> unsubscription(int32_t userId) {
    std::array<uint8_t, kUnsubscribeSize> r{};
    storeLE<int32_t>(r.data(), kUnsubscribe);
    storeLE<int32_t>(r.data() + 4, userId);
    return r;
}

} // namespace vel::relay
