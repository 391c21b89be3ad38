/*
 * Registers a sender with a relay and lets media through only once that is accepted. Both share
 * buffer_: SendRaw carries the registration, SendPacket the media. Start and onTimer drive signup_
 * from the owner's thread, while handleAnswer settles it from the receive thread, both sides under
 * lock_. Start runs Stop first, which clears an earlier registration.
 */
#include "net/send_client.h"

#include <exception>
#include <string>

#include "core/bytes.h"
#include "core/codecs.h"
#include "core/log.h"
#include "net/relay_wire.h"

namespace vel {

TSendClient::TSendClient(Clock& clock, std::string registrationKey)
    : clock_(clock), key_(std::move(registrationKey)), buffer_(clock) {
    init();
}

TSendClient::TSendClient(Clock& clock, std::string registrationKey, TBufferUDP::SendFunction detachedSend)
    : clock_(clock), key_(std::move(registrationKey)), buffer_(clock, std::move(detachedSend)) {
    init();
}

void TSendClient::init() {
    buffer_.OnReceive = [this](uint32_t, uint16_t, size_t len, const uint8_t* data) { handleAnswer(data, len); };
}

TSendClient::~TSendClient() {
    try {
        Stop();
    } catch (...) {
    }
}

void TSendClient::sendRegistration() {
    const auto text = encodeSalted(std::to_string(session_), key_);
    const auto reg = relay::registration(relay::kSenderRegister, text, senderValue_);
    buffer_.SendRaw(relayAddr_, relayPort_, reg.data(), reg.size());
}

void TSendClient::Start(uint32_t relayAddr, uint16_t relayPort) {
    Stop();
    vel::MutexLock lock(lock_);
    relayAddr_ = relayAddr;
    relayPort_ = relayPort;
    // begin() comes before the socket opens, and an answer has to wait for lock_, so handleAnswer
    // finds the new run fully set up.
    signup_.begin(clock_.tickMs());
    try {
        buffer_.setPort(0);
        buffer_.setActive(true);
    } catch (const std::exception& e) {
        debugMessage(std::string("TSendClient.Start: ") + e.what());
        // The failed run ends in state 4 with its timer off, so onTimer sends no registration for
        // it.
        signup_.giveUp();
        return;
    }
    sendRegistration();
}

void TSendClient::Stop() {
    {
        vel::MutexLock lock(lock_);
        // Clearing the flag first makes Send turn down new packets before the buffer closes.
        signup_.stop();
    }
    // Outside the lock: closing joins the receive thread, which may be waiting for it.
    buffer_.setActive(false);
}

bool TSendClient::Send(uint8_t channel, const uint8_t* data, size_t len) {
    if (!signup_.registered()) return false;
    return buffer_.SendPacket(relayAddr_, relayPort_, channel, data, len);
}

void TSendClient::onTimer() {
    buffer_.onTimer();
    bool close = false;
    {
        vel::MutexLock lock(lock_);
        switch (signup_.step(clock_.tickMs())) {
        case RelaySignup::Step::Resend: sendRegistration(); break;
        case RelaySignup::Step::GiveUp: close = true; break;
        case RelaySignup::Step::Wait:
        case RelaySignup::Step::Refresh: break; // the sender keeps no refresh
        }
    }
    if (close) buffer_.setActive(false);
}

void TSendClient::handleAnswer(const uint8_t* data, size_t len) {
    if (len != relay::kSenderAnswerSize || loadLE<int32_t>(data) != relay::kSenderAnswer) return;
    const uint8_t status = data[4];
    const int32_t echo = loadLE<int32_t>(data + 5);
    bool close = false;
    {
        vel::MutexLock lock(lock_);
        // Status 0 with a different echo counts as a refusal too: with sender value 7, an echo of
        // 8 puts a registering client in state 3.
        if (status == 0 && echo == senderValue_) {
            // No refresh period is passed, so the timer stops here.
            signup_.accept(clock_.tickMs());
        } else {
            close = signup_.refuse();
        }
    }
    // From the receive thread this stops the buffer at once; the socket itself closes on
    // the owner's next step.
    if (close) buffer_.setActive(false);
}

} // namespace vel
