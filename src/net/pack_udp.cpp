#include "net/pack_udp.h"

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
size_t bucketOf(int32_t id) { return static_cast<uint32_t>(id) % TPackUdp::kBuckets; }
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

// ---- channel -------------------------------------------------------------------------

TPackUdp::TPackUdp(Clock& clock) : TPackUdp(clock, SendFunction{}) {}

TPackUdp::TPackUdp(Clock& clock, SendFunction detachedSend)
    : clock_(clock), detachedSend_(std::move(detachedSend)), pendingPool_(sizeof(Pending)),
      partialPool_(sizeof(Partial)) {
    udp_.OnReceive = [this](uint32_t addr, uint16_t port, size_t len, const uint8_t* data) {
        handleDatagram(addr, port, data, len);
    };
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

bool TPackUdp::Send(uint32_t addr, uint16_t port, bool reliable, const uint8_t* data, size_t len) {
    if (len > kMaxMessage) return false;
    if (!reliable) {
        sendRaw(addr, port, data, len);
        return true;
    }
    messageNumber_ = messageNumber_ + 1 > kLastMessageNumber ? 0 : messageNumber_ + 1;
    size_t offset = 0, remaining = len;
    while (remaining > 0) {
        auto* p = static_cast<Pending*>(pendingPool_.Acquire(sizeof(Pending)));
        if (!p) {
            debugMessage("TPackUdp.Send: out of fragment blocks");
            break;
        }
        const size_t n = remaining < kMaxFragmentData ? remaining : kMaxFragmentData;
        nextFragmentId_ = int64_t{nextFragmentId_} + 1 > kLastFragmentId ? 0 : nextFragmentId_ + 1;
        p->addr = addr;
        p->port = port;
        p->length = static_cast<uint16_t>(kHeaderSize + n);
        p->sendCount = 1;
        p->lastSend = clock_.tickMs();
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
        {
            // Entered before it leaves, so an early acknowledgement always finds it.
            std::lock_guard lock(pendingLock_);
            pendingInsert(p);
            sendRaw(addr, port, p->datagram, p->length);
        }
        offset += n;
        remaining -= n;
    }
    return true;
}

void TPackUdp::onTimer() {
    if (!active_) return;
    if (timerRunning_.exchange(true)) return;
    const uint32_t now = clock_.tickMs();
    {
        std::lock_guard lock(pendingLock_);
        for (Pending* p = pendingFirst_; p;) {
            Pending* next = p->next;
            if (tickDiff(now, p->lastSend) > static_cast<uint32_t>(p->sendCount) * 200u + 500u) {
                sendRaw(p->addr, p->port, p->datagram, p->length);
                std::this_thread::yield();
                p->lastSend = now;
                ++p->sendCount;
            }
            if (p->sendCount >= kMaxSends) {
                pendingRemove(p);
                pendingPool_.Release(p);
            }
            p = next;
        }
    }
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
    if (len > 5 && loadLE<int32_t>(data) == kMarker) {
        const uint16_t kind = loadLE<uint16_t>(data + 4);
        if (kind == kKindData)
            handleFragment(addr, port, data, len);
        else if (kind == kKindAck)
            handleAck(data, len);
        return;
    }
    deliver(addr, port, data, len);
}

void TPackUdp::handleFragment(uint32_t addr, uint16_t port, const uint8_t* data, size_t len) {
    if (len < kHeaderSize) return;
    const int32_t id = loadLE<int32_t>(data + 6);
    const uint16_t number = loadLE<uint16_t>(data + 10);
    const uint16_t total = loadLE<uint16_t>(data + 12);
    const uint16_t offset = loadLE<uint16_t>(data + 14);
    const uint16_t n = loadLE<uint16_t>(data + 16);
    if (len != kHeaderSize + n) return;
    // Lying fields are dropped without a reply: empty or oversized data, or data that
    // would not fit inside the message it claims to belong to.
    if (n == 0 || n > kMaxFragmentData || size_t{offset} + n > total) return;
    const uint8_t* payload = data + kHeaderSize;

    uint8_t ack[kAckSize];
    storeLE<int32_t>(ack, kMarker);
    storeLE<uint16_t>(ack + 4, kKindAck);
    storeLE<int32_t>(ack + 6, id);
    sendRaw(addr, port, ack, sizeof ack);

    if (!filter_.insertIfNew(addr, port, id)) return;

    if (n == total) {
        deliver(addr, port, payload, n);
        return;
    }

    Partial* done = nullptr;
    {
        std::lock_guard lock(reassemblyLock_);
        const uint32_t key = peerKey(addr, port);
        Partial* node = partialFind(key, addr, port, number);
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
            node->number = number;
            node->received = 0;
            node->created = clock_.tickMs();
            size_t b = bucketOf(key, number);
            node->chain = partialBuckets_[b];
            partialBuckets_[b] = node;
            ++partialCount_;
        } else if (node->length != total) {
            return; // disagrees with the message being assembled
        }
        std::memcpy(node->buffer + offset, payload, n);
        uint8_t* seen = node->buffer + node->length;
        for (size_t i = offset, end = size_t{offset} + n; i < end; ++i) {
            const uint8_t bit = static_cast<uint8_t>(1u << (i & 7));
            if (!(seen[i >> 3] & bit)) {
                seen[i >> 3] |= bit;
                ++node->received;
            }
        }
        if (node->received == node->length) {
            partialUnlink(node);
            done = node;
        }
    }
    if (done) {
        deliver(addr, port, done->buffer, done->length);
        partialFree(done);
    }
}

void TPackUdp::handleAck(const uint8_t* data, size_t len) {
    if (len != kAckSize) return;
    const int32_t id = loadLE<int32_t>(data + 6);
    std::lock_guard lock(pendingLock_);
    if (Pending* p = pendingFind(id)) {
        pendingRemove(p);
        pendingPool_.Release(p);
    }
}

// ---- pending table -------------------------------------------------------------------

TPackUdp::Pending* TPackUdp::pendingFind(int32_t id) {
    for (Pending* p = pendingBuckets_[bucketOf(id)]; p; p = p->chain)
        if (p->id == id) return p;
    return nullptr;
}

void TPackUdp::pendingInsert(Pending* p) {
    if (Pending* old = pendingFind(p->id)) { // an ID that came round again replaces the old entry
        pendingRemove(old);
        pendingPool_.Release(old);
    }
    size_t b = bucketOf(p->id);
    p->chain = pendingBuckets_[b];
    pendingBuckets_[b] = p;
    p->prev = pendingLast_;
    p->next = nullptr;
    (pendingLast_ ? pendingLast_->next : pendingFirst_) = p;
    pendingLast_ = p;
    ++pendingCount_;
}

void TPackUdp::pendingRemove(Pending* p) {
    for (Pending** link = &pendingBuckets_[bucketOf(p->id)]; *link; link = &(*link)->chain) {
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
    for (auto& b : pendingBuckets_) b = nullptr;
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
