#pragma once
// Sending end of a media stream: registers with the media relay (3000, answered by 3001)
// and, once accepted, sends numbered media packets to it through its TBufferUDP, which also
// answers the relay's repeat requests from its rings.
//
// States: 0 idle, 1 registering, 2 registered, 3 refused, 4 no answer. Registration goes
// out at Start and on every 2000 ms timer step up to 10 more times; the 11th step without
// an answer closes the socket (state 4). Answers arrive on the socket thread; Start, Stop
// and onTimer() run on the owner's thread; Send() on any thread.
#include <cstdint>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "net/buffer_udp.h"
#include "net/relay_signup.h"
#include "core/thread_safety.h"

namespace vel {

class TSendClient {
public:
    using State = RelaySignup::State;
    using enum RelaySignup::State;
    static constexpr uint32_t kRegisterIntervalMs = RelaySignup::kRegisterIntervalMs;
    static constexpr int kMaxRetries = RelaySignup::kMaxRetries;

    // registrationKey: the key shared with the relays (setting RegistrationKey).
    TSendClient(Clock& clock, std::string registrationKey);
    // Detached: no socket; datagrams go to the function, answers come in through
    // buffer().handleDatagram().
    TSendClient(Clock& clock, std::string registrationKey, TBufferUDP::SendFunction detachedSend);
    ~TSendClient();
    TSendClient(const TSendClient&) = delete;
    TSendClient& operator=(const TSendClient&) = delete;

    // Remembered for the next Start.
    void setSenderValue(int32_t value) { senderValue_ = value; }
    void setSession(int32_t session) { session_ = session; }
    void setBindAddress(uint32_t addr) { buffer_.setBindAddress(addr); }

    // Stops, opens the socket on an ephemeral port and sends the first registration.
    void Start(uint32_t relayAddr, uint16_t relayPort);
    void Stop();
    // One media packet to the relay; false (nothing sent) unless registered.
    bool Send(uint8_t channel, const uint8_t* data, size_t len);
    // Owner's step, at least every 100 ms: registration retries and the repeat step.
    void onTimer();

    int state() const { return signup_.state(); }
    bool registered() const { return signup_.registered(); }
    int tries() const { return signup_.tries(); }
    TBufferUDP& buffer() { return buffer_; }

private:
    void init();
    void sendRegistration() VEL_REQUIRES(lock_);
    void handleAnswer(const uint8_t* data, size_t len);

    Clock& clock_;
    std::string key_;
    TBufferUDP buffer_;
    vel::Mutex lock_;
    uint32_t relayAddr_ = 0;
    uint16_t relayPort_ = 0;
    int32_t senderValue_ = 0;
    int32_t session_ = 0;
    RelaySignup signup_;
};

} // namespace vel
