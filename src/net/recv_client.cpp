/*
 * Gets a media stream by way of two UDP buffers: the directory exchange yields a relay address,
 * which the media buffer then uses to subscribe with the channel mask. signup_ holds the state and
 * the schedule; directory answers and the owner's timer step both move it on under lock_. Buffers
 * are closed only after lock_ is let go, with a local flag carrying the decision out of the locked
 * block. Start runs Stop first, so each run begins unregistered.
 */
#include "net/recv_client.h"

#include <cstring>
#include <exception>
#include <string>

#include "core/bytes.h"
#include "core/codecs.h"
#include "core/log.h"

namespace vel {

TRecvClient::TRecvClient(Clock& clock, std::string registrationKey)
    : clock_(clock), key_(std::move(registrationKey)), directory_(clock, 1, 64), media_(clock) {
    init();
}

// The send function goes to both buffers, so it is not moved into the first one.
TRecvClient::TRecvClient(Clock& clock, std::string registrationKey, TBufferUDP::SendFunction detachedSend)
    : clock_(clock), key_(std::move(registrationKey)), directory_(clock, detachedSend, 1, 64),
      media_(clock, detachedSend) {
    init();
}

// The lambdas hold this, so the object has to stay where it was built; the deleted copy operations
// see to that.
void TRecvClient::init() {
    directory_.OnReceive = [this](uint32_t, uint16_t, size_t len, const uint8_t* data) { handleDirectory(data, len); };
    media_.OnPacket = [this](uint32_t, uint16_t, size_t len, const uint8_t* packet) { handleMedia(packet, len); };
}

TRecvClient::~TRecvClient() {
    // An exception leaving a destructor would end the process, so one from Stop is dropped here.
    try {
        Stop();
    } catch (...) {
    }
}

void TRecvClient::setBindAddress(uint32_t addr) {
    directory_.setBindAddress(addr);
    media_.setBindAddress(addr);
}

std::string TRecvClient::relayText() const {
    vel::MutexLock lock(lock_);
    // The 200-byte field may be full with no terminating zero, so the array size bounds the
    // search.
    return std::string(relayText_, strnlen(relayText_, sizeof relayText_));
}

void TRecvClient::sendRegistration() {
    const auto text = encodeSalted(std::to_string(session_), key_);
    const auto reg = relay::registration(relay::kReceiverRegister, text, userId_);
    directory_.SendRaw(directoryAddr_, directoryPort_, reg.data(), reg.size());
}

void TRecvClient::sendSubscription() {
    // The datagram carries the whole mask, not a change, so the next refresh also makes up for a
    // lost one.
    const auto sub = relay::subscription(userId_, mask_);
    media_.SendRaw(relayAddr_, relayPort_, sub.data(), sub.size());
}

void TRecvClient::Start(uint32_t directoryAddr, uint16_t directoryPort) {
    Stop();
    vel::MutexLock lock(lock_);
    directoryAddr_ = directoryAddr;
    directoryPort_ = directoryPort;
    signup_.begin(clock_.tickMs());
    try {
        directory_.setPort(0);
        directory_.setActive(true);
    } catch (const std::exception& e) {
        debugMessage(std::string("TRecvClient.Start: ") + e.what());
        signup_.giveUp();
        return;
    }
    sendRegistration();
}

void TRecvClient::Stop() {
    // The directory socket first: once its thread has ended no answer can register us
    // behind our back.
    directory_.setActive(false);
    bool unsubscribe;
    {
        vel::MutexLock lock(lock_);
        // Read before stop() clears the registered flag.
        unsubscribe = signup_.registered() && media_.active();
        signup_.stop();
    }
    if (unsubscribe) {
        const auto unsub = relay::unsubscription(userId_);
        // Sent twice because a datagram can get lost, and before the media buffer closes below.
        media_.SendRaw(relayAddr_, relayPort_, unsub.data(), unsub.size());
        media_.SendRaw(relayAddr_, relayPort_, unsub.data(), unsub.size());
    }
    media_.setActive(false);
}

void TRecvClient::SetChannel(uint8_t channel, bool on) {
    int32_t mask;
    if (channel == 0) {
        mask = on ? relay::kAllChannels : 0;
    } else if (relay::validChannel(channel)) {
        // Channel 3 gives bit 4: a mask of 1 becomes 5 when on and 1 again when off. The shift is
        // unsigned so that channel 32 reaches the top bit without signed overflow.
        const uint32_t bit = uint32_t{1} << (channel - 1);
        mask = static_cast<int32_t>(on ? (static_cast<uint32_t>(mask_) | bit) : (static_cast<uint32_t>(mask_) & ~bit));
    } else {
        return;
    }
    vel::MutexLock lock(lock_);
    if (mask == mask_) return;
    mask_ = mask;
    // While unregistered the mask is only stored; handleDirectory sends it once an answer is
    // accepted.
    if (signup_.registered()) sendSubscription();
}

void TRecvClient::onTimer() {
    directory_.onTimer();
    media_.onTimer();
    bool close = false;
    {
        vel::MutexLock lock(lock_);
        switch (signup_.step(clock_.tickMs())) {
        case RelaySignup::Step::Resend: sendRegistration(); break;
        case RelaySignup::Step::GiveUp: close = true; break;
        case RelaySignup::Step::Refresh: sendSubscription(); break;
        case RelaySignup::Step::Wait: break;
        }
    }
    // Closed without lock_, as the directory thread may be waiting for it in handleDirectory.
    if (close) directory_.setActive(false);
}

void TRecvClient::handleDirectory(const uint8_t* data, size_t len) {
    // The exact length is tested first, so the reads below stay inside: the text ends at 18 + 200
    // = 218.
    if (len != relay::kReceiverAnswerSize || loadLE<int32_t>(data) != relay::kReceiverAnswer) return;
    const uint32_t addr = loadLE<uint32_t>(data + 12);
    const uint16_t port = loadLE<uint16_t>(data + 16);
    bool close = false;
    {
        vel::MutexLock lock(lock_);
        if (addr != 0) {
            relayAddr_ = addr;
            relayPort_ = port;
            std::memcpy(relayText_, data + 18, relay::kRelayTextSize);
            try {
                media_.setPort(0);
                media_.setActive(true); // an open media socket stays as it is
            } catch (const std::exception& e) {
                // Without accept() a registering client keeps its retry schedule, so a later
                // answer can try the socket again.
                debugMessage(std::string("TRecvClient media socket: ") + e.what());
                return;
            }
            signup_.accept(clock_.tickMs(), kSubscribeIntervalMs);
            sendSubscription();
        } else {
            // False once registered, so a late refusal leaves the directory buffer open.
            close = signup_.refuse();
        }
    }
    if (close) directory_.setActive(false);
}

void TRecvClient::handleMedia(const uint8_t* packet, size_t len) {
    relay::MediaHeader h;
    // parse() has matched the length to the header, so the payload lies wholly inside: 111 bytes
    // hold 100.
    if (!relay::MediaHeader::parse(packet, len, h)) return;
    if (OnData) OnData(*this, h.channel, h.payloadLength, packet + relay::kMediaHeaderSize);
}

} // namespace vel
