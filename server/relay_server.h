#pragma once
// The relay directory and the media relay of communityd.
//
// Directory (UDP, default port 8500): a viewer's 1501 names its own media session (salted
// text) and the member whose stream it wants. A session of a signed-in member earns the
// 1502 answer with the media relay's address and port, and a grant: for the lifetime that
// address may subscribe to that member's stream at the relay. Anything else is answered
// with address 0.
//
// Media relay (UDP, default port 8600):
//  - 3000 from a member's media socket: its session text names the member; the socket is
//    then that member's sender (a later registration of the member from another socket
//    replaces it and starts a fresh stream). Answer 3001 with status 0, or 1 when the
//    session is not a signed-in member's.
//  - media packets (0xF1234567) from a registered sender: kept in a per-channel ring of
//    recent packets and forwarded unchanged to every subscriber of the member whose mask
//    has the packet's channel. A packet whose number the ring already holds is a
//    duplicate and goes nowhere.
//  - 1001 / 1002 from a viewer's media socket: subscribe (member, channel mask) or leave.
//    A subscription needs the directory's grant for the viewer's address, or an existing
//    subscription of the same socket (the 30 s refresh).
//  - repeat requests (0xF7654321) from a subscriber: answered from the ring when it holds
//    the number (losses between relay and viewer). Otherwise the packet never reached the
//    relay: the request goes on to the sender (at most once per number every 200 ms, however
//    many viewers ask), whose ring answers to the relay; the answer is a packet the ring
//    lacks, so it is kept and fanned out to every subscriber like a new one. Every
//    subscriber missed it, since the relay never had it.
// Senders (refreshed by registrations and media), subscriptions (refreshed by 1001) and
// grants expire after 90 s. With a stream access check set, the directory grants a viewer
// a member's stream only while the check allows it, and grants and subscriptions whose
// check no longer holds are ended within a second (onTick). Every datagram of a wrong length or unknown kind is dropped.
//
// MediaRelay is the logic without sockets (tests and fuzzers feed it directly); its
// handlers may be called from several threads (one lock). RelayServer binds the two ports.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/client_config.h"
#include "core/clock.h"
#include "net/relay_wire.h"
#include "net/udp_socket.h"
#include "server/context.h"
#include "core/thread_safety.h"

namespace vel::server {

inline constexpr uint16_t kRelayDirectoryPort = 8500;
inline constexpr uint16_t kMediaRelayPort = 8600;

struct RelayOptions {
    uint32_t address = 0;                 // network order: bound, and handed out by the directory
    uint16_t directoryPort = kRelayDirectoryPort; // 0: ephemeral (tests, benchmarks)
    uint16_t relayPort = kMediaRelayPort;         // 0: ephemeral
    std::string registrationKey = BuiltInKeys{}.registration;
    uint32_t lifetimeMs = 90000;          // senders, subscriptions and grants without refresh
    size_t ringSlots = 200;               // per stream and channel, of 2048 bytes
    uint32_t maxPacketsPerSecond = 2000;  // per sender; 0 = unlimited
    int socketBufferBytes = 1 << 20;
};

// The decimal text of the media session carried by a registration, decoded from its
// salted hex form; nullopt unless it is well-formed hex that decodes to an optional '-'
// and 1..11 digits.
std::optional<std::string> decodeSessionText(std::string_view hex, std::string_view key);
// Whether the decoded text names this session. The registration field holds at most 20
// hex digits, so a longer decimal number arrives cut to its first 9 characters; such a
// text matches the sessions it is the beginning of.
bool sessionTextMatches(std::string_view text, int32_t session);

// The user ID of the signed-in member whose media session the decoded text names.
using MediaSessionCheck = std::function<std::optional<int32_t>(std::string_view sessionText)>;
// Whether a viewer may receive a member's stream now (the room rules). Called without the
// relay's lock held.
using StreamAccessCheck = std::function<bool(int32_t viewer, int32_t member)>;

class MediaRelay {
public:
    enum class Port { Directory, Relay };
    using SendFunction = std::function<void(Port from, Peer to, const uint8_t* data, size_t len)>;

    static constexpr uint32_t kUpstreamRepeatMs = 200;
    static constexpr uint32_t kResyncDistance = 300;
    static constexpr size_t kSlotSize = 2048;

    struct Stats {
        uint64_t forwarded = 0;        // media datagrams sent to subscribers
        uint64_t repeatsAnswered = 0;  // from the ring
        uint64_t repeatsUpstream = 0;  // passed on to senders
        uint64_t duplicates = 0;
        uint64_t dropped = 0;          // wrong length, unknown kind, unregistered, over the rate
        uint64_t refused = 0;          // registrations or directory requests refused
        uint64_t revoked = 0;          // grants and subscriptions ended by the access check
    };

    MediaRelay(Clock& clock, RelayOptions options, MediaSessionCheck check, SendFunction send);
    ~MediaRelay();
    MediaRelay(const MediaRelay&) = delete;
    MediaRelay& operator=(const MediaRelay&) = delete;

    // The relay port the directory hands out (the port actually bound).
    void setRelayPort(uint16_t port);
    // Set before traffic starts; without one every signed-in session is granted.
    void setAccessCheck(StreamAccessCheck check) { access_ = std::move(check); }

    void onDirectoryDatagram(Peer from, const uint8_t* data, size_t len);
    void onRelayDatagram(Peer from, const uint8_t* data, size_t len);
    // Sends datagrams from the relay port together (one system call where it can).
    using BatchSendFunction = std::function<void(const TUDPOutgoing* datagrams, size_t count)>;
    void setBatchSend(BatchSendFunction f) { batchSend_ = std::move(f); }
    // A batch of datagrams received together on the relay port, handled in order. The
    // media packets they fan out to are gathered and leave together at the end, grouped
    // by subscriber (each one's order kept), so that one subscriber's run of same-sized
    // packets passes through the system as one segmented send where it allows. Without a
    // batch send function, the same as onRelayDatagram for each.
    void onRelayBatch(const TUDPDatagram* datagrams, size_t count);
    // Expiry; call often (it paces itself to once a second).
    void onTick();

    // Tests: return true to lose a media datagram as if the network had, either one that
    // came in from a sender (before the ring) or one forwarded to a subscriber. Set before
    // traffic starts.
    std::function<bool(Peer from, const relay::MediaHeader&)> loseIncoming;
    std::function<bool(Peer to, const relay::MediaHeader&)> loseForward;

    Stats stats() const;
    size_t senderCount() const;
    size_t subscriptionCount() const;
    // The member whose sender this endpoint is, if any.
    std::optional<int32_t> senderOf(Peer endpoint) const;

private:
    struct Slot {
        uint32_t sequence = 0;
        uint32_t askedAt = 0;
        uint32_t askedSequence = 0;
        uint16_t length = 0;
        bool held = false;
        bool asked = false;
    };
    struct Ring {
        std::unique_ptr<uint8_t[]> data;
        std::unique_ptr<Slot[]> ringSlots;
        uint32_t highest = 0;
        bool any = false;
    };
    struct Subscriber {
        Peer peer;
        uint32_t mask = 0;
        uint32_t lastSeen = 0;
        int32_t viewer = 0;      // the signed-in member the grant was made for
    };
    struct Grant {
        uint32_t time = 0;
        int32_t viewer = 0;
    };
    struct Stream {
        bool hasSender = false;
        Peer sender;
        std::vector<Subscriber> subscribers;
        std::array<std::unique_ptr<Ring>, relay::kLastChannel> rings;
    };
    struct Sender {
        int32_t userId = 0;
        uint32_t lastSeen = 0;
        uint32_t windowStart = 0;
        uint32_t windowCount = 0;
    };

    static uint64_t key(Peer p) { return (uint64_t{p.addr} << 16) | p.port; }

    void directoryRequest(Peer from, const uint8_t* data) VEL_EXCLUDES(lock_);
    void registerSender(Peer from, const uint8_t* data) VEL_EXCLUDES(lock_);
    void media(Peer from, const uint8_t* data, size_t len, const relay::MediaHeader& h) VEL_EXCLUDES(lock_);
    void subscribe(Peer from, int32_t userId, uint32_t mask) VEL_EXCLUDES(lock_);
    void unsubscribe(Peer from, int32_t userId) VEL_EXCLUDES(lock_);
    void repeat(Peer from, uint32_t sequence, uint8_t channel) VEL_EXCLUDES(lock_);
    std::optional<int32_t> checkSession(const uint8_t* registration);
    void dropSender(uint64_t endpoint) VEL_REQUIRES(lock_);
    void clearRings(Stream& s) VEL_REQUIRES(lock_);
    Ring* ring(Stream& s, uint8_t channel) VEL_REQUIRES(lock_);
    void forgetIfEmpty(int32_t userId) VEL_REQUIRES(lock_);
    void unsubscribeLocked(Peer from, int32_t userId) VEL_REQUIRES(lock_);
    // Ends grants and subscriptions the access check no longer allows (once a second).
    void recheckAccess() VEL_EXCLUDES(lock_);
    void send(Port from, Peer to, const uint8_t* data, size_t len) {
        if (send_) send_(from, to, data, len);
    }

    Clock& clock_;
    const RelayOptions options_;
    MediaSessionCheck check_;
    SendFunction send_;
    BatchSendFunction batchSend_;
    std::atomic<uint16_t> relayPort_;
    mutable vel::Mutex lock_;
    std::unordered_map<int32_t, Stream> streams_ VEL_GUARDED_BY(lock_);          // by member
    std::unordered_map<uint64_t, Sender> senders_ VEL_GUARDED_BY(lock_);         // by sender endpoint
    std::unordered_map<uint64_t, std::vector<int32_t>> subscribedBy_ VEL_GUARDED_BY(lock_); // endpoint -> members
    std::unordered_map<uint64_t, Grant> grants_ VEL_GUARDED_BY(lock_);           // (address, member) -> grant
    StreamAccessCheck access_;
    uint32_t lastAccessCheck_ VEL_GUARDED_BY(lock_) = 0;
    uint32_t lastExpiry_ VEL_GUARDED_BY(lock_) = 0;
    Stats stats_ VEL_GUARDED_BY(lock_);
};

// The two sockets on the configured address around one MediaRelay.
class RelayServer {
public:
    RelayServer(Clock& clock, RelayOptions options, MediaSessionCheck check);
    ~RelayServer();

    // Binds the directory and the relay port; throws TUDPException when one cannot be bound.
    void start();
    void stop();
    void onTick() { relay_.onTick(); }

    uint16_t directoryPort() const { return directory_.localPort(); }
    uint16_t relayPort() const { return media_.localPort(); }
    MediaRelay& relay() { return relay_; }

private:
    void sendFrom(MediaRelay::Port from, Peer to, const uint8_t* data, size_t len);

    RelayOptions options_;
    TUDP directory_;
    TUDP media_;
    MediaRelay relay_;
};

} // namespace vel::server
