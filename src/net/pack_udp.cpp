#include "net/pack_udp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include <sched.h>

#include "core/bytes.h"
#include "core/log.h"
#include "net/log_limiter.h"

namespace vel {

// A fragment waiting for its acknowledgement; resends go straight from `datagram`.
struct alignas(8) TPackUdp::Pending {
    uint32_t addr;
    uint16_t port;
    uint16_t length; // datagram bytes
    int32_t sendCount;
    uint32_t lastSend;
    int32_t id;
    Pending* prev; // insertion order
    Pending* next;
    Pending* chain; // bucket chain
    uint8_t datagram[kHeaderSize + kMaxFragmentData];
};

// The bytes of one fragment held for a message being reassembled.
struct TPackUdp::Piece {
    Piece* next; // by offset
    uint16_t offset;
    uint16_t length;
    bool pooled; // a full-size piece from the channel's piece pool (else its own allocation)
    uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

// A message being reassembled: its fragments as they came (sorted by offset, never
// overlapping), so what it holds grows with what has arrived, not with what it claims.
struct alignas(8) TPackUdp::Partial {
    uint32_t peerKey;
    uint32_t addr;
    uint16_t port;
    uint16_t length;
    int32_t number;
    uint32_t received;
    uint32_t created;
    size_t charge;
    Piece* pieces;
    Partial* chain;               // bucket chain
    Partial *older, *newer;       // every open message, oldest first
    Partial *peerOlder, *peerNewer; // this peer's open messages
};

namespace {
size_t bucketOf(uint32_t key, int32_t number) {
    return (key ^ (static_cast<uint32_t>(number) * 0x9E3779B1u)) % TPackUdp::kBuckets;
}
} // namespace

// ---- duplicate filter ----------------------------------------------------------------

TPackUdp::DuplicateFilter::DuplicateFilter() { clear(); }

void TPackUdp::DuplicateFilter::clear() {
    std::memset(slots_, 0xFF, sizeof slots_);
    head_ = 0;
    count_ = 0;
}

size_t TPackUdp::DuplicateFilter::hash(const Key& k) {
    uint64_t x = (uint64_t{k.addr} << 32) ^ static_cast<uint32_t>(k.id) ^ (uint64_t{k.port} << 20);
    x *= 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(x >> 50); // 14 bits = kSlots
}

size_t TPackUdp::DuplicateFilter::findSlot(const Key& k) const {
    for (size_t i = hash(k);; i = (i + 1) & (kSlots - 1)) {
        int32_t r = slots_[i];
        if (r < 0) return kSlots;
        if (ring_[r] == k) return i;
    }
}

void TPackUdp::DuplicateFilter::eraseSlot(size_t i) {
    // Backward-shift deletion keeps every probe sequence unbroken.
    size_t j = i;
    for (;;) {
        j = (j + 1) & (kSlots - 1);
        if (slots_[j] < 0) break;
        size_t h = hash(ring_[slots_[j]]);
        bool movable = (i <= j) ? (h <= i || h > j) : (h <= i && h > j);
        if (movable) {
            slots_[i] = slots_[j];
            i = j;
        }
    }
    slots_[i] = -1;
}

bool TPackUdp::DuplicateFilter::insertIfNew(uint32_t addr, uint16_t port, int32_t id) {
    const Key k{addr, id, port};
    if (findSlot(k) != kSlots) return false;
    if (count_ > kFilterLimit) {
        eraseSlot(findSlot(ring_[head_]));
        head_ = (head_ + 1) % kRing;
        --count_;
    }
    size_t pos = (head_ + count_) % kRing;
    ring_[pos] = k;
    size_t i = hash(k);
    while (slots_[i] >= 0) i = (i + 1) & (kSlots - 1);
    slots_[i] = static_cast<int32_t>(pos);
    ++count_;
    return true;
}

// ---- statistics ----------------------------------------------------------------------

TPackUdp::Stats TPackUdp::Counters::load() const {
    auto get = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
    return Stats{get(fragmentsSent), get(resends), get(givenUp), get(acked), get(fragmentsIn), get(duplicatesIn),
                 get(messagesIn), get(evicted), get(sendFailures)};
}

TPackUdp::Counters& TPackUdp::processCounters() {
    static Counters process;
    return process;
}

void TPackUdp::tally(std::atomic<uint64_t> Counters::*field, uint64_t n) {
    if (!n) return;
    (counters_.*field).fetch_add(n, std::memory_order_relaxed);
    (processCounters().*field).fetch_add(n, std::memory_order_relaxed);
}

TPackUdp::Stats TPackUdp::stats() const { return counters_.load(); }
TPackUdp::Stats TPackUdp::totals() { return processCounters().load(); }

// ---- channel -------------------------------------------------------------------------

// The fields of a well-formed data fragment.
struct TPackUdp::FragmentHeader {
    int32_t id;
    uint16_t number, total, offset, length;
};

namespace {
// Reads a data fragment's header; false for anything that must be dropped without a reply:
// too short, a length that disagrees with the datagram, empty or oversized data, or data
// that would not fit inside the message it claims to belong to.
template <typename H>
bool parseFragment(const uint8_t* data, size_t len, H& f) {
    if (len < TPackUdp::kHeaderSize) return false;
    f.id = loadLE<int32_t>(data + 6);
    f.number = loadLE<uint16_t>(data + 10);
    f.total = loadLE<uint16_t>(data + 12);
    f.offset = loadLE<uint16_t>(data + 14);
    f.length = loadLE<uint16_t>(data + 16);
    return len == TPackUdp::kHeaderSize + f.length && f.length != 0 && f.length <= TPackUdp::kMaxFragmentData &&
           size_t{f.offset} + f.length <= f.total;
}

enum class Kind { Raw, Fragment, Ack, Ignored };

Kind kindOf(const uint8_t* data, size_t len) {
    if (len <= 5 || loadLE<int32_t>(data) != TPackUdp::kMarker) return Kind::Raw;
    const uint16_t kind = loadLE<uint16_t>(data + 4);
    if (kind == TPackUdp::kKindData) return Kind::Fragment;
    if (kind == TPackUdp::kKindAck) return Kind::Ack;
    return Kind::Ignored;
}

} // namespace

TPackUdp::TPackUdp(Clock& clock) : TPackUdp(clock, SendFunction{}) {}

TPackUdp::TPackUdp(Clock& clock, SendFunction detachedSend)
    : clock_(clock), detachedSend_(std::move(detachedSend)), pendingPool_(sizeof(Pending)),
      partialPool_(sizeof(Partial)), piecePool_(sizeof(Piece) + kMaxFragmentData) {
    udp_.OnReceiveBatch = [this](const TUDPDatagram* d, size_t n) { handleDatagrams(d, n); };
    // A peer's burst of fragments (and a batch of acknowledgements) leaves as one segmented
    // send when it can; reading it the same way spares the stack a pass per datagram.
    udp_.setReceiveOffload(true);
}

TPackUdp::~TPackUdp() {
    try {
        setActive(false);
    } catch (...) {
    }
}

void TPackUdp::setActive(bool on) {
    if (on == active_) return;
    if (on) {
        if (!detachedSend_) {
            udp_.setPort(port_);
            udp_.setActive(true);
        }
        active_ = true;
        return;
    }
    active_ = false;
    udp_.setActive(false); // joins the receive thread: nothing below races with it
    held_.clear();
    heldBytes_.clear();
    nextFragmentId_ = 0;
    messageNumber_ = 0;
    numberByPeer_.clear();
    {
        vel::MutexLock lock(orderLock_);
        order_.clear();
    }
    filter_.clear();
    {
        vel::MutexLock lock(pendingLock_);
        clearPending();
    }
    vel::MutexLock lock(reassemblyLock_);
    clearPartials();
}

bool TPackUdp::sendRaw(uint32_t addr, uint16_t port, const uint8_t* data, size_t len) {
    bool sent;
    if (detachedSend_) {
        try {
            detachedSend_(addr, port, data, len);
            sent = true;
        } catch (const std::exception&) {
            sent = false; // a detached send function throws for a datagram that did not leave
        }
    } else {
        sent = udp_.SendBuf(addr, port, len, data);
    }
    if (!sent) tally(&Counters::sendFailures, 1);
    return sent;
}

void TPackUdp::sendBatch(const TUDPOutgoing* out, size_t count, uint8_t* unsent) {
    uint8_t local[kMaxBatch];
    if (!unsent && count <= kMaxBatch) unsent = local;
    if (!detachedSend_) {
        const size_t sent = udp_.SendBatch(out, count, unsent);
        tally(&Counters::sendFailures, count - sent);
        return;
    }
    uint8_t joined[kHeaderSize + kMaxFragmentData];
    for (size_t i = 0; i < count; ++i) {
        const TUDPOutgoing& o = out[i];
        bool sent = false;
        if (!o.bodyLen) {
            sent = sendRaw(o.addr, o.port, static_cast<const uint8_t*>(o.head), o.headLen);
        } else if (o.headLen + o.bodyLen <= sizeof joined) {
            std::memcpy(joined, o.head, o.headLen);
            std::memcpy(joined + o.headLen, o.body, o.bodyLen);
            sent = sendRaw(o.addr, o.port, joined, o.headLen + o.bodyLen);
        }
        if (unsent) unsent[i] = sent ? 0 : 1;
    }
}

void TPackUdp::sendAndRequeue(const TUDPOutgoing* out, size_t count) {
    for (size_t done = 0; done < count; done += kMaxBatch) {
        const size_t n = count - done < kMaxBatch ? count - done : kMaxBatch;
        uint8_t unsent[kMaxBatch];
        sendBatch(out + done, n, unsent);
        requeueUnsent(out + done, unsent, n);
    }
}

void TPackUdp::requeueUnsent(const TUDPOutgoing* out, const uint8_t* unsent, size_t count) {
    // A first send that did not leave is not a send: the fragment stays pending with no
    // send counted, so the next timer step past 500 ms sends it again and it still gets
    // its four transmissions.
    bool any = false;
    for (size_t i = 0; i < count && !any; ++i) any = unsent[i];
    if (!any) return;
    vel::MutexLock lock(pendingLock_);
    for (size_t i = 0; i < count; ++i) {
        if (!unsent[i] || out[i].headLen < kHeaderSize) continue;
        const auto* h = static_cast<const uint8_t*>(out[i].head);
        if (loadLE<int32_t>(h) != kMarker || loadLE<uint16_t>(h + 4) != kKindData) continue;
        if (Pending* p = pendingFind(loadLE<int32_t>(h + 6)); p && p->sendCount > 0) --p->sendCount;
    }
}

void TPackUdp::transmit(const TUDPOutgoing* out, size_t count) {
    if (burstDepth_ <= 0) {
        sendAndRequeue(out, count);
        return;
    }
    try {
        for (size_t i = 0; i < count; ++i) {
            const TUDPOutgoing& o = out[i];
            const size_t at = heldBytes_.size();
            heldBytes_.resize(at + o.headLen + o.bodyLen);
            if (o.headLen) std::memcpy(heldBytes_.data() + at, o.head, o.headLen);
            if (o.bodyLen) std::memcpy(heldBytes_.data() + at + o.headLen, o.body, o.bodyLen);
            held_.push_back(Held{o.addr, o.port, at, o.headLen + o.bodyLen});
        }
    } catch (const std::bad_alloc&) {
        flushBurst();
        sendAndRequeue(out, count);
        return;
    }
    if (held_.size() >= kBurstLimit) flushBurst();
}

void TPackUdp::flushBurst() {
    TUDPOutgoing out[kMaxBatch];
    for (size_t done = 0; done < held_.size();) {
        size_t n = 0;
        for (; n < kMaxBatch && done + n < held_.size(); ++n) {
            const Held& h = held_[done + n];
            out[n] = TUDPOutgoing{h.addr, h.port, heldBytes_.data() + h.offset, h.len, nullptr, 0};
        }
        sendAndRequeue(out, n);
        done += n;
    }
    held_.clear();
    heldBytes_.clear();
}

bool TPackUdp::Send(uint32_t addr, uint16_t port, bool reliable, const uint8_t* data, size_t len) {
    if (len > kMaxMessage) return false;
    if (!reliable) {
        if (burstDepth_ > 0) {
            const TUDPOutgoing raw{addr, port, data, len, nullptr, 0};
            transmit(&raw, 1);
            return true;
        }
        return sendRaw(addr, port, data, len);
    }
    messageNumber_ = messageNumber_ + 1 > kLastMessageNumber ? 0 : messageNumber_ + 1;
    int32_t number = messageNumber_;
    if (numbersPerPeer_) {
        int32_t& n = numberByPeer_[(uint64_t{addr} << 16) | port];
        n = n + 1 > kLastMessageNumber ? 0 : n + 1;
        number = n;
    }
    if (len == 0) return true;

    // All fragments of the message are built first, entered in the pending table under one
    // lock hold (before any of them leaves, so an early acknowledgement always finds its
    // fragment) and then go out in one system call. The datagrams are gathered from a copy
    // of each header and the caller's data, so the send never reads a pending block that an
    // acknowledgement may already have given back.
    const size_t wanted = (len + kMaxFragmentData - 1) / kMaxFragmentData;
    void* blocks[kMaxFragments];
    const size_t count = pendingPool_.AcquireMany(blocks, wanted);
    if (count < wanted) debugMessage("TPackUdp.Send: out of fragment blocks");
    if (count == 0) return true;

    uint8_t headers[kMaxFragments][kHeaderSize];
    TUDPOutgoing out[kMaxFragments];
    const uint32_t now = clock_.tickMs();
    size_t offset = 0;
    for (size_t i = 0; i < count; ++i) {
        auto* p = static_cast<Pending*>(blocks[i]);
        const size_t n = len - offset < kMaxFragmentData ? len - offset : kMaxFragmentData;
        nextFragmentId_ = int64_t{nextFragmentId_} + 1 > kLastFragmentId ? 0 : nextFragmentId_ + 1;
        p->addr = addr;
        p->port = port;
        p->length = static_cast<uint16_t>(kHeaderSize + n);
        p->sendCount = 1;
        p->lastSend = now;
        p->id = nextFragmentId_;
        uint8_t* h = p->datagram;
        storeLE<int32_t>(h, kMarker);
        storeLE<uint16_t>(h + 4, kKindData);
        storeLE<int32_t>(h + 6, p->id);
        storeLE<uint16_t>(h + 10, static_cast<uint16_t>(number));
        storeLE<uint16_t>(h + 12, static_cast<uint16_t>(len));
        storeLE<uint16_t>(h + 14, static_cast<uint16_t>(offset));
        storeLE<uint16_t>(h + 16, static_cast<uint16_t>(n));
        std::memcpy(h + kHeaderSize, data + offset, n);
        std::memcpy(headers[i], h, kHeaderSize);
        out[i] = TUDPOutgoing{addr, port, headers[i], kHeaderSize, data + offset, n};
        offset += n;
    }
    {
        vel::MutexLock lock(pendingLock_);
        for (size_t i = 0; i < count; ++i) pendingInsert(static_cast<Pending*>(blocks[i]));
    }
    tally(&Counters::fragmentsSent, count);
    transmit(out, count);
    return true;
}

void TPackUdp::onTimer() {
    if (!active_) return;
    if (timerRunning_.exchange(true)) return;
    const uint32_t now = clock_.tickMs();
    bool resent = false;
    {
        // Due fragments go out in batches straight from their blocks (the lock keeps an
        // acknowledgement from giving a block back meanwhile); a block on its last send
        // is forgotten once its batch has gone out.
        vel::MutexLock lock(pendingLock_);
        TUDPOutgoing out[kMaxBatch];
        Pending* batch[kMaxBatch];
        size_t n = 0;
        uint64_t resends = 0, givenUp = 0;
        auto flush = [&]() VEL_REQUIRES(pendingLock_) {
            uint8_t unsent[kMaxBatch];
            sendBatch(out, n, unsent);
            for (size_t i = 0; i < n; ++i) {
                if (unsent[i]) { // did not leave: not a send; the next step tries again
                    --batch[i]->sendCount;
                    continue;
                }
                ++resends;
                if (batch[i]->sendCount >= kMaxSends) {
                    ++givenUp;
                    pendingRemove(batch[i]);
                    pendingPool_.Release(batch[i]);
                }
            }
            n = 0;
            resent = true;
        };
        resentTo_.clear();
        for (Pending* p = pendingFirst_; p;) {
            Pending* next = p->next;
            if (tickDiff(now, p->lastSend) > static_cast<uint32_t>(p->sendCount) * 200u + 500u) {
                if (resendsPerPeer_ &&
                    ++resentTo_[(uint64_t{p->addr} << 16) | p->port] > resendsPerPeer_) {
                    p = next; // this peer's share of the step is used up: due again next step
                    continue;
                }
                p->lastSend = now;
                ++p->sendCount;
                out[n] = TUDPOutgoing{p->addr, p->port, p->datagram, p->length, nullptr, 0};
                batch[n++] = p;
                if (n == kMaxBatch) flush();
            } else if (p->sendCount >= kMaxSends) {
                ++givenUp;
                pendingRemove(p);
                pendingPool_.Release(p);
            }
            p = next;
        }
        if (n) flush();
        tally(&Counters::resends, resends);
        tally(&Counters::givenUp, givenUp);
    }
    if (resent) std::this_thread::yield();
    if (inOrder_) releaseHeld(now);
    if (++timerTicks_ % kSweepEveryTicks == 0) {
        vel::MutexLock lock(reassemblyLock_);
        sweepPartials(now);
    }
    timerRunning_ = false;
}

void TPackUdp::deliver(uint32_t addr, uint16_t port, const uint8_t* data, size_t len) {
    if (!OnReceive) return;
    try {
        OnReceive(*this, addr, len, data, port);
    } catch (const std::exception& e) {
        static LogLimiter limiter;
        limiter.log(std::string("TPackUdp.OnReceive: ") + e.what());
    }
}

namespace {
constexpr uint32_t kNumbers = TPackUdp::kLastMessageNumber + 1; // 0..65530
constexpr uint32_t kAheadWindow = 4096; // farther ahead than this is a restart, not a gap
uint16_t nextNumber(uint32_t n) { return static_cast<uint16_t>((n + 1) % kNumbers); }
} // namespace

void TPackUdp::deliverMessage(uint32_t addr, uint16_t port, uint16_t number, const uint8_t* data, size_t len) {
    if (!inOrder_ || number >= kNumbers) return deliver(addr, port, data, len);
    vel::MutexLock lock(orderLock_);
    auto [it, fresh] = order_.try_emplace((uint64_t{addr} << 16) | port);
    OrderState& st = it->second;
    const uint32_t ahead = (number + kNumbers - st.expected) % kNumbers;
    if (fresh || ahead >= kAheadWindow) { // first message, late one or a restart: no order to keep
        const bool restart = !fresh && ahead < kNumbers - kAheadWindow;
        if (fresh || restart) {
            flushHeld(addr, port, st);
            st.expected = nextNumber(number);
            st.streak = 1;
            st.proven = false;
        }
        deliver(addr, port, data, len);
        return;
    }
    if (ahead == 0) {
        st.expected = nextNumber(number);
        if (++st.streak >= kOrderProof) st.proven = true;
        deliver(addr, port, data, len);
        // What was held behind it, as far as it runs on without a gap.
        for (auto h = st.held.find(st.expected); h != st.held.end(); h = st.held.find(st.expected)) {
            deliver(addr, port, h->second.data(), h->second.size());
            st.expected = nextNumber(st.expected);
            st.held.erase(h);
        }
        if (!st.held.empty()) st.gapSince = clock_.tickMs(); // the next gap starts now
        return;
    }
    if (!st.proven) { // numbers with gaps are this peer's way: hand up as it comes
        st.expected = nextNumber(number);
        st.streak = 1;
        deliver(addr, port, data, len);
        return;
    }
    if (st.held.empty()) st.gapSince = clock_.tickMs();
    try {
        if (!st.held.emplace(number, std::vector<uint8_t>(data, data + len)).second)
            deliver(addr, port, data, len); // a number held already: nothing is dropped
    } catch (const std::bad_alloc&) {
        flushHeld(addr, port, st);
        deliver(addr, port, data, len);
        return;
    }
    if (st.held.size() > kOrderHoldLimit) flushHeld(addr, port, st);
}

void TPackUdp::flushHeld(uint32_t addr, uint16_t port, OrderState& st) {
    if (st.held.empty()) return;
    // In number order from `expected` (the map's order is plain numbers: start at the
    // first at or after `expected`, then wrap).
    auto start = st.held.lower_bound(st.expected);
    std::vector<std::map<uint32_t, std::vector<uint8_t>>::iterator> order;
    for (auto h = start; h != st.held.end(); ++h) order.push_back(h);
    for (auto h = st.held.begin(); h != start; ++h) order.push_back(h);
    for (auto h : order) {
        deliver(addr, port, h->second.data(), h->second.size());
        st.expected = nextNumber(h->first);
    }
    st.held.clear();
}

void TPackUdp::releaseHeld(uint32_t now) {
    vel::MutexLock lock(orderLock_);
    for (auto& [peer, st] : order_) {
        if (st.held.empty() || tickDiff(now, st.gapSince) < kOrderWaitMs) continue;
        flushHeld(static_cast<uint32_t>(peer >> 16), static_cast<uint16_t>(peer & 0xFFFF), st);
    }
}

void TPackUdp::handleDatagram(uint32_t addr, uint16_t port, const uint8_t* data, size_t len) {
    const TUDPDatagram d{const_cast<uint8_t*>(data), len, len, addr, port}; // only read
    handleBatch(&d, 1);
}

void TPackUdp::handleDatagrams(const TUDPDatagram* datagrams, size_t count) {
    for (size_t done = 0; done < count; done += kMaxBatch)
        handleBatch(datagrams + done, count - done < kMaxBatch ? count - done : kMaxBatch);
}

void TPackUdp::handleBatch(const TUDPDatagram* d, size_t count) {
    // 1. An acknowledgement for every well-formed fragment, copies included. They leave
    //    together (one system call), before the hand-ups or as soon as the batch has been
    //    handed up (AckOrder): what the peer sends next usually waits for what is handed up
    //    here (a reply, room in its window), so with the hand-ups first the acknowledgements
    //    leave while the peer is being woken, instead of putting the wake-up of the peer's
    //    receive thread in front of it. A hand-up that starts kAckHoldMs or more after the
    //    batch began sends them first, so a slow handler holds them back by one call at most.
    uint8_t ackBytes[kMaxBatch][kAckSize];
    TUDPOutgoing acks[kMaxBatch];
    int32_t acked[kMaxBatch];
    size_t nAcks = 0, nAcked = 0;
    FragmentHeader f;
    for (size_t i = 0; i < count; ++i) {
        const Kind kind = kindOf(d[i].data, d[i].len);
        if (kind == Kind::Fragment && parseFragment(d[i].data, d[i].len, f)) {
            uint8_t* a = ackBytes[nAcks];
            storeLE<int32_t>(a, kMarker);
            storeLE<uint16_t>(a + 4, kKindAck);
            storeLE<int32_t>(a + 6, f.id);
            acks[nAcks++] = TUDPOutgoing{d[i].addr, d[i].port, a, kAckSize, nullptr, 0};
        } else if (kind == Kind::Ack && d[i].len == kAckSize) {
            acked[nAcked++] = loadLE<int32_t>(d[i].data + 6);
        }
    }
    tally(&Counters::fragmentsIn, nAcks);
    auto sendAcks = [&] {
        if (nAcks) sendBatch(acks, nAcks);
        nAcks = 0;
    };
    if (nAcks && acksFirst()) sendAcks();
    // 2. Acknowledgements clear their pending fragments.
    if (nAcked) applyAcks(acked, nAcked);
    // 3. Fragments and raw datagrams, in arrival order.
    try {
        const uint32_t began = nAcks ? clock_.tickMs() : 0;
        bool handedUp = false;
        for (size_t i = 0; i < count; ++i) {
            const Kind kind = kindOf(d[i].data, d[i].len);
            const bool fragment = kind == Kind::Fragment && parseFragment(d[i].data, d[i].len, f);
            if (!fragment && kind != Kind::Raw) continue;
            if (handedUp && nAcks && tickDiff(clock_.tickMs(), began) >= kAckHoldMs) sendAcks();
            handedUp = true;
            if (fragment)
                acceptFragment(d[i].addr, d[i].port, f, d[i].data + kHeaderSize);
            else
                deliver(d[i].addr, d[i].port, d[i].data, d[i].len);
        }
    } catch (...) { // a handler's failure that deliver() does not catch: acknowledge anyway
        sendAcks();
        throw;
    }
    sendAcks();
}

bool TPackUdp::acksFirst() {
    switch (ackOrder_.load(std::memory_order_relaxed)) {
    case AckOrder::BeforeHandUps:
        return true;
    case AckOrder::AfterHandUps:
        return false;
    case AckOrder::Auto:
        break;
    }
    const uint32_t now = clock_.tickMs();
    if (!cpusLooked_ || tickDiff(now, cpusLookedAt_) >= 1000) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        oneCpu_ = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) == 1;
        cpusLooked_ = true;
        cpusLookedAt_ = now;
    }
    return oneCpu_;
}

void TPackUdp::acceptFragment(uint32_t addr, uint16_t port, const FragmentHeader& f, const uint8_t* payload) {
    if (!filter_.insertIfNew(addr, port, f.id)) {
        tally(&Counters::duplicatesIn, 1);
        return;
    }

    if (f.length == f.total) {
        tally(&Counters::messagesIn, 1);
        deliverMessage(addr, port, f.number, payload, f.length);
        return;
    }

    Partial* done = nullptr;
    {
        vel::MutexLock lock(reassemblyLock_);
        const uint32_t key = peerKey(addr, port);
        Partial* node = partialFind(key, addr, port, f.number);
        if (!node) {
            node = partialOpen(key, addr, port, f.number, f.total);
            if (!node) return;
        } else if (node->length != f.total) {
            return; // disagrees with the message being assembled
        }
        if (!partialStore(node, f.offset, payload, f.length)) {
            if (node->received == 0) { // nothing held: do not keep an empty message open
                partialUnlink(node);
                partialFree(node);
            }
            return;
        }
        if (node->received == node->length) {
            partialUnlink(node);
            done = node;
        } else {
            enforceLimits(node);
            if (reassemblyCharge_ > limits_.maxBytes) { // the limit cannot hold even this one
                partialUnlink(node);
                partialFree(node);
                tally(&Counters::evicted, 1);
                return;
            }
        }
    }
    if (done) {
        // Joined outside the lock; the pieces are this thread's alone now. The join buffer is
        // the receiving thread's and kept for the next message (a fresh one when a handler
        // feeds this channel again from inside OnReceive).
        std::unique_ptr<uint8_t[]> own;
        uint8_t* message = nullptr;
        if (!joining_ && joinBuffer_.size() >= done->length) {
            message = joinBuffer_.data();
        } else if (!joining_) {
            try {
                joinBuffer_.resize(done->length); // grows to the longest message seen
                message = joinBuffer_.data();
            } catch (const std::bad_alloc&) {
            }
        }
        if (!message) {
            own.reset(new (std::nothrow) uint8_t[done->length]);
            message = own.get();
        }
        if (message) {
            for (Piece* p = done->pieces; p; p = p->next) std::memcpy(message + p->offset, p->data(), p->length);
            partialFree(done);
            tally(&Counters::messagesIn, 1);
            const bool shared = message == joinBuffer_.data();
            if (shared) joining_ = true;
            deliverMessage(addr, port, static_cast<uint16_t>(done->number), message, done->length);
            if (shared) joining_ = false;
        } else {
            debugMessage("TPackUdp: no memory to join a message");
            partialFree(done);
        }
    }
}

void TPackUdp::applyAcks(const int32_t* ids, size_t count) {
    void* freed[kMaxBatch];
    size_t nFreed = 0;
    {
        vel::MutexLock lock(pendingLock_);
        for (size_t i = 0; i < count; ++i) {
            if (Pending* p = pendingFind(ids[i])) {
                pendingRemove(p);
                freed[nFreed++] = p;
            }
        }
    }
    pendingPool_.ReleaseMany(freed, nFreed);
    tally(&Counters::acked, nFreed);
}

// ---- pending table -------------------------------------------------------------------

TPackUdp::Pending* TPackUdp::pendingFind(int32_t id) {
    for (Pending* p = pendingBuckets_[static_cast<uint32_t>(id) & (pendingBuckets_.size() - 1)]; p; p = p->chain)
        if (p->id == id) return p;
    return nullptr;
}

void TPackUdp::pendingGrow() {
    std::vector<Pending*> bigger;
    try {
        bigger.assign(pendingBuckets_.size() * 2, nullptr);
    } catch (const std::bad_alloc&) {
        return; // keep the current table; its chains just get longer
    }
    const size_t mask = bigger.size() - 1;
    for (Pending* p = pendingFirst_; p; p = p->next) {
        Pending*& head = bigger[static_cast<uint32_t>(p->id) & mask];
        p->chain = head;
        head = p;
    }
    pendingBuckets_.swap(bigger);
}

void TPackUdp::pendingInsert(Pending* p) {
    if (Pending* old = pendingFind(p->id)) { // an ID that came round again replaces the old entry
        pendingRemove(old);
        pendingPool_.Release(old);
    }
    if (pendingCount_ >= pendingBuckets_.size()) pendingGrow();
    Pending*& head = pendingBuckets_[static_cast<uint32_t>(p->id) & (pendingBuckets_.size() - 1)];
    p->chain = head;
    head = p;
    p->prev = pendingLast_;
    p->next = nullptr;
    (pendingLast_ ? pendingLast_->next : pendingFirst_) = p;
    pendingLast_ = p;
    ++pendingCount_;
}

void TPackUdp::pendingRemove(Pending* p) {
    for (Pending** link = &pendingBuckets_[static_cast<uint32_t>(p->id) & (pendingBuckets_.size() - 1)]; *link;
         link = &(*link)->chain) {
        if (*link == p) {
            *link = p->chain;
            break;
        }
    }
    (p->prev ? p->prev->next : pendingFirst_) = p->next;
    (p->next ? p->next->prev : pendingLast_) = p->prev;
    --pendingCount_;
}

void TPackUdp::clearPending() {
    for (Pending* p = pendingFirst_; p;) {
        Pending* next = p->next;
        pendingPool_.Release(p);
        p = next;
    }
    std::fill(pendingBuckets_.begin(), pendingBuckets_.end(), nullptr);
    pendingFirst_ = pendingLast_ = nullptr;
    pendingCount_ = 0;
}

size_t TPackUdp::pendingCount() {
    vel::MutexLock lock(pendingLock_);
    return pendingCount_;
}

// ---- reassembly table ----------------------------------------------------------------

TPackUdp::Partial* TPackUdp::partialFind(uint32_t key, uint32_t addr, uint16_t port, int32_t number) {
    for (Partial* n = partialBuckets_[bucketOf(key, number)]; n; n = n->chain)
        if (n->peerKey == key && n->number == number && n->addr == addr && n->port == port) return n;
    return nullptr;
}

namespace {
uint64_t peerId(uint32_t addr, uint16_t port) { return (uint64_t{addr} << 16) | port; }
} // namespace

TPackUdp::Partial* TPackUdp::partialOpen(uint32_t key, uint32_t addr, uint16_t port, int32_t number, uint16_t total) {
    PeerOpen* peer;
    try {
        peer = &openByPeer_[peerId(addr, port)];
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // A peer at its limit gives up its oldest open message for the new one.
    while (peer->count >= limits_.maxOpenPerPeer && peer->oldest) {
        Partial* victim = peer->oldest;
        partialUnlink(victim);
        partialFree(victim);
        tally(&Counters::evicted, 1);
        peer = &openByPeer_[peerId(addr, port)]; // the entry goes when its count reaches 0
    }
    if (limits_.maxOpenPerPeer == 0) {
        if (peer->count == 0) openByPeer_.erase(peerId(addr, port));
        return nullptr;
    }
    auto* node = static_cast<Partial*>(partialPool_.Acquire(sizeof(Partial)));
    if (!node) {
        if (peer->count == 0) openByPeer_.erase(peerId(addr, port));
        return nullptr;
    }
    node->peerKey = key;
    node->addr = addr;
    node->port = port;
    node->length = total;
    node->number = number;
    node->received = 0;
    node->created = clock_.tickMs();
    node->charge = kOpenMessageCost;
    node->pieces = nullptr;
    const size_t b = bucketOf(key, number);
    node->chain = partialBuckets_[b];
    partialBuckets_[b] = node;
    ++partialCount_;
    node->older = newestPartial_;
    node->newer = nullptr;
    (newestPartial_ ? newestPartial_->newer : oldestPartial_) = node;
    newestPartial_ = node;
    node->peerOlder = peer->newest;
    node->peerNewer = nullptr;
    (peer->newest ? peer->newest->peerNewer : peer->oldest) = node;
    peer->newest = node;
    ++peer->count;
    reassemblyCharge_ += node->charge;
    return node;
}

bool TPackUdp::partialStore(Partial* n, uint16_t offset, const uint8_t* data, uint16_t len) {
    const size_t end = size_t{offset} + len;
    Piece** link = &n->pieces;
    while (*link && (*link)->offset + size_t{(*link)->length} <= offset) link = &(*link)->next;
    if (*link && (*link)->offset < end) return false; // overlaps bytes already held
    // Full-size pieces (every one but a message's last) come from a pool like the other
    // blocks of the hot paths; the charge above bounds how many can be out at once.
    Piece* piece = nullptr;
    if (len == kMaxFragmentData) piece = static_cast<Piece*>(piecePool_.Acquire());
    const bool pooled = piece != nullptr;
    if (!piece) piece = static_cast<Piece*>(std::malloc(sizeof(Piece) + len));
    if (!piece) return false;
    piece->pooled = pooled;
    piece->offset = offset;
    piece->length = len;
    std::memcpy(piece->data(), data, len);
    piece->next = *link;
    *link = piece;
    n->received += len;
    const size_t cost = kStoredFragmentCost + len;
    n->charge += cost;
    reassemblyCharge_ += cost;
    return true;
}

void TPackUdp::partialUnlink(Partial* node) {
    for (Partial** link = &partialBuckets_[bucketOf(node->peerKey, node->number)]; *link; link = &(*link)->chain) {
        if (*link == node) {
            *link = node->chain;
            --partialCount_;
            break;
        }
    }
    (node->older ? node->older->newer : oldestPartial_) = node->newer;
    (node->newer ? node->newer->older : newestPartial_) = node->older;
    auto it = openByPeer_.find(peerId(node->addr, node->port));
    if (it != openByPeer_.end()) {
        PeerOpen& peer = it->second;
        (node->peerOlder ? node->peerOlder->peerNewer : peer.oldest) = node->peerNewer;
        (node->peerNewer ? node->peerNewer->peerOlder : peer.newest) = node->peerOlder;
        if (--peer.count == 0) openByPeer_.erase(it);
    }
    reassemblyCharge_ -= node->charge;
}

void TPackUdp::partialFree(Partial* node) {
    for (Piece* p = node->pieces; p;) {
        Piece* next = p->next;
        if (p->pooled)
            piecePool_.Release(p);
        else
            std::free(p);
        p = next;
    }
    partialPool_.Release(node);
}

void TPackUdp::enforceLimits(const Partial* keep) {
    uint64_t evicted = 0;
    while (reassemblyCharge_ > limits_.maxBytes && oldestPartial_) {
        Partial* victim = oldestPartial_ != keep ? oldestPartial_ : keep->newer;
        if (!victim) break;
        partialUnlink(victim);
        partialFree(victim);
        ++evicted;
    }
    tally(&Counters::evicted, evicted);
}

void TPackUdp::clearPartials() {
    for (Partial* n = oldestPartial_; n;) {
        Partial* next = n->newer;
        partialFree(n);
        n = next;
    }
    std::fill(std::begin(partialBuckets_), std::end(partialBuckets_), nullptr);
    oldestPartial_ = newestPartial_ = nullptr;
    openByPeer_.clear();
    partialCount_ = 0;
    reassemblyCharge_ = 0;
}

void TPackUdp::sweepPartials(uint32_t now) {
    for (Partial* n = oldestPartial_; n;) {
        Partial* next = n->newer;
        if (tickDiff(now, n->created) > kPartialLifetimeMs) {
            partialUnlink(n);
            partialFree(n);
        }
        n = next;
    }
}

size_t TPackUdp::reassemblyBytes() {
    vel::MutexLock lock(reassemblyLock_);
    return reassemblyCharge_;
}

TPackUdp::ReassemblyLimits TPackUdp::reassemblyLimits() {
    vel::MutexLock lock(reassemblyLock_);
    return limits_;
}

void TPackUdp::setReassemblyLimits(const ReassemblyLimits& limits) {
    vel::MutexLock lock(reassemblyLock_);
    limits_ = limits;
    for (auto it = openByPeer_.begin(); it != openByPeer_.end();) {
        PeerOpen& peer = it->second;
        ++it; // the entry may go below
        while (peer.count > limits_.maxOpenPerPeer) {
            Partial* victim = peer.oldest;
            const bool last = peer.count == 1;
            partialUnlink(victim);
            partialFree(victim);
            tally(&Counters::evicted, 1);
            if (last) break;
        }
    }
    enforceLimits(nullptr);
}

size_t TPackUdp::partialCount() {
    vel::MutexLock lock(reassemblyLock_);
    return partialCount_;
}

size_t TPackUdp::filterCount() const { return filter_.size(); }

} // namespace vel
