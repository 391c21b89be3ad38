#pragma once
// Pacing of what communityd sends to one peer. Every peer (local port, address, port) has a
// token bucket of bytes: a record leaves at once while the bucket holds anything, and takes
// its bytes out of it (the bucket may go below zero for a record longer than what it held);
// otherwise it waits in the peer's queue, in order, until the server thread's pacing step
// finds the bucket refilled. So a user list in many parts, or a burst of notices, reaches a
// slow peer spread over time instead of in one burst that its buffers cannot hold.
// A local setting: peers never see it. bytesPerSecond 0 sends everything at once.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <tuple>

#include "core/clock.h"
#include "server/context.h"

namespace vel::server {

struct PacingOptions {
    size_t bytesPerSecond = size_t{1} << 20; // per peer; 0: no pacing
    size_t burstBytes = size_t{64} << 10;    // what a quiet peer may get at once
};

class PeerPacer {
public:
    // Hands a record to the wire (the reliable channel of `localPort`).
    using Emit = std::function<void(uint16_t localPort, Peer to, const Bytes& block)>;
    // Bytes a record of this size costs on the wire: its fragments' headers included.
    static size_t wireBytes(size_t recordBytes);

    PeerPacer(Clock& clock, PacingOptions options, Emit emit);

    void send(uint16_t localPort, Peer to, Bytes block);
    // Sends what the buckets allow now; the server thread calls it whenever it wakes.
    void step();
    // Milliseconds until step() has something to send (0: now); -1 when nothing waits.
    int64_t nextDueMs() const;

    size_t queuedRecords() const { return queued_; }
    struct Stats {
        uint64_t sentAtOnce = 0;
        uint64_t delayed = 0;        // records that waited in a queue
        size_t mostQueued = 0;       // records waiting at once, over every peer
    };
    const Stats& stats() const { return stats_; }

private:
    using Key = std::tuple<uint16_t, uint32_t, uint16_t>; // local port, address, port
    struct Bucket {
        double tokens = 0;
        uint32_t refilled = 0; // clock tick of the last refill
        std::deque<Bytes> waiting;
    };
    void refill(Bucket& b, uint32_t now) const;
    void sendFrom(const Key& key, Bucket& b);

    Clock& clock_;
    PacingOptions options_;
    Emit emit_;
    std::map<Key, Bucket> buckets_;
    size_t queued_ = 0;
    Stats stats_;
};

} // namespace vel::server
