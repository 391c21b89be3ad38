#pragma once
// The media send channel of the audio-video sender: one TSendClient while started.
// Start and Stop run on the owner's thread, Send on the capture and encoder threads;
// one lock keeps Send off a client that Stop is taking away.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/client_config.h"
#include "core/clock.h"
#include "net/send_client.h"
#include "core/thread_safety.h"

namespace vel {

class TvelSendUDP {
public:
    explicit TvelSendUDP(Clock& clock = SystemClock::instance(),
                         std::string registrationKey = BuiltInKeys{}.registration);
    // Detached (tests): the client sends through the function and has no socket.
    TvelSendUDP(Clock& clock, std::string registrationKey, TBufferUDP::SendFunction detachedSend);
    ~TvelSendUDP();
    TvelSendUDP(const TvelSendUDP&) = delete;
    TvelSendUDP& operator=(const TvelSendUDP&) = delete;

    // Local address the socket binds (network order; 0 = any), for the next Start.
    void setBindAddress(uint32_t addr) { bindAddress_ = addr; }

    // Remembers the values; creates and starts a client unless one exists already.
    void Start(int32_t senderValue, uint32_t relayAddr, int32_t session, uint16_t relayPort);
    void Stop();
    // Passes the payload on only while a client exists and is registered.
    bool Send(uint8_t channel, const uint8_t* data, size_t len);
    // Owner's step, at least every 100 ms.
    void onTimer();

    bool running() const;
    int state() const; // the client's state, 0 without a client
    // The client itself (nullptr when stopped); owner's thread only.
    TSendClient* client() { return client_.get(); }

private:
    Clock& clock_;
    std::string key_;
    TBufferUDP::SendFunction detachedSend_;
    uint32_t bindAddress_ = 0;
    int32_t senderValue_ = 0;
    uint32_t relayAddr_ = 0;
    int32_t session_ = 0;
    uint16_t relayPort_ = 0;
    mutable vel::Mutex lock_;
    std::unique_ptr<TSendClient> client_;
};

} // namespace vel
