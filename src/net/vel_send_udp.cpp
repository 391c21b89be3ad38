/*
 * Keeps one relay send client and lets other threads send through it. The owner builds and removes
 * the client; lock_ guards each change of client_ and is held for the whole of a Send.
 */
#include "net/vel_send_udp.h"

namespace vel {

TvelSendUDP::TvelSendUDP(Clock& clock, std::string registrationKey)
    : clock_(clock), key_(std::move(registrationKey)) {}

TvelSendUDP::TvelSendUDP(Clock& clock, std::string registrationKey, TBufferUDP::SendFunction detachedSend)
    : clock_(clock), key_(std::move(registrationKey)), detachedSend_(std::move(detachedSend)) {}

TvelSendUDP::~TvelSendUDP() { Stop(); }

void TvelSendUDP::Start(int32_t senderValue, uint32_t relayAddr, int32_t session, uint16_t relayPort) {
    senderValue_ = senderValue;
    relayAddr_ = relayAddr;
    session_ = session;
    relayPort_ = relayPort;
    // Read without the lock: client_ changes only on the owner's thread, which is this one.
    if (client_) return;
    auto c = detachedSend_ ? std::make_unique<TSendClient>(clock_, key_, detachedSend_)
                           : std::make_unique<TSendClient>(clock_, key_);
    c->setBindAddress(bindAddress_);
    c->setSenderValue(senderValue);
    c->setSession(session);
    c->Start(relayAddr, relayPort);
    // The client is published only once set up and started, so Send can't meet a half-built one.
    vel::MutexLock lock(lock_);
    client_ = std::move(c);
}

void TvelSendUDP::Stop() {
    // Taking the lock waits out a running Send; later ones find client_ null and return false,
    // without waiting for the client to stop.
    std::unique_ptr<TSendClient> c;
    {
        vel::MutexLock lock(lock_);
        c = std::move(client_);
    }
    if (c) c->Stop();
}

bool TvelSendUDP::Send(uint8_t channel, const uint8_t* data, size_t len) {
    vel::MutexLock lock(lock_);
    if (!client_ || !client_->registered()) return false;
    return client_->Send(channel, data, len);
}

void TvelSendUDP::onTimer() {
    if (client_) client_->onTimer();
}

bool TvelSendUDP::running() const {
    vel::MutexLock lock(lock_);
    return static_cast<bool>(client_);
}

int TvelSendUDP::state() const {
    vel::MutexLock lock(lock_);
    return client_ ? client_->state() : TSendClient::kIdle;
}

} // namespace vel
