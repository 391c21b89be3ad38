#pragma once
// The media receive channel of one audio-video view: one TRecvClient while started.
// OnAVPack is raised on the media socket's thread for every payload while Active is set
// and the view is not the local one (one's own microphone is not received back).
// Stop joins that thread: never call it from inside OnAVPack.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/client_config.h"
#include "core/clock.h"
#include "net/recv_client.h"

namespace vel {

class TvelRecvUDP {
public:
    // (sender, channel, payload, payload size); the payload is valid only during the call.
    using TOnAVPack = std::function<void(TvelRecvUDP& sender, uint8_t channel, const uint8_t* pack, size_t size)>;

    explicit TvelRecvUDP(Clock& clock = SystemClock::instance(),
                         std::string registrationKey = BuiltInKeys{}.registration);
    // Detached (tests): the client sends through the function and has no sockets.
    TvelRecvUDP(Clock& clock, std::string registrationKey, TBufferUDP::SendFunction detachedSend);
    ~TvelRecvUDP();
    TvelRecvUDP(const TvelRecvUDP&) = delete;
    TvelRecvUDP& operator=(const TvelRecvUDP&) = delete;

    // Local address the sockets bind (network order; 0 = any), for the next Start.
    void setBindAddress(uint32_t addr) { bindAddress_ = addr; }

    // Replaces any running client by a new one for the user's stream: video (channel 1)
    // and audio (channel 2) are subscribed as asked unless the view is local; then
    // registers with the relay directory.
    void Start(int32_t userId, bool local, int32_t session, bool audioOn, bool videoOn, uint16_t directoryPort,
               uint32_t directoryAddr);
    // Clears Active, unsubscribes and frees the client.
    void Stop();
    // Owner's step, at least every 100 ms.
    void onTimer();

    bool Active() const { return active_; }
    bool local() const { return local_; }
    int32_t userId() const { return userId_; }
    // The client itself (nullptr when stopped); owner's thread only.
    TRecvClient* client() { return client_.get(); }

    TOnAVPack OnAVPack;

private:
    Clock& clock_;
    std::string key_;
    TBufferUDP::SendFunction detachedSend_;
    uint32_t bindAddress_ = 0;
    int32_t userId_ = 0;
    int32_t session_ = 0;
    uint32_t directoryAddr_ = 0;
    uint16_t directoryPort_ = 0;
    bool audioOn_ = false;
    bool videoOn_ = false;
    std::atomic<bool> local_{false};
    std::atomic<bool> active_{false};
    std::unique_ptr<TRecvClient> client_;
};

} // namespace vel
