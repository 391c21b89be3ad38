/*
 * Runs one relay receive client and passes its payloads to OnAVPack. Start sets up a fresh client
 * and hooks OnData, so data goes from the client's receive threads through that hook to the
 * handler. active_ and local_ are atomic because both the owner and those threads use them.
 */
#include "net/vel_recv_udp.h"

#include "net/relay_wire.h"

namespace vel {

TvelRecvUDP::TvelRecvUDP(Clock& clock, std::string registrationKey)
    : clock_(clock), key_(std::move(registrationKey)) {}

TvelRecvUDP::TvelRecvUDP(Clock& clock, std::string registrationKey, TBufferUDP::SendFunction detachedSend)
    : clock_(clock), key_(std::move(registrationKey)), detachedSend_(std::move(detachedSend)) {}

TvelRecvUDP::~TvelRecvUDP() { Stop(); }

void TvelRecvUDP::Start(int32_t userId, bool local, int32_t session, bool audioOn, bool videoOn,
                        uint16_t directoryPort, uint32_t directoryAddr) {
    // Ends the old client's threads before the fields that a handler can read through the sender
    // change.
    Stop();
    userId_ = userId;
    local_ = local;
    session_ = session;
    audioOn_ = audioOn;
    videoOn_ = videoOn;
    directoryPort_ = directoryPort;
    directoryAddr_ = directoryAddr;
    client_ = detachedSend_ ? std::make_unique<TRecvClient>(clock_, key_, detachedSend_)
                            : std::make_unique<TRecvClient>(clock_, key_);
    client_->setBindAddress(bindAddress_);
    client_->setUser(userId);
    client_->setSession(session);
    if (videoOn && !local) client_->SetChannel(relay::kVideoChannel, true);
    if (audioOn && !local) client_->SetChannel(relay::kAudioChannel, true);
    client_->OnData = [this](TRecvClient&, uint8_t channel, size_t len, const uint8_t* payload) {
        if (active_ && !local_ && OnAVPack) OnAVPack(*this, channel, payload, len);
    };
    // Set before the client starts, or the hook would drop payloads that arrive at once.
    active_ = true;
    client_->Start(directoryAddr, directoryPort);
}

void TvelRecvUDP::Stop() {
    // Cleared first, so payloads that arrive while the client is stopping are dropped.
    active_ = false;
    if (!client_) return;
    client_->Stop(); // joins both receive threads: no OnData runs after this
    client_.reset();
}

void TvelRecvUDP::onTimer() {
    if (client_) client_->onTimer();
}

} // namespace vel
