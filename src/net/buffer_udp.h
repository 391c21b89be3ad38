#pragma once
// Numbered media packets over UDP with repair by repeat requests.
//
// Sending: per channel (1..32) a ring of slots (200 x 2048 by default, allocated by
// prepareChannel() or else on the channel's first send) keeps the recent packets; a repeat request names a sequence number
// and is answered from the ring while the slot still holds that number.
// Receiving: per channel the highest sequence number seen and a table of 1000 missing
// numbers; the 100 ms repeat step asks for each missing number at most twice, 500 ms apart,
// and forgets it after that. Jumps of more than 300 numbers resynchronise the channel.
// Datagrams that are neither media packets nor repeat requests go to OnReceive untouched.
//
// Threads: SendPacket() from any thread; handleDatagram(), OnPacket and OnReceive on the
// socket's receive thread; setActive(), onTimer() and onRepeatTimer() on the owner's thread.
// One lock covers rings and tables; callbacks run outside it. Deactivating from inside a
// callback of this object stops it at once and closes the socket on the owner's next call.
// A detached buffer (constructed with a send function) has no socket: tests and fuzzers
// feed handleDatagram() and capture what it sends.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "net/relay_wire.h"
#include "net/udp_socket.h"
#include "core/thread_safety.h"

namespace vel {

class TBufferUDP {
public:
    static constexpr size_t kChannels = 32;
    static constexpr size_t kDefaultSlotCount = 200;
    static constexpr size_t kDefaultSlotSize = 2048;
    static constexpr size_t kMissingSlots = 1000;
    static constexpr uint32_t kLastSequence = 0xFFFFFFFAu;
    static constexpr uint32_t kResyncDistance = 300;
    static constexpr uint32_t kRepeatTimerMs = 100;
    static constexpr uint32_t kRepeatIntervalMs = 500;
    static constexpr uint8_t kMaxRepeats = 2;
    static constexpr uint32_t kSilentChannelMs = 180000;
    static constexpr uint32_t kEchoLimit = 11;

    // (source address, source port, length, datagram); valid only during the call.
    using PacketHandler = std::function<void(uint32_t addr, uint16_t port, size_t len, const uint8_t* packet)>;
    using ReceiveHandler = std::function<void(uint32_t addr, uint16_t port, size_t len, const uint8_t* data)>;
    using SendFunction = std::function<void(uint32_t addr, uint16_t port, const uint8_t* data, size_t len)>;

    explicit TBufferUDP(Clock& clock = SystemClock::instance(), size_t slotCount = kDefaultSlotCount,
                        size_t slotSize = kDefaultSlotSize);
    TBufferUDP(Clock& clock, SendFunction detachedSend, size_t slotCount = kDefaultSlotCount,
               size_t slotSize = kDefaultSlotSize);
    ~TBufferUDP();
    TBufferUDP(const TBufferUDP&) = delete;
    TBufferUDP& operator=(const TBufferUDP&) = delete;

    bool active() const { return active_; }
    // On a change: clears every channel's numbers, times, missing table and echo count,
    // and opens (on Port; 0 = ephemeral) or closes the socket. May throw TUDPException
    // when the socket cannot be opened (the buffer then stays inactive).
    void setActive(bool on);
    bool detached() const { return static_cast<bool>(detachedSend_); }
    // The socket itself; after a deactivation from a callback it stays open (receiving
    // nothing) until the owner's next call.
    bool socketOpen() const { return udp_.active(); }

    uint16_t port() const { return port_; }
    void setPort(uint16_t port) { port_ = port; }
    uint16_t localPort() const { return udp_.localPort(); }
    void setBindAddress(uint32_t addr) { udp_.setBindAddress(addr); }

    // Largest payload one slot carries.
    size_t maxPayload() const { return slotSize_ - relay::kMediaHeaderSize; }

    // Numbers, stores in the ring and sends one media packet to addr:port. False (nothing
    // sent) for a channel outside 1..32, a payload over maxPayload() or an inactive buffer.
    bool SendPacket(uint32_t addr, uint16_t port, uint8_t channel, const uint8_t* data, size_t len);
    // Allocates the channel's ring now, so that its first packet does not pay for it (a
    // voice stream's first frame sets the listener's playout delay). False for a channel
    // outside 1..32 or when the memory is not there (the first send tries again).
    bool prepareChannel(uint8_t channel);
    // One datagram as it is (registrations and subscriptions share the socket).
    void SendRaw(uint32_t addr, uint16_t port, const void* data, size_t len);

    // Entry point of every received datagram (the socket calls it). Ignored while inactive.
    void handleDatagram(uint32_t addr, uint16_t port, const uint8_t* data, size_t len);

    // The owner's step; call it at least every 100 ms. Closes a socket left open by a
    // deactivation from a callback and runs onRepeatTimer() once 100 ms have passed.
    void onTimer();
    // The repeat step itself: asks for missing packets (see top). Nothing while inactive
    // or while another step is running.
    void onRepeatTimer();

    PacketHandler OnPacket;
    ReceiveHandler OnReceive;

    // Inspection, and a hook for tests to start numbering near the wrap.
    uint32_t nextSequence(uint8_t channel) const;
    void setNextSequence(uint8_t channel, uint32_t seq);
    uint32_t highestReceived(uint8_t channel) const;
    size_t missingCount(uint8_t channel) const;
    bool isMissing(uint8_t channel, uint32_t seq) const;
    bool hasRing(uint8_t channel) const;

private:
    // Trivial, so that a table is zero-filled in one go.
    struct Missing {
        uint32_t sequence;
        uint32_t addr;
        uint32_t lastRequest;
        uint16_t port;
        uint8_t requests;
        bool used;
    };
    struct Channel {
        std::unique_ptr<uint8_t[]> ring;
        uint32_t nextSend = 0;
        uint32_t highest = 0;
        uint32_t lastReceived = 0;
        bool heard = false;
        size_t missingUsed = 0;
        // kMissingSlots entries, made with the channel's first received packet.
        std::unique_ptr<Missing[]> missing;
    };

    void sendOut(uint32_t addr, uint16_t port, const uint8_t* data, size_t len);
    void reapSocket(); // lifecycle_ held, or on this buffer's own receive thread
    bool onOwnReceiveThread() const;
    // Lock held for the helpers below.
    uint8_t* slotFor(Channel& c, uint32_t seq) const VEL_REQUIRES(lock_);
    bool slotHolds(const Channel& c, uint32_t seq) const VEL_REQUIRES(lock_);
    void clearRing(Channel& c) VEL_REQUIRES(lock_);
    bool ensureRing(Channel& c) VEL_REQUIRES(lock_);
    void clearMissing(Channel& c) VEL_REQUIRES(lock_);
    void resetAll() VEL_REQUIRES(lock_);
    // Returns true when the packet is to be handed up.
    bool acceptMedia(uint32_t addr, uint16_t port, const relay::MediaHeader& h) VEL_REQUIRES(lock_);
    void answerRepeat(uint32_t addr, uint16_t port, uint32_t seq, uint8_t channel) VEL_EXCLUDES(lock_);
    void deliverRaw(uint32_t addr, uint16_t port, const uint8_t* data, size_t len);

    Clock& clock_;
    SendFunction detachedSend_;
    const size_t slotCount_;
    const size_t slotSize_;
    std::unique_ptr<Channel[]> channels_ VEL_GUARDED_BY(lock_);
    mutable vel::Mutex lock_;
    vel::Mutex lifecycle_; // setActive() and the closing of a left-over socket
    TUDP udp_;
    uint16_t port_ = 0;
    std::atomic<bool> active_{false};
    std::atomic<bool> repeatRunning_{false};
    uint32_t lastRepeatStep_ = 0;
    uint32_t echoCount_ VEL_GUARDED_BY(lock_) = 0;
};

} // namespace vel
