// Pacing of what communityd sends one peer: a token bucket per peer, fake clock.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "server/peer_pacer.h"

namespace vel::server::testing {
namespace {

struct Out {
    uint16_t localPort;
    Peer to;
    size_t bytes;
    uint8_t tag;
    uint32_t at;
};

struct PacerFixture {
    FakeClock clock{1000};
    std::vector<Out> out;
    PeerPacer pacer;
    explicit PacerFixture(PacingOptions o)
        : pacer(clock, o, [this](uint16_t lp, Peer to, const Bytes& b) {
              out.push_back({lp, to, b.size(), b.empty() ? uint8_t(0) : b[0], clock.tickMs()});
          }) {}
    // Steps the way the server thread does: wakes when the pacer says, at most every 10 ms.
    void runFor(uint32_t ms) {
        const uint32_t end = clock.tickMs() + ms;
        while (tickDiff(end, clock.tickMs()) > 0 && tickDiff(end, clock.tickMs()) < 0x80000000u) {
            const int64_t due = pacer.nextDueMs();
            clock.advance(due < 0 ? 10 : uint32_t(std::max<int64_t>(1, std::min<int64_t>(due, 10))));
            pacer.step();
        }
    }
};

Bytes record(size_t n, uint8_t tag) { return Bytes(n, tag); }

// A user list in parts (about 31 KB each) to one member: the first burst goes at once,
// the rest at the peer's rate and in order; a record to another peer is not held behind
// it; with pacing off everything leaves at once.
TEST(PeerPacer, ALongRunToOnePeerLeavesAtItsRateInOrderOthersAreNotHeld) {
    const Peer slow{0x0100007F, 4000}, other{0x0200007F, 4000};
    const size_t part = 31432;
    struct Case {
        const char* what;
        size_t rate, burst;
        size_t atOnce;       // parts out before any time passes
        uint32_t lastBy;     // ms by which the tenth part has left
    } cases[] = {
        {"1 MiB/s, 64 KiB burst", 1 << 20, 64 << 10, 3, 300},
        {"256 KiB/s, 32 KiB burst", 256 << 10, 32 << 10, 2, 1200},
        {"off", 0, 64 << 10, 10, 0},
    };
    for (const Case& c : cases) {
        PacerFixture f(PacingOptions{c.rate, c.burst});
        for (uint8_t i = 0; i < 10; ++i) f.pacer.send(20011, slow, record(part, i));
        f.pacer.send(20011, other, record(100, 99));
        size_t atOnce = 0;
        for (const Out& o : f.out) atOnce += o.to == slow;
        EXPECT_EQ(atOnce, c.atOnce) << c.what;
        EXPECT_TRUE(!f.out.empty() && f.out.back().to == other && f.out.back().at == 1000)
            << c.what << ": another peer's record leaves at once";
        f.runFor(3000);
        std::vector<uint8_t> order;
        uint32_t last = 0;
        for (const Out& o : f.out)
            if (o.to == slow) order.push_back(o.tag), last = o.at;
        ASSERT_EQ(order.size(), 10u) << c.what;
        for (uint8_t i = 0; i < 10; ++i) EXPECT_EQ(order[i], i) << c.what;
        EXPECT_LE(last - 1000, c.lastBy) << c.what;
        if (c.rate) {
            // Over the run the peer never got more than the burst plus the rate allows.
            const double allowed = double(c.burst) + double(last - 1000) * double(c.rate) / 1000.0;
            EXPECT_LE(double(9 * PeerPacer::wireBytes(part)), allowed) << c.what;
            EXPECT_GT(last - 1000, uint32_t(double(7 * part) * 1000.0 / double(c.rate) * 0.9)) << c.what;
        }
        EXPECT_EQ(f.pacer.queuedRecords(), 0u) << c.what;
        EXPECT_EQ(f.pacer.nextDueMs(), -1) << c.what;
    }
}

// The same peer on two local ports has two buckets (two channels, two numberings); a
// record queued behind others keeps its place even when the bucket has refilled.
TEST(PeerPacer, BucketsArePerPortAndPeerAndWaitingRecordsKeepTheirPlace) {
    const Peer p{0x0100007F, 4000};
    PacerFixture f(PacingOptions{1000, 1000}); // 1 byte per ms
    f.pacer.send(20011, p, record(2000, 1));   // empties the bucket (and more)
    f.pacer.send(20011, p, record(10, 2));     // waits
    f.pacer.send(23456, p, record(10, 3));     // another port: its own bucket
    ASSERT_EQ(f.out.size(), 2u);
    EXPECT_EQ(f.out[1].tag, 3);
    EXPECT_EQ(f.pacer.queuedRecords(), 1u);
    const int64_t due = f.pacer.nextDueMs();
    EXPECT_GT(due, 1000); // about 1,050 ms of refill before the bucket holds anything
    f.clock.advance(uint32_t(due) + 200);
    f.pacer.send(20011, p, record(10, 4)); // the bucket has refilled, yet 2 waits in front
    f.pacer.step();
    ASSERT_EQ(f.out.size(), 4u);
    EXPECT_EQ(f.out[2].tag, 2);
    EXPECT_EQ(f.out[3].tag, 4);
}

} // namespace
} // namespace vel::server::testing
