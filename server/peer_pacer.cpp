/*
 * Spreads outgoing records over time by giving each local port, address and port combination its
 * own bucket of byte credit. send() emits a record on the spot or queues it, step() refills the
 * buckets and drains the queues, and nextDueMs() tells the caller how long it may sleep before
 * step() has work. queued_ mirrors the summed length of the queues, so a push or pop has to adjust
 * it.
 */
#include "server/peer_pacer.h"

#include <algorithm>
#include <cmath>

#include "net/pack_udp.h"

namespace vel::server {

size_t PeerPacer::wireBytes(size_t recordBytes) {
    // Rounds up; an empty record is still charged one header.
    const size_t fragments = std::max<size_t>(1, (recordBytes + TPackUdp::kMaxFragmentData - 1) / TPackUdp::kMaxFragmentData);
    return recordBytes + fragments * TPackUdp::kHeaderSize;
}

PeerPacer::PeerPacer(Clock& clock, PacingOptions options, Emit emit)
    : clock_(clock), options_(options), emit_(std::move(emit)) {}

void PeerPacer::refill(Bucket& b, uint32_t now) const {
    const uint32_t elapsed = tickDiff(now, b.refilled);
    b.refilled = now;
    // At the default 1 MiB/s, 10 ms add 10485.76 bytes, hence the double. The cap stops a long
    // quiet spell from saving up more than one burst.
    b.tokens = std::min(double(options_.burstBytes), b.tokens + double(elapsed) * double(options_.bytesPerSecond) / 1000.0);
}

void PeerPacer::send(uint16_t localPort, Peer to, Bytes block) {
    if (options_.bytesPerSecond == 0) {
        ++stats_.sentAtOnce;
        emit_(localPort, to, block);
        return;
    }
    const uint32_t now = clock_.tickMs();
    const Key key{localPort, to.addr, to.port};
    auto [it, fresh] = buckets_.try_emplace(key);
    Bucket& b = it->second;
    if (fresh) {
        b.tokens = double(options_.burstBytes);
        b.refilled = now;
    } else {
        refill(b, now);
    }
    // A positive balance lets a whole record go: with 100 tokens, a record costing 5000 leaves and
    // the balance becomes -4900. The queue must be empty too, or this record would overtake older
    // ones.
    if (b.waiting.empty() && b.tokens > 0) {
        b.tokens -= double(wireBytes(block.size()));
        ++stats_.sentAtOnce;
        emit_(localPort, to, block);
        return;
    }
    b.waiting.push_back(std::move(block)); // behind what already waits: the order holds
    ++queued_;
    ++stats_.delayed;
    stats_.mostQueued = std::max(stats_.mostQueued, queued_);
}

void PeerPacer::sendFrom(const Key& key, Bucket& b) {
    const Peer to{std::get<1>(key), std::get<2>(key)};
    while (!b.waiting.empty() && b.tokens > 0) {
        Bytes block = std::move(b.waiting.front());
        b.waiting.pop_front();
        --queued_;
        b.tokens -= double(wireBytes(block.size()));
        emit_(std::get<0>(key), to, block);
    }
}

void PeerPacer::step() {
    if (buckets_.empty()) return;
    const uint32_t now = clock_.tickMs();
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        Bucket& b = it->second;
        refill(b, now);
        sendFrom(it->first, b);
        // A full bucket with nothing waiting is what a new one starts as: forget it.
        if (b.waiting.empty() && b.tokens >= double(options_.burstBytes)) it = buckets_.erase(it);
        else ++it;
    }
}

int64_t PeerPacer::nextDueMs() const {
    if (queued_ == 0 || options_.bytesPerSecond == 0) return -1;
    const uint32_t now = clock_.tickMs();
    int64_t due = -1;
    for (const auto& [key, b] : buckets_) {
        if (b.waiting.empty()) continue;
        // Works out the balance without storing it, as this method is const. At 1048576 bytes/s a
        // balance of -1000 gives ceil(1001 * 1000 / 1048576) = 1 ms.
        const double have = b.tokens + double(tickDiff(now, b.refilled)) * double(options_.bytesPerSecond) / 1000.0;
        // The bucket must hold more than nothing: the wait until it does, at least 1 ms.
        const int64_t wait = have > 0 ? 0 : int64_t(std::ceil((-have + 1.0) * 1000.0 / double(options_.bytesPerSecond)));
        if (due < 0 || wait < due) due = wait;
    }
    return due;
}

} // namespace vel::server
