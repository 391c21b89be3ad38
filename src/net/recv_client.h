#pragma once
// Receiving end of a media stream: asks the relay directory (1501) which relay serves the
// wanted user's stream, and on the answer (1502) opens its media socket, subscribes there
// (1001 with the channel mask) and hands every media payload to OnData.
//
// States as the sender's: 0 idle, 1 registering, 2 registered, 3 refused, 4 no answer.
// While registering the timer step (2000 ms) resends 1501 up to 10 times, then gives up;
// once registered it repeats the subscription every 30000 ms. Stop unsubscribes (1002,
// twice). The directory answer arrives on the directory socket's thread, media on the
// media socket's thread; Start, Stop, SetChannel and onTimer() run on the owner's thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "net/buffer_udp.h"
#include "net/relay_signup.h"
#include "net/relay_wire.h"
#include "core/thread_safety.h"

namespace vel {

class TRecvClient {
public:
    using State = RelaySignup::State;
    using enum RelaySignup::State;
    static constexpr uint32_t kRegisterIntervalMs = RelaySignup::kRegisterIntervalMs;
    static constexpr uint32_t kSubscribeIntervalMs = 30000;
    static constexpr int kMaxRetries = RelaySignup::kMaxRetries;

    // (client, channel, payload length, payload); runs on the media socket's thread, the
    // payload is valid only during the call.
    using DataHandler = std::function<void(TRecvClient&, uint8_t channel, size_t len, const uint8_t* payload)>;

    TRecvClient(Clock& clock, std::string registrationKey);
    // Detached: no sockets; both channels send through the function, answers come in
    // through directory().handleDatagram() and media().handleDatagram().
    TRecvClient(Clock& clock, std::string registrationKey, TBufferUDP::SendFunction detachedSend);
    ~TRecvClient();
    TRecvClient(const TRecvClient&) = delete;
    TRecvClient& operator=(const TRecvClient&) = delete;

    // Remembered for the next Start.
    void setUser(int32_t userId) { userId_ = userId; }
    void setSession(int32_t session) { session_ = session; }
    void setBindAddress(uint32_t addr);

    void Start(uint32_t directoryAddr, uint16_t directoryPort);
    void Stop();
    // Channel 1..32 on or off; channel 0 means every channel (mask 0xFFFFFF or 0).
    // A changed mask is sent at once while registered.
    void SetChannel(uint8_t channel, bool on);
    // Owner's step, at least every 100 ms: directory retries, subscription refresh and
    // the media buffer's repeat step.
    void onTimer();

    int state() const { return signup_.state(); }
    bool registered() const { return signup_.registered(); }
    int32_t channelMask() const { return mask_; }
    uint32_t relayAddress() const { return relayAddr_; }
    uint16_t relayPort() const { return relayPort_; }
    std::string relayText() const;
    TBufferUDP& directory() { return directory_; }
    TBufferUDP& media() { return media_; }

    DataHandler OnData;

private:
    void init();
    void sendRegistration() VEL_REQUIRES(lock_);
    void sendSubscription() VEL_REQUIRES(lock_);
    void handleDirectory(const uint8_t* data, size_t len);
    void handleMedia(const uint8_t* packet, size_t len);

    Clock& clock_;
    std::string key_;
    // The directory socket is a TBufferUDP used only for its raw path, so that a refusal
    // handled on its own receive thread can stop it safely.
    TBufferUDP directory_;
    TBufferUDP media_;
    mutable vel::Mutex lock_;
    int32_t userId_ = 0;
    int32_t session_ = 0;
    uint32_t directoryAddr_ = 0;
    uint16_t directoryPort_ = 0;
    std::atomic<uint32_t> relayAddr_{0};
    std::atomic<uint16_t> relayPort_{0};
    char relayText_[relay::kRelayTextSize] VEL_GUARDED_BY(lock_) = {};
    RelaySignup signup_;
    std::atomic<int32_t> mask_{0};
};

} // namespace vel
