#pragma once
// Reliable message channel over TUDP. Messages up to 65535 bytes go out as fragments of at
// most 800 bytes (kind 1000, 18-byte header); the receiver acknowledges every fragment
// (kind 1001, 10 bytes), drops copies it has already seen and reassembles the message.
// Unacknowledged fragments are sent again from the owner's 500 ms timer step, four sends
// in all, then forgotten. Datagrams without the channel marker pass through raw.
//
// Threads: Send() and onTimer() run on the owner's thread; handleDatagram() and OnReceive
// on the socket's receive thread. The pending lock and the reassembly lock are never held
// together. A detached channel (constructed with a send function) has no socket: tests and
// fuzzers feed handleDatagram() and capture what it sends; that send function must not feed
// the same channel back synchronously.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "net/block_memory.h"
#include "net/udp_socket.h"
#include "core/thread_safety.h"

namespace vel {

class TPackUdp {
public:
    static constexpr int32_t kMarker = -1;
    static constexpr uint16_t kKindData = 1000;
    static constexpr uint16_t kKindAck = 1001;
    static constexpr size_t kHeaderSize = 18;
    static constexpr size_t kAckSize = 10;
    static constexpr size_t kMaxFragmentData = 800;
    static constexpr size_t kMaxMessage = 65535;
    static constexpr int32_t kMaxSends = 4;
    static constexpr int32_t kLastMessageNumber = 65530;
    static constexpr int32_t kLastFragmentId = 0x7FFFFFFE;
    static constexpr size_t kFilterLimit = 5000;
    static constexpr uint32_t kTimerMs = 500;
    static constexpr uint32_t kSweepEveryTicks = 60;
    static constexpr uint32_t kPartialLifetimeMs = 600000;
    static constexpr size_t kBuckets = 1000;     // reassembly table
    static constexpr size_t kPendingBuckets = 1024; // pending table at start; doubles as it fills
    static constexpr size_t kMaxFragments = (kMaxMessage + kMaxFragmentData - 1) / kMaxFragmentData;
    // Longest a batch's hand-ups may hold back its acknowledgements (plus one handler call).
    static constexpr uint32_t kAckHoldMs = 2;

    // Bounds on the memory that partial messages may hold (a local setting: peers never see
    // it). Memory is charged as fragments arrive, never for the length a first fragment
    // claims. A peer opening more messages than maxOpenPerPeer loses its oldest open one;
    // when the charge over every peer passes maxBytes the oldest open messages go first.
    struct ReassemblyLimits {
        size_t maxOpenPerPeer = 256; // a sender may have this many long messages in flight
        size_t maxBytes = size_t{4} << 20;
    };
    // What one open message and one stored fragment are charged beyond the data bytes
    // (bookkeeping, the peer's entry and the allocator's own overhead).
    static constexpr size_t kOpenMessageCost = 192;
    static constexpr size_t kStoredFragmentCost = 48;

    // (channel, source address, length, data, source port); data valid during the call.
    using ReceiveHandler = std::function<void(TPackUdp&, uint32_t addr, size_t len, const uint8_t* data, uint16_t port)>;
    using SendFunction = std::function<void(uint32_t addr, uint16_t port, const uint8_t* data, size_t len)>;

    explicit TPackUdp(Clock& clock = SystemClock::instance());
    TPackUdp(Clock& clock, SendFunction detachedSend);
    ~TPackUdp();
    TPackUdp(const TPackUdp&) = delete;
    TPackUdp& operator=(const TPackUdp&) = delete;

    bool active() const { return active_; }
    // On: opens the socket on Port and starts the timer steps. Off: stops them, closes the
    // socket, forgets every pending fragment, partial message and filtered key, and resets
    // the fragment ID and message number to 0. Setting the current value does nothing.
    void setActive(bool on);

    uint16_t port() const { return port_; }
    void setPort(uint16_t port) { port_ = port; }
    uint16_t localPort() const { return udp_.localPort(); }
    void setBindAddress(uint32_t addr) { udp_.setBindAddress(addr); }
    TUDP& udp() { return udp_; }

    // reliable = false: one raw datagram. reliable = true: fragments as described above.
    // Returns false for a refused message (longer than 65535 bytes) and for a raw datagram
    // the socket did not send (its send buffer full, for one). A fragment that did not
    // leave stays pending with no send counted, so the resend schedule sends it again.
    bool Send(uint32_t addr, uint16_t port, bool reliable, const uint8_t* data, size_t len);

    // Sends made while a Burst is alive (owner's thread) are held and leave together when
    // the outermost Burst ends: one system call, and a run of same-sized datagrams to one
    // peer passes through the system as one segmented send. The datagrams are exactly those
    // Send would have sent at once, in the same order; fragments are pending from Send on.
    // For an owner that has several messages ready at the same moment.
    class Burst {
    public:
        explicit Burst(TPackUdp& channel) : channel_(channel) { ++channel_.burstDepth_; }
        ~Burst() {
            if (--channel_.burstDepth_ == 0) channel_.flushBurst();
        }
        Burst(const Burst&) = delete;
        Burst& operator=(const Burst&) = delete;

    private:
        TPackUdp& channel_;
    };

    // Message numbers per destination (off: one sequence over the channel, as a client with
    // one server sees it anyway). A server talking to many peers turns it on, so that each
    // peer sees consecutive numbers and can keep the order of what it receives.
    void setNumbersPerPeer(bool on) { numbersPerPeer_ = on; } // before sending
    // In-order delivery (receiver): once a peer's messages have come numbered one after the
    // other kOrderProof times, a message that overtakes a missing one is held until the
    // missing one arrives (its resend) or kOrderWaitMs have passed (the sender has given it
    // up by then); held messages are then handed up in number order from the timer step.
    // A peer numbering its messages any other way is never held back.
    static constexpr uint32_t kOrderProof = 8;
    static constexpr uint32_t kOrderWaitMs = 3500; // > 700 + 900 + 1100 ms and a timer step
    static constexpr size_t kOrderHoldLimit = 512; // held messages per peer
    void setInOrder(bool on) { inOrder_ = on; } // before activating

    // The 500 ms timer step: resends and forgets pending fragments, sweeps old partial
    // messages every 60th step. Does nothing while inactive or while a step is running.
    void onTimer();
    // At most this many fragments to one peer again per timer step (0: every one that is
    // due); the rest stay due, unsent and uncounted, for the next step. So a lossy or slow
    // peer with much unacknowledged gets it spread over time instead of in one burst.
    void setResendsPerPeerPerStep(size_t n) { resendsPerPeer_ = n; } // owner's thread

    // Entry point of every received datagram. The socket hands over each batch it reads at
    // once: the acknowledgements in it are applied (one pending-lock hold), the datagrams are
    // handled in arrival order, and every fragment of the batch is acknowledged in one system
    // call: before the hand-ups or right after the last one (see AckOrder), and in any case
    // before a hand-up that starts kAckHoldMs or more after the batch began. A batch of one
    // behaves exactly like handleDatagram.
    void handleDatagram(uint32_t addr, uint16_t port, const uint8_t* data, size_t len);
    void handleDatagrams(const TUDPDatagram* datagrams, size_t count);

    // When a received batch is acknowledged. After the hand-ups, the wake-up of the peer's
    // receive thread that the acknowledgements cause is no longer in front of what the hand-ups
    // wake (the owner's next send, usually); that pays when those threads can run on other
    // CPUs meanwhile. On a single CPU the woken owner takes the CPU from the receive thread in
    // the middle of the batch instead, so there acknowledging first is cheaper. Auto picks by
    // the CPUs the receiving thread may run on (looked at again every second).
    enum class AckOrder { Auto, BeforeHandUps, AfterHandUps };
    void setAckOrder(AckOrder order) { ackOrder_.store(order, std::memory_order_relaxed); }

    ReceiveHandler OnReceive;

    size_t pendingCount();
    size_t partialCount();
    // Bytes charged to partial messages now (see ReassemblyLimits).
    size_t reassemblyBytes();
    ReassemblyLimits reassemblyLimits();
    void setReassemblyLimits(const ReassemblyLimits& limits); // applied to what is open too

    // Read-only traffic statistics, for benchmarks and diagnostics: this channel's and the
    // sum over every channel of the process (both only ever grow; relaxed counts).
    struct Stats {
        uint64_t fragmentsSent = 0; // first sends of data fragments
        uint64_t resends = 0;       // timer resends
        uint64_t givenUp = 0;       // fragments forgotten unacknowledged after their last send
        uint64_t acked = 0;         // pending fragments cleared by an acknowledgement
        uint64_t fragmentsIn = 0;   // well-formed data fragments received, copies included
        uint64_t duplicatesIn = 0;  // of those, copies already seen
        uint64_t messagesIn = 0;    // reliable messages handed to OnReceive
        uint64_t evicted = 0;       // partial messages dropped for the reassembly limits
        uint64_t sendFailures = 0;  // datagrams the socket did not send (a full send buffer ...)
    };
    Stats stats() const;
    static Stats totals();
    size_t filterCount() const;
    int32_t lastFragmentId() const { return nextFragmentId_; }
    int32_t messageNumber() const { return messageNumber_; }
    // Lets tests start the counters near their wrap points.
    void setCounters(int32_t lastFragmentId, int32_t messageNumber) {
        nextFragmentId_ = lastFragmentId;
        messageNumber_ = messageNumber;
    }

    static uint32_t peerKey(uint32_t addr, uint16_t port) {
        return addr ^ ((uint32_t{port} << 16) | (~uint32_t{port} & 0xFFFFu));
    }

private:
    struct Pending;
    struct Partial;
    struct Piece;

    // Keys (address, port, fragment ID) of the last 5001 fragments seen: open addressing
    // over a fixed slot array, oldest-first ring for eviction. Receive thread only.
    class DuplicateFilter {
    public:
        DuplicateFilter();
        // false when the key is held already; otherwise adds it (evicting the oldest
        // when more than 5000 are held).
        bool insertIfNew(uint32_t addr, uint16_t port, int32_t id);
        void clear();
        size_t size() const { return count_; }

    private:
        struct Key {
            uint32_t addr;
            int32_t id;
            uint16_t port;
            bool operator==(const Key&) const = default;
        };
        static constexpr size_t kRing = kFilterLimit + 1;
        static constexpr size_t kSlots = 16384;
        static size_t hash(const Key& k);
        size_t findSlot(const Key& k) const; // slot index or kSlots
        void eraseSlot(size_t slot);
        Key ring_[kRing];
        int32_t slots_[kSlots];
        size_t head_ = 0;
        size_t count_ = 0;
    };

    struct FragmentHeader;

    bool sendRaw(uint32_t addr, uint16_t port, const uint8_t* data, size_t len);
    // unsent (count <= kMaxBatch entries, may be null): 1 for each datagram that did not leave.
    void sendBatch(const TUDPOutgoing* datagrams, size_t count, uint8_t* unsent = nullptr);
    // First sends (pending lock not held): fragments that did not leave keep no send counted.
    void sendAndRequeue(const TUDPOutgoing* datagrams, size_t count);
    void requeueUnsent(const TUDPOutgoing* datagrams, const uint8_t* unsent, size_t count);
    // Send's way out: straight away, or into the burst (copied, so nothing is read from a
    // pending block after the pending lock is released).
    void transmit(const TUDPOutgoing* datagrams, size_t count);
    void flushBurst();
    static constexpr size_t kBurstLimit = 256; // held datagrams that force an early flush
    void deliver(uint32_t addr, uint16_t port, const uint8_t* data, size_t len);
    // A complete message: straight to deliver(), or through the peer's order state.
    void deliverMessage(uint32_t addr, uint16_t port, uint16_t number, const uint8_t* data, size_t len);
    void releaseHeld(uint32_t now); // timer step: gaps open too long
    struct OrderState {
        uint16_t expected = 0;
        uint32_t streak = 0;
        bool proven = false;
        uint32_t gapSince = 0;
        std::map<uint32_t, std::vector<uint8_t>> held; // by distance from `expected` when held
    };
    void flushHeld(uint32_t addr, uint16_t port, OrderState& st) VEL_REQUIRES(orderLock_);
    void handleBatch(const TUDPDatagram* datagrams, size_t count); // count <= kMaxBatch
    void acceptFragment(uint32_t addr, uint16_t port, const FragmentHeader& f, const uint8_t* payload);
    void applyAcks(const int32_t* ids, size_t count);
    bool acksFirst(); // receive thread: the order for the batch at hand
    static constexpr size_t kMaxBatch = TpkUDPSocket::kMaxBatch;

    // Pending table (pending lock held): hashed by fragment ID, walked in insertion order.
    Pending* pendingFind(int32_t id) VEL_REQUIRES(pendingLock_);
    void pendingInsert(Pending* p) VEL_REQUIRES(pendingLock_);
    void pendingRemove(Pending* p) VEL_REQUIRES(pendingLock_);
    void pendingGrow() VEL_REQUIRES(pendingLock_);
    void clearPending() VEL_REQUIRES(pendingLock_);
    // Reassembly table (reassembly lock held).
    Partial* partialFind(uint32_t key, uint32_t addr, uint16_t port, int32_t number) VEL_REQUIRES(reassemblyLock_);
    Partial* partialOpen(uint32_t key, uint32_t addr, uint16_t port, int32_t number, uint16_t total) VEL_REQUIRES(reassemblyLock_);
    // Stores the fragment's bytes; false when they overlap bytes already held.
    bool partialStore(Partial* n, uint16_t offset, const uint8_t* data, uint16_t len) VEL_REQUIRES(reassemblyLock_);
    void partialUnlink(Partial* n) VEL_REQUIRES(reassemblyLock_); // out of the table, the age lists and the charge
    void partialFree(Partial* n); // needs no lock: the node is out of the table already
    void enforceLimits(const Partial* keep) VEL_REQUIRES(reassemblyLock_);
    void clearPartials() VEL_REQUIRES(reassemblyLock_);
    void sweepPartials(uint32_t now) VEL_REQUIRES(reassemblyLock_);

    Clock& clock_;
    SendFunction detachedSend_;
    vel::Mutex pendingLock_;
    vel::Mutex reassemblyLock_;
    TUDP udp_;
    std::atomic<bool> active_{false};
    uint16_t port_ = 0;

    TBlockMemoryMng pendingPool_;
    TBlockMemoryMng partialPool_;
    TBlockMemoryMng piecePool_;
    // Receive thread: the buffer complete multi-fragment messages are joined in.
    std::vector<uint8_t> joinBuffer_;
    bool joining_ = false; // OnReceive is running on joinBuffer_

    DuplicateFilter filter_;

    // Fragment IDs are consecutive, so ID & mask spreads them evenly; the table doubles
    // when it holds more entries than buckets (never shrinks, like the pools).
    std::vector<Pending*> pendingBuckets_ VEL_GUARDED_BY(pendingLock_) = std::vector<Pending*>(kPendingBuckets, nullptr);
    Pending* pendingFirst_ VEL_GUARDED_BY(pendingLock_) = nullptr;
    Pending* pendingLast_ VEL_GUARDED_BY(pendingLock_) = nullptr;
    size_t pendingCount_ VEL_GUARDED_BY(pendingLock_) = 0;

    Partial* partialBuckets_[kBuckets] VEL_GUARDED_BY(reassemblyLock_) = {};
    size_t partialCount_ VEL_GUARDED_BY(reassemblyLock_) = 0;
    // Open messages in the order they were opened, over every peer and per peer.
    struct PeerOpen {
        size_t count = 0;
        Partial* oldest = nullptr;
        Partial* newest = nullptr;
    };
    Partial* oldestPartial_ VEL_GUARDED_BY(reassemblyLock_) = nullptr;
    Partial* newestPartial_ VEL_GUARDED_BY(reassemblyLock_) = nullptr;
    std::unordered_map<uint64_t, PeerOpen> openByPeer_ VEL_GUARDED_BY(reassemblyLock_);
    size_t reassemblyCharge_ VEL_GUARDED_BY(reassemblyLock_) = 0;
    ReassemblyLimits limits_;

    // Burst (owner's thread): held datagrams as (address, port, offset, length) into bytes.
    struct Held {
        uint32_t addr;
        uint16_t port;
        size_t offset, len;
    };
    int burstDepth_ = 0;
    std::vector<Held> held_;
    std::vector<uint8_t> heldBytes_;

    struct Counters {
        std::atomic<uint64_t> fragmentsSent{0}, resends{0}, givenUp{0}, acked{0}, fragmentsIn{0},
            duplicatesIn{0}, messagesIn{0}, evicted{0}, sendFailures{0};
        Stats load() const;
    };
    static Counters& processCounters();
    // Adds n to this channel's counter and to the process total.
    void tally(std::atomic<uint64_t> Counters::*field, uint64_t n);
    Counters counters_;

    int32_t nextFragmentId_ = 0;
    int32_t messageNumber_ = 0;
    bool numbersPerPeer_ = false;
    std::unordered_map<uint64_t, int32_t> numberByPeer_; // owner's thread
    bool inOrder_ = false;
    vel::Mutex orderLock_; // order states; held while handing up what it orders
    std::unordered_map<uint64_t, OrderState> order_ VEL_GUARDED_BY(orderLock_);
    uint32_t timerTicks_ = 0;
    std::atomic<AckOrder> ackOrder_{AckOrder::Auto};
    bool oneCpu_ = false;        // receive thread: the last look at its CPUs
    bool cpusLooked_ = false;
    uint32_t cpusLookedAt_ = 0;
    size_t resendsPerPeer_ = 0;
    std::unordered_map<uint64_t, size_t> resentTo_; // this step's resends per peer (owner's thread)
    std::atomic<bool> timerRunning_{false};
};

} // namespace vel
