#include "net/pack_udp.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "core/bytes.h"
#include "core/log.h"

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

// A message being reassembled. `buffer` holds the message followed by one bit per message
// byte marking what has arrived, so every byte is counted once.
struct alignas(8) TPackUdp::Partial {
    uint32_t peerKey;
    uint32_t addr;
    uint16_t port;
    uint16_t length;
    int32_t number;
    uint32_t received;
    uint32_t created;
    uint8_t* buffer;
    Partial* chain;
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
                 get(messagesIn)};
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

// Marks message bytes [from, to) as seen and returns how many had not been seen before.
size_t markSeen(uint8_t* seen, size_t from, size_t to) {
    size_t fresh = 0;
    auto one = [&](size_t i) {
        const uint8_t bit = static_cast<uint8_t>(1u << (i & 7));
        if (!(seen[i >> 3] & bit)) {
            seen[i >> 3] |= bit;
            ++fresh;
        }
    };
    for (; from < to && (from & 7); ++from) one(from);
    // Whole bytes; a fragment usually lands on bytes nobody has touched yet.
    static constexpr uint8_t kBits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
    for (; from + 8 <= to; from += 8) {
        const uint8_t b = seen[from >> 3];
        if (b != 0xFF) fresh += 8u - kBits[b & 15] - kBits[b >> 4];
        seen[from >> 3] = 0xFF;
    }
    for (; from < to; ++from) one(from);
    return fresh;
}
} // namespace

TPackUdp::TPackUdp(Clock& clock) : TPackUdp(clock, SendFunction{}) {}

TPackUdp::TPackUdp(Clock& clock, SendFunction detachedSend)
    : clock_(clock), detachedSend_(std::move(detachedSend)), pendingPool_(sizeof(Pending)),
      partialPool_(sizeof(Partial)) {
    udp_.OnReceiveBatch = [this](const TUDPDatagram* d, size_t n) { handleDatagrams(d, n); };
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
    filter_.clear();
    {
        std::lock_guard lock(pendingLock_);
        clearPending();
    }
    std::lock_guard lock(reassemblyLock_);
    clearPartials();
}

void TPackUdp::sendRaw(uint32_t addr, uint16_t port, const uint8_t* data, size_t len) {
    if (detachedSend_) {
        try {
            detachedSend_(addr, port, data, len);
        } catch (const std::exception&) {
        }
        return;
    }
    udp_.SendBuf(addr, port, len, data);
}

void TPackUdp::sendBatch(const TUDPOutgoing* out, size_t count) {
    if (!detachedSend_) {
        udp_.SendBatch(out, count);
        return;
    }
    uint8_t joined[kHeaderSize + kMaxFragmentData];
    for (size_t i = 0; i < count; ++i) {
        const TUDPOutgoing& o = out[i];
        if (!o.bodyLen) {
            sendRaw(o.addr, o.port, static_cast<const uint8_t*>(o.head), o.headLen);
            continue;
        }
        if (o.headLen + o.bodyLen > sizeof joined) continue; // never built that way
        std::memcpy(joined, o.head, o.headLen);
        std::memcpy(joined + o.headLen, o.body, o.bodyLen);
        sendRaw(o.addr, o.port, joined, o.headLen + o.bodyLen);
    }
}

void TPackUdp::transmit(const TUDPOutgoing* out, size_t count) {
    if (burstDepth_ <= 0) {
        sendBatch(out, count);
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
        sendBatch(out, count);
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
        sendBatch(out, n);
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
        } else {
            sendRaw(addr, port, data, len);
        }
        return true;
    }
    messageNumber_ = messageNumber_ + 1 > kLastMessageNumber ? 0 : messageNumber_ + 1;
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
        storeLE<uint16_t>(h + 10, static_cast<uint16_t>(messageNumber_));
        storeLE<uint16_t>(h + 12, static_cast<uint16_t>(len));
        storeLE<uint16_t>(h + 14, static_cast<uint16_t>(offset));
        storeLE<uint16_t>(h + 16, static_cast<uint16_t>(n));
        std::memcpy(h + kHeaderSize, data + offset, n);
        std::memcpy(headers[i], h, kHeaderSize);
        out[i] = TUDPOutgoing{addr, port, headers[i], kHeaderSize, data + offset, n};
        offset += n;
    }
    {
        std::lock_guard lock(pendingLock_);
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
        std::lock_guard lock(pendingLock_);
        TUDPOutgoing out[kMaxBatch];
        Pending* batch[kMaxBatch];
        size_t n = 0;
        uint64_t resends = 0, givenUp = 0;
        auto flush = [&] {
            sendBatch(out, n);
            resends += n;
            for (size_t i = 0; i < n; ++i) {
                if (batch[i]->sendCount >= kMaxSends) {
                    ++givenUp;
                    pendingRemove(batch[i]);
                    pendingPool_.Release(batch[i]);
                }
            }
            n = 0;
            resent = true;
        };
        for (Pending* p = pendingFirst_; p;) {
            Pending* next = p->next;
            if (tickDiff(now, p->lastSend) > static_cast<uint32_t>(p->sendCount) * 200u + 500u) {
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
    if (++timerTicks_ % kSweepEveryTicks == 0) {
        std::lock_guard lock(reassemblyLock_);
        sweepPartials(now);
    }
    timerRunning_ = false;
}

void TPackUdp::deliver(uint32_t addr, uint16_t port, const uint8_t* data, size_t len) {
    if (!OnReceive) return;
    try {
        OnReceive(*this, addr, len, data, port);
    } catch (const std::exception& e) {
        debugMessage(std::string("TPackUdp.OnReceive: ") + e.what());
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
    // 1. Acknowledge every well-formed fragment at once, copies included.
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
    if (nAcks) sendBatch(acks, nAcks);
    // 2. Acknowledgements clear their pending fragments.
    if (nAcked) applyAcks(acked, nAcked);
    // 3. Fragments and raw datagrams, in arrival order.
    for (size_t i = 0; i < count; ++i) {
        const Kind kind = kindOf(d[i].data, d[i].len);
        if (kind == Kind::Raw)
            deliver(d[i].addr, d[i].port, d[i].data, d[i].len);
        else if (kind == Kind::Fragment && parseFragment(d[i].data, d[i].len, f))
            acceptFragment(d[i].addr, d[i].port, f, d[i].data + kHeaderSize);
    }
}

void TPackUdp::acceptFragment(uint32_t addr, uint16_t port, const FragmentHeader& f, const uint8_t* payload) {
    if (!filter_.insertIfNew(addr, port, f.id)) {
        tally(&Counters::duplicatesIn, 1);
        return;
    }

    if (f.length == f.total) {
        tally(&Counters::messagesIn, 1);
        deliver(addr, port, payload, f.length);
        return;
    }

    const uint16_t total = f.total;
    Partial* done = nullptr;
    {
        std::lock_guard lock(reassemblyLock_);
        const uint32_t key = peerKey(addr, port);
        Partial* node = partialFind(key, addr, port, f.number);
        if (!node) {
            node = static_cast<Partial*>(partialPool_.Acquire(sizeof(Partial)));
            if (!node) return;
            node->buffer = new (std::nothrow) uint8_t[size_t{total} + (size_t{total} + 7) / 8];
            if (!node->buffer) {
                partialPool_.Release(node);
                return;
            }
            std::memset(node->buffer + total, 0, (size_t{total} + 7) / 8); // nothing seen yet
            node->peerKey = key;
            node->addr = addr;
            node->port = port;
            node->length = total;
            node->number = f.number;
            node->received = 0;
            node->created = clock_.tickMs();
            size_t b = bucketOf(key, f.number);
            node->chain = partialBuckets_[b];
            partialBuckets_[b] = node;
            ++partialCount_;
        } else if (node->length != total) {
            return; // disagrees with the message being assembled
        }
        std::memcpy(node->buffer + f.offset, payload, f.length);
        node->received += static_cast<uint32_t>(markSeen(node->buffer + node->length, f.offset, size_t{f.offset} + f.length));
        if (node->received == node->length) {
            partialUnlink(node);
            done = node;
        }
    }
    if (done) {
        tally(&Counters::messagesIn, 1);
        deliver(addr, port, done->buffer, done->length);
        partialFree(done);
    }
}

void TPackUdp::applyAcks(const int32_t* ids, size_t count) {
    void* freed[kMaxBatch];
    size_t nFreed = 0;
    {
        std::lock_guard lock(pendingLock_);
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
    std::lock_guard lock(pendingLock_);
    return pendingCount_;
}

// ---- reassembly table ----------------------------------------------------------------

TPackUdp::Partial* TPackUdp::partialFind(uint32_t key, uint32_t addr, uint16_t port, int32_t number) {
    for (Partial* n = partialBuckets_[bucketOf(key, number)]; n; n = n->chain)
        if (n->peerKey == key && n->number == number && n->addr == addr && n->port == port) return n;
    return nullptr;
}

void TPackUdp::partialUnlink(Partial* node) {
    for (Partial** link = &partialBuckets_[bucketOf(node->peerKey, node->number)]; *link; link = &(*link)->chain) {
        if (*link == node) {
            *link = node->chain;
            --partialCount_;
            return;
        }
    }
}

void TPackUdp::partialFree(Partial* node) {
    delete[] node->buffer;
    partialPool_.Release(node);
}

void TPackUdp::clearPartials() {
    for (auto& head : partialBuckets_) {
        for (Partial* n = head; n;) {
            Partial* next = n->chain;
            partialFree(n);
            n = next;
        }
        head = nullptr;
    }
    partialCount_ = 0;
}

void TPackUdp::sweepPartials(uint32_t now) {
    for (auto& head : partialBuckets_) {
        for (Partial** link = &head; *link;) {
            Partial* n = *link;
            if (tickDiff(now, n->created) > kPartialLifetimeMs) {
                *link = n->chain;
                --partialCount_;
                partialFree(n);
            } else {
                link = &n->chain;
            }
        }
    }
}

size_t TPackUdp::partialCount() {
    std::lock_guard lock(reassemblyLock_);
    return partialCount_;
}

size_t TPackUdp::filterCount() const { return filter_.size(); }

} // namespace vel
