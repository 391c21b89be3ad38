#include <gtest/gtest.h>
#include <sched.h>

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "net/block_memory.h"
#include "net/pack_udp.h"
#include "net/udp_socket.h"

namespace vel {
namespace {

const uint32_t kPeer = ipv4(127, 0, 0, 9);
const uint16_t kPeerPort = 4321;

struct Sent {
    uint32_t addr;
    uint16_t port;
    Bytes data;
    uint32_t at;
};

struct Fragment {
    int32_t id;
    uint16_t number, total, offset, length;
};

std::optional<Fragment> parseFragment(const Bytes& d) {
    if (d.size() < 18 || loadLE<int32_t>(d.data()) != -1 || loadLE<uint16_t>(d.data() + 4) != 1000) return std::nullopt;
    return Fragment{loadLE<int32_t>(d.data() + 6), loadLE<uint16_t>(d.data() + 10), loadLE<uint16_t>(d.data() + 12),
                    loadLE<uint16_t>(d.data() + 14), loadLE<uint16_t>(d.data() + 16)};
}

Bytes fragment(int32_t id, uint16_t number, uint16_t total, uint16_t offset, const Bytes& data) {
    Bytes d(18 + data.size());
    storeLE<int32_t>(d.data(), -1);
    storeLE<uint16_t>(d.data() + 4, 1000);
    storeLE<int32_t>(d.data() + 6, id);
    storeLE<uint16_t>(d.data() + 10, number);
    storeLE<uint16_t>(d.data() + 12, total);
    storeLE<uint16_t>(d.data() + 14, offset);
    storeLE<uint16_t>(d.data() + 16, static_cast<uint16_t>(data.size()));
    std::copy(data.begin(), data.end(), d.begin() + 18);
    return d;
}

Bytes ack(int32_t id, size_t size = 10) {
    Bytes d(10, 0);
    storeLE<int32_t>(d.data(), -1);
    storeLE<uint16_t>(d.data() + 4, 1001);
    storeLE<int32_t>(d.data() + 6, id);
    d.resize(size);
    return d;
}

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed);
    return b;
}

// A socket-less channel: everything it sends is captured, every message it hands up is
// recorded.
struct ChannelFixture : ::testing::Test {
    FakeClock clock{1000};
    std::vector<Sent> sent;
    std::vector<Bytes> received;
    TPackUdp channel{clock, [this](uint32_t a, uint16_t p, const uint8_t* d, size_t n) {
                         sent.push_back({a, p, Bytes(d, d + n), clock.tickMs()});
                     }};

    ChannelFixture() {
        channel.OnReceive = [this](TPackUdp&, uint32_t, size_t n, const uint8_t* d, uint16_t) { received.emplace_back(d, d + n); };
        channel.setActive(true);
    }
    void feed(const Bytes& d, uint32_t addr = kPeer, uint16_t port = kPeerPort) {
        channel.handleDatagram(addr, port, d.data(), d.size());
    }
    size_t acksFor(int32_t id) const {
        size_t n = 0;
        for (auto& s : sent) n += s.data == ack(id);
        return n;
    }
};

TEST_F(ChannelFixture, CutsMessagesIntoFragmentsOfAtMost800) {
    struct Case {
        size_t size;
        std::vector<std::pair<uint16_t, uint16_t>> pieces; // offset, length
    } cases[] = {
        {1, {{0, 1}}},
        {800, {{0, 800}}},
        {801, {{0, 800}, {800, 1}}},
        {2000, {{0, 800}, {800, 800}, {1600, 400}}},
    };
    int32_t id = 0;
    uint16_t number = 0;
    for (auto& c : cases) {
        sent.clear();
        Bytes msg = pattern(c.size, 1);
        ASSERT_TRUE(channel.Send(kPeer, kPeerPort, true, msg.data(), msg.size()));
        ++number;
        ASSERT_EQ(sent.size(), c.pieces.size()) << c.size;
        for (size_t i = 0; i < sent.size(); ++i) {
            auto f = parseFragment(sent[i].data);
            ASSERT_TRUE(f);
            EXPECT_EQ(sent[i].addr, kPeer);
            EXPECT_EQ(sent[i].port, kPeerPort);
            EXPECT_EQ(f->id, ++id);
            EXPECT_EQ(f->number, number);
            EXPECT_EQ(f->total, c.size);
            EXPECT_EQ(f->offset, c.pieces[i].first);
            EXPECT_EQ(f->length, c.pieces[i].second);
            EXPECT_EQ(sent[i].data.size(), 18u + f->length);
            EXPECT_TRUE(std::equal(sent[i].data.begin() + 18, sent[i].data.end(), msg.begin() + f->offset));
        }
    }
    EXPECT_EQ(channel.pendingCount(), 7u);

    sent.clear();
    EXPECT_TRUE(channel.Send(kPeer, kPeerPort, true, nullptr, 0)); // nothing goes out, number advances
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(channel.messageNumber(), number + 1);
    Bytes huge(65536);
    EXPECT_FALSE(channel.Send(kPeer, kPeerPort, true, huge.data(), huge.size()));
    EXPECT_TRUE(sent.empty());
    Bytes raw = pattern(30, 2);
    channel.Send(kPeer, kPeerPort, false, raw.data(), raw.size());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, raw);
}

TEST_F(ChannelFixture, ReassemblesOutOfOrderAndHandsUpOnce) {
    Bytes small = pattern(800, 3);
    feed(fragment(7, 1, 800, 0, small));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], small);
    EXPECT_EQ(channel.partialCount(), 0u);

    Bytes msg = pattern(2000, 4);
    auto piece = [&](uint16_t off, uint16_t len) { return Bytes(msg.begin() + off, msg.begin() + off + len); };
    feed(fragment(12, 2, 2000, 1600, piece(1600, 400)));
    feed(fragment(10, 2, 2000, 0, piece(0, 800)));
    feed(fragment(10, 2, 2000, 0, piece(0, 800))); // a copy: acknowledged again, not counted
    EXPECT_EQ(received.size(), 1u);
    EXPECT_EQ(channel.partialCount(), 1u);
    feed(fragment(11, 2, 2000, 800, piece(800, 800)));
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1], msg);
    EXPECT_EQ(channel.partialCount(), 0u);
    feed(fragment(11, 2, 2000, 800, piece(800, 800))); // late copy of a finished message
    EXPECT_EQ(received.size(), 2u);
    EXPECT_EQ(channel.partialCount(), 0u);

    EXPECT_EQ(acksFor(7), 1u);
    EXPECT_EQ(acksFor(10), 2u);
    EXPECT_EQ(acksFor(11), 2u);
    EXPECT_EQ(acksFor(12), 1u);
    for (auto& s : sent) {
        EXPECT_EQ(s.addr, kPeer);
        EXPECT_EQ(s.port, kPeerPort);
    }

    // The same message number from another peer is a different message.
    feed(fragment(10, 2, 2000, 0, piece(0, 800)), kPeer, kPeerPort + 1);
    EXPECT_EQ(channel.partialCount(), 1u);
}

TEST_F(ChannelFixture, JoinedMessagesStayWholeWhenTheHandlerFeedsTheChannelAgain) {
    // Messages are joined in a buffer the channel keeps; a handler that hands the channel
    // another message's last fragment from inside OnReceive must not overwrite the message
    // it is still reading, and a shorter message after a longer one carries no old bytes.
    const Bytes first = pattern(2000, 1), second = pattern(1700, 2), third = pattern(900, 3);
    auto cut = [](const Bytes& m, uint16_t off, uint16_t len) { return Bytes(m.begin() + off, m.begin() + off + len); };
    feed(fragment(20, 2, 1700, 0, cut(second, 0, 800)));
    feed(fragment(21, 2, 1700, 800, cut(second, 800, 800)));
    std::vector<Bytes> seenAfterNestedFeed;
    channel.OnReceive = [&](TPackUdp&, uint32_t, size_t n, const uint8_t* d, uint16_t) {
        received.emplace_back(d, d + n);
        if (received.size() == 1) {
            feed(fragment(22, 2, 1700, 1600, cut(second, 1600, 100))); // completes `second` now
            seenAfterNestedFeed.emplace_back(d, d + n);
        }
    };
    feed(fragment(10, 1, 2000, 0, cut(first, 0, 800)));
    feed(fragment(11, 1, 2000, 800, cut(first, 800, 800)));
    feed(fragment(12, 1, 2000, 1600, cut(first, 1600, 400)));
    feed(fragment(30, 3, 900, 800, cut(third, 800, 100)));
    feed(fragment(31, 3, 900, 0, cut(third, 0, 800)));
    EXPECT_EQ(received, (std::vector<Bytes>{first, second, third}));
    EXPECT_EQ(seenAfterNestedFeed, std::vector<Bytes>{first});
    EXPECT_EQ(channel.partialCount(), 0u);
    EXPECT_EQ(channel.reassemblyBytes(), 0u);
}

TEST_F(ChannelFixture, OnlyExactAcknowledgementsClearPending) {
    Bytes msg = pattern(801, 5);
    channel.Send(kPeer, kPeerPort, true, msg.data(), msg.size());
    ASSERT_EQ(channel.pendingCount(), 2u);
    feed(ack(1, 11));
    feed(ack(1, 9));
    feed(ack(99));
    EXPECT_EQ(channel.pendingCount(), 2u);
    feed(ack(1), ipv4(127, 0, 0, 77), 1); // the source is not compared
    EXPECT_EQ(channel.pendingCount(), 1u);
    feed(ack(2));
    EXPECT_EQ(channel.pendingCount(), 0u);
    EXPECT_TRUE(received.empty());
}

TEST_F(ChannelFixture, ResendsOnFirstTicksPastTheScheduleThenForgets) {
    struct Case {
        uint32_t tickMs;
        std::vector<uint32_t> sendTimes;
    } cases[] = {
        // Gaps must exceed 700, 900, 1100 ms in turn.
        {100, {1000, 1800, 2800, 4000}},
        {500, {1000, 2000, 3000, 4500}},
    };
    for (auto& c : cases) {
        clock.set(1000);
        sent.clear();
        Bytes msg = pattern(10, 6);
        channel.Send(kPeer, kPeerPort, true, msg.data(), msg.size());
        for (int i = 0; i < 100; ++i) {
            clock.advance(c.tickMs);
            channel.onTimer();
        }
        std::vector<uint32_t> times;
        for (auto& s : sent) {
            EXPECT_EQ(s.data, sent[0].data);
            times.push_back(s.at);
        }
        EXPECT_EQ(times, c.sendTimes) << "tick " << c.tickMs;
        EXPECT_EQ(channel.pendingCount(), 0u);
    }

    // Acknowledged before the first resend: never sent again.
    sent.clear();
    Bytes msg = pattern(10, 7);
    channel.Send(kPeer, kPeerPort, true, msg.data(), msg.size());
    feed(ack(channel.lastFragmentId()));
    for (int i = 0; i < 20; ++i) {
        clock.advance(500);
        channel.onTimer();
    }
    EXPECT_EQ(sent.size(), 1u);
}

// With a cap on resends per peer and step, a peer with much unacknowledged gets it again
// spread over the following steps (oldest first) instead of in one burst; every fragment
// still gets its four sends, and other peers keep their own share.
TEST_F(ChannelFixture, ResendsToOnePeerAreSpreadOverStepsUnderTheCap) {
    const uint32_t other = ipv4(127, 0, 0, 10);
    channel.setResendsPerPeerPerStep(4);
    const Bytes big = pattern(10 * 800, 3); // 10 fragments to the slow peer
    const Bytes small = pattern(10, 4);     // 1 fragment to another
    ASSERT_TRUE(channel.Send(kPeer, kPeerPort, true, big.data(), big.size()));
    ASSERT_TRUE(channel.Send(other, kPeerPort, true, small.data(), small.size()));
    sent.clear();
    std::vector<std::pair<size_t, size_t>> perStep; // resends to (the slow peer, the other)
    std::map<int32_t, int> sendsOf;
    for (int step = 0; step < 40; ++step) {
        clock.advance(500);
        const size_t before = sent.size();
        channel.onTimer();
        size_t slow = 0, rest = 0;
        for (size_t i = before; i < sent.size(); ++i) {
            (sent[i].addr == kPeer ? slow : rest) += 1;
            ++sendsOf[parseFragment(sent[i].data)->id];
        }
        EXPECT_LE(slow, 4u) << "step " << step;
        if (slow || rest) perStep.emplace_back(slow, rest);
    }
    ASSERT_FALSE(perStep.empty());
    EXPECT_EQ(perStep.front(), std::make_pair(size_t(4), size_t(1))) << "the other peer is not held back";
    EXPECT_EQ(sendsOf.size(), 11u);
    for (auto& [id, n] : sendsOf) EXPECT_EQ(n, 3) << "fragment " << id << ": three resends after its first send";
    EXPECT_EQ(channel.pendingCount(), 0u);
    EXPECT_EQ(channel.stats().givenUp, 11u);

    // No cap: every due fragment in the same step, as before.
    channel.setResendsPerPeerPerStep(0);
    ASSERT_TRUE(channel.Send(kPeer, kPeerPort, true, big.data(), big.size()));
    sent.clear();
    clock.advance(1000);
    channel.onTimer();
    EXPECT_EQ(sent.size(), 10u);
}

// A datagram the socket refuses (its send buffer full) is not counted as sent: a raw send
// reports it, a fragment keeps no send counted and goes out again on the next step past
// 500 ms, and still leaves four times in all before it is forgotten.
TEST(PackUdpSendFailures, ARefusedSendIsNotASend) {
    FakeClock clock(1000);
    int refuse = 0; // the next `refuse` sends fail
    std::vector<uint32_t> times;
    TPackUdp channel{clock, [&](uint32_t, uint16_t, const uint8_t*, size_t) {
                         if (refuse > 0) {
                             --refuse;
                             throw std::runtime_error("send buffer full");
                         }
                         times.push_back(clock.tickMs());
                     }};
    channel.setActive(true);
    const Bytes msg = pattern(10, 1);
    refuse = 1;
    EXPECT_FALSE(channel.Send(kPeer, kPeerPort, false, msg.data(), msg.size()));
    EXPECT_TRUE(channel.Send(kPeer, kPeerPort, false, msg.data(), msg.size()));
    EXPECT_EQ(channel.stats().sendFailures, 1u);
    times.clear();

    refuse = 1; // the first send of the fragment
    EXPECT_TRUE(channel.Send(kPeer, kPeerPort, true, msg.data(), msg.size()));
    EXPECT_EQ(channel.pendingCount(), 1u);
    EXPECT_EQ(channel.stats().sendFailures, 2u);
    for (int i = 0; i < 20; ++i) {
        clock.advance(500);
        if (i == 3) refuse = 1; // and the resend due at 3000
        channel.onTimer();
    }
    // Sends: 1000 refused; 2000 (past 500 ms with none counted); 3000 refused; 4000 (past
    // 700 ms after 3000); 5000 (past 900); 6500 (past 1100), then forgotten.
    EXPECT_EQ(times, (std::vector<uint32_t>{2000, 4000, 5000, 6500}));
    EXPECT_EQ(channel.stats().sendFailures, 3u);
    EXPECT_EQ(channel.pendingCount(), 0u);
}

// A burst whose message is lost and resent is still handed up in sending order; a peer
// numbering its messages with gaps (one sequence over many destinations) is never held.
TEST(PackUdpOrder, ABurstOvertakenByAResendIsHandedUpInOrder) {
    FakeClock clock(1000);
    std::vector<Sent> wire;
    TPackUdp sender{clock, [&](uint32_t a, uint16_t p, const uint8_t* d, size_t n) {
                        wire.push_back({a, p, Bytes(d, d + n), clock.tickMs()});
                    }};
    sender.setNumbersPerPeer(true);
    sender.setActive(true);
    std::vector<uint32_t> shown;
    TPackUdp receiver{clock, [](uint32_t, uint16_t, const uint8_t*, size_t) {}};
    receiver.setInOrder(true);
    receiver.OnReceive = [&](TPackUdp&, uint32_t, size_t n, const uint8_t* d, uint16_t) {
        ASSERT_GE(n, 4u);
        shown.push_back(loadLE<uint32_t>(d));
    };
    receiver.setActive(true);
    const uint32_t other = ipv4(127, 0, 0, 10);
    auto line = [&](uint32_t n, uint32_t to = kPeer) {
        Bytes m = pattern(n % 3 == 0 ? 1500 : 100, uint8_t(n)); // some of two fragments
        storeLE<uint32_t>(m.data(), n);
        sender.Send(to, kPeerPort, true, m.data(), m.size());
    };
    // 200 lines to one member, with a line to somebody else in between now and then (its
    // numbers are that member's own). Lines 50 and 120 lose a fragment on the first send.
    for (uint32_t n = 1; n <= 200; ++n) {
        line(n);
        if (n % 7 == 0) line(1000 + n, other);
    }
    std::vector<Sent> resends;
    for (auto& d : wire) {
        if (d.addr != kPeer) continue;
        const auto f = parseFragment(d.data);
        ASSERT_TRUE(f);
        const uint32_t n = f->offset == 0 ? loadLE<uint32_t>(d.data.data() + 18) : 0;
        if ((n == 50 || n == 120) && f->offset == 0) {
            resends.push_back(d);
            continue;
        }
        receiver.handleDatagram(kPeer, kPeerPort, d.data.data(), d.data.size());
    }
    EXPECT_EQ(shown.size(), 49u); // 51..200 wait behind the missing 50
    for (auto& d : resends) receiver.handleDatagram(kPeer, kPeerPort, d.data.data(), d.data.size());
    std::vector<uint32_t> expected;
    for (uint32_t n = 1; n <= 200; ++n) expected.push_back(n);
    EXPECT_EQ(shown, expected);

    // A loss that is never repaired holds the rest only until the sender has given up.
    shown.clear();
    wire.clear();
    for (uint32_t n = 201; n <= 210; ++n) line(n);
    for (auto& d : wire)
        if (loadLE<uint32_t>(d.data.data() + 18) != 203) receiver.handleDatagram(kPeer, kPeerPort, d.data.data(), d.data.size());
    EXPECT_EQ(shown, (std::vector<uint32_t>{201, 202}));
    clock.advance(TPackUdp::kOrderWaitMs - 500);
    receiver.onTimer();
    EXPECT_EQ(shown.size(), 2u);
    clock.advance(500);
    receiver.onTimer();
    EXPECT_EQ(shown, (std::vector<uint32_t>{201, 202, 204, 205, 206, 207, 208, 209, 210}));

    // One sequence over many destinations: gaps are normal, nothing waits.
    shown.clear();
    const uint32_t busy = ipv4(127, 0, 0, 11);
    const std::vector<uint32_t> arrivals = {5, 9, 10, 14, 30, 31, 33, 32, 40, 41};
    for (uint32_t number : arrivals) {
        Bytes m = pattern(20, 1);
        storeLE<uint32_t>(m.data(), number);
        receiver.handleDatagram(busy, 7, fragment(int32_t(number), uint16_t(number), 20, 0, m).data(), 38);
    }
    EXPECT_EQ(shown, arrivals);
}

TEST_F(ChannelFixture, DropsPartialMessagesAfterTenMinutesOnTheSweepTick) {
    feed(fragment(1, 1, 900, 0, pattern(800, 1)));
    ASSERT_EQ(channel.partialCount(), 1u);
    for (int i = 0; i < 59; ++i) {
        clock.advance(20000); // 1180 s: old enough, but no sweep before the 60th tick
        channel.onTimer();
    }
    EXPECT_EQ(channel.partialCount(), 1u);
    clock.advance(500);
    channel.onTimer();
    EXPECT_EQ(channel.partialCount(), 0u);
    feed(fragment(2, 1, 900, 800, pattern(100, 1))); // the rest arrives too late
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(channel.partialCount(), 1u);
}

// Reassembly memory is bounded: a first fragment is charged for what it carries, a peer
// keeps at most maxOpenPerPeer messages open and the total charge stays under maxBytes,
// losing the oldest open messages first; a message in progress from another peer survives
// a flood that fits the budget and completes afterwards.
TEST_F(ChannelFixture, ReassemblyMemoryIsBoundedOldestFirst) {
    const TPackUdp::ReassemblyLimits defaults = channel.reassemblyLimits();
    EXPECT_GE(defaults.maxOpenPerPeer, 8u);
    EXPECT_LE(defaults.maxBytes, size_t{8} << 20);

    // One 19-byte first fragment claiming 65535 bytes costs a few hundred bytes at most.
    feed(fragment(1, 1, 65535, 0, pattern(1, 1)));
    EXPECT_EQ(channel.partialCount(), 1u);
    EXPECT_LT(channel.reassemblyBytes(), 512u);
    channel.setActive(false);
    channel.setActive(true);

    channel.setReassemblyLimits({4, 64 * 1024});
    Bytes msg = pattern(1600, 3);
    const uint32_t other = ipv4(127, 0, 0, 10);
    feed(fragment(500, 7, 1600, 0, Bytes(msg.begin(), msg.begin() + 800)), other, 1);

    // One port opening many messages keeps only its newest four.
    for (uint16_t n = 1; n <= 10; ++n) feed(fragment(n, n, 65535, 0, pattern(800, 1)));
    EXPECT_EQ(channel.partialCount(), 5u);
    EXPECT_EQ(channel.stats().evicted, 6u);
    feed(fragment(100, 10, 65535, 800, pattern(800, 1))); // 10 was kept: joins it
    EXPECT_EQ(channel.partialCount(), 5u);
    EXPECT_EQ(channel.stats().evicted, 6u);
    feed(fragment(101, 6, 65535, 800, pattern(800, 1))); // 6 was evicted: opens anew
    EXPECT_EQ(channel.stats().evicted, 7u);
    EXPECT_TRUE(received.empty());

    // Many ports: the charge never passes the budget, the oldest go first.
    channel.setActive(false);
    channel.setActive(true);
    received.clear();
    channel.setReassemblyLimits({4, 64 * 1024});
    feed(fragment(500, 7, 1600, 0, Bytes(msg.begin(), msg.begin() + 800)), other, 1);
    for (uint16_t port = 1000; port < 1400; ++port) {
        feed(fragment(port, 1, 65535, 0, pattern(100, 2)), kPeer, port);
        ASSERT_LE(channel.reassemblyBytes(), size_t{64 * 1024});
    }
    EXPECT_LT(channel.partialCount(), 400u);
    // The first message (the oldest) was evicted; the newest flood message is still open.
    feed(fragment(501, 7, 1600, 800, Bytes(msg.begin() + 800, msg.end())), other, 1);
    EXPECT_TRUE(received.empty());
    const size_t open = channel.partialCount();
    feed(fragment(2000, 1, 65535, 100, pattern(100, 2)), kPeer, 1399);
    EXPECT_EQ(channel.partialCount(), open); // joined the open message, opened no new one

    // With the budget to spare, a flood of single first fragments leaves a message of
    // another peer intact.
    channel.setActive(false);
    channel.setActive(true);
    received.clear();
    channel.setReassemblyLimits(defaults);
    feed(fragment(500, 7, 1600, 0, Bytes(msg.begin(), msg.begin() + 800)), other, 1);
    for (uint16_t port = 1000; port < 3000; ++port) feed(fragment(port, 1, 65535, 0, pattern(1, 2)), kPeer, port);
    EXPECT_LE(channel.reassemblyBytes(), defaults.maxBytes);
    EXPECT_EQ(channel.partialCount(), 2001u);
    feed(fragment(501, 7, 1600, 800, Bytes(msg.begin() + 800, msg.end())), other, 1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], msg);
}

TEST_F(ChannelFixture, DuplicateFilterHoldsTheLast5001Keys) {
    Bytes one = pattern(1, 8);
    for (int32_t id = 1; id <= 5001; ++id) feed(fragment(id, 1, 1, 0, one));
    EXPECT_EQ(channel.filterCount(), 5001u);
    feed(fragment(1, 1, 1, 0, one)); // still held
    EXPECT_EQ(received.size(), 5001u);
    feed(fragment(5002, 1, 1, 0, one)); // evicts key 1
    EXPECT_EQ(channel.filterCount(), 5001u);
    feed(fragment(1, 1, 1, 0, one));
    EXPECT_EQ(received.size(), 5003u);
    feed(fragment(5002, 1, 1, 0, one));
    feed(fragment(3, 1, 1, 0, one));
    EXPECT_EQ(received.size(), 5003u);
    feed(fragment(2, 1, 1, 0, one)); // evicted by the re-entry of key 1
    EXPECT_EQ(received.size(), 5004u);
}

TEST_F(ChannelFixture, CountersWrap) {
    channel.setCounters(0x7FFFFFFD, 65529);
    Bytes msg = pattern(1601, 9);
    channel.Send(kPeer, kPeerPort, true, msg.data(), msg.size());
    channel.Send(kPeer, kPeerPort, true, msg.data(), 1);
    channel.Send(kPeer, kPeerPort, true, msg.data(), 1);
    ASSERT_EQ(sent.size(), 5u);
    std::vector<std::pair<int32_t, uint16_t>> got;
    for (auto& s : sent) got.emplace_back(parseFragment(s.data)->id, parseFragment(s.data)->number);
    std::vector<std::pair<int32_t, uint16_t>> want = {{0x7FFFFFFE, 65530}, {0, 65530}, {1, 65530}, {2, 0}, {3, 1}};
    EXPECT_EQ(got, want);
}

TEST_F(ChannelFixture, RawDatagramsPassThroughOtherKindsAreIgnored) {
    struct Case {
        Bytes data;
        bool handedUp;
    } cases[] = {
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xE8}, true},             // 5 bytes even with the marker
        {{0xFF, 0xFF, 0xFF, 0xFE, 0xE8, 0x03, 1, 2}, true}, // not the marker
        {{0x01}, true},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xEA, 0x03, 0, 0, 0, 0}, false}, // kind 1002
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xE8, 0x03}, false},             // kind 1000, too short
    };
    for (auto& c : cases) {
        received.clear();
        sent.clear();
        feed(c.data);
        if (c.handedUp) {
            ASSERT_EQ(received.size(), 1u);
            EXPECT_EQ(received[0], c.data);
        } else {
            EXPECT_TRUE(received.empty());
        }
        EXPECT_TRUE(sent.empty());
    }
}

TEST_F(ChannelFixture, HostileFragmentsAreDroppedWithoutDisturbingOthers) {
    // A good 1700-byte message is half way through while the hostile datagrams arrive.
    Bytes msg = pattern(1700, 10);
    feed(fragment(100, 5, 1700, 0, Bytes(msg.begin(), msg.begin() + 800)));

    auto truncated = [](Bytes d, size_t n) {
        d.resize(n);
        return d;
    };
    auto withLength = [](Bytes d, uint16_t claimed) {
        storeLE<uint16_t>(d.data() + 16, claimed);
        return d;
    };
    struct Case {
        const char* what;
        Bytes data;
    } cases[] = {
        {"shorter than the header", truncated(fragment(1, 9, 10, 0, pattern(10, 1)), 17)},
        {"data length larger than the datagram", withLength(fragment(2, 9, 900, 0, pattern(10, 1)), 11)},
        {"data length smaller than the datagram", withLength(fragment(3, 9, 900, 0, pattern(10, 1)), 9)},
        {"data length 0", fragment(4, 9, 900, 0, {})},
        {"data length above 800", fragment(5, 9, 2000, 0, pattern(801, 1))},
        {"offset + length beyond the message", fragment(6, 9, 900, 850, pattern(100, 1))},
        {"offset at the 16-bit end", fragment(7, 9, 65535, 65535, pattern(1, 1))},
        {"message length 0", fragment(8, 9, 0, 0, pattern(1, 1))},
        {"length disagreeing with the open message", fragment(9, 5, 1800, 800, pattern(800, 1))},
        {"length disagreeing, would overrun the buffer", fragment(10, 5, 65535, 1600, pattern(800, 1))},
        {"ack of the wrong size", ack(100, 12)},
    };
    for (auto& c : cases) {
        sent.clear();
        feed(c.data);
        EXPECT_TRUE(received.empty()) << c.what;
        // Only a well-formed fragment earns an acknowledgement.
        bool wellFormed = std::string(c.what).find("disagreeing") != std::string::npos;
        EXPECT_EQ(sent.size(), wellFormed ? 1u : 0u) << c.what;
    }
    // Overlapping data that would complete the byte count without filling the message.
    feed(fragment(200, 5, 1700, 0, Bytes(msg.begin(), msg.begin() + 800)));
    feed(fragment(201, 5, 1700, 100, Bytes(msg.begin() + 100, msg.begin() + 900)));
    EXPECT_TRUE(received.empty());

    feed(fragment(102, 5, 1700, 1600, Bytes(msg.begin() + 1600, msg.end())));
    EXPECT_TRUE(received.empty());
    feed(fragment(101, 5, 1700, 800, Bytes(msg.begin() + 800, msg.begin() + 1600)));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], msg);
}

TEST_F(ChannelFixture, DeactivatingForgetsEverything) {
    Bytes msg = pattern(1000, 11);
    channel.Send(kPeer, kPeerPort, true, msg.data(), msg.size());
    feed(fragment(1, 1, 900, 0, pattern(800, 1)));
    feed(fragment(2, 2, 1, 0, pattern(1, 1)));
    channel.setActive(true); // unchanged: nothing happens
    EXPECT_EQ(channel.pendingCount(), 2u);
    channel.setActive(false);
    EXPECT_EQ(channel.pendingCount(), 0u);
    EXPECT_EQ(channel.partialCount(), 0u);
    EXPECT_EQ(channel.filterCount(), 0u);
    EXPECT_EQ(channel.lastFragmentId(), 0);
    EXPECT_EQ(channel.messageNumber(), 0);
    sent.clear();
    channel.Send(kPeer, kPeerPort, true, msg.data(), 1);
    clock.advance(5000);
    channel.onTimer(); // the timer step is off while inactive
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(parseFragment(sent[0].data)->id, 1);
    EXPECT_EQ(parseFragment(sent[0].data)->number, 1);
    channel.setActive(true);
    received.clear();
    feed(fragment(2, 2, 1, 0, pattern(1, 1))); // the filter was emptied
    EXPECT_EQ(received.size(), 1u);
}

TEST_F(ChannelFixture, BurstSendsTheSameDatagramsWhenItEnds) {
    // What a burst sends must be exactly what one Send at a time sends, in the same order.
    FakeClock refClock{1000};
    std::vector<Sent> expected;
    TPackUdp reference{refClock, [&](uint32_t a, uint16_t p, const uint8_t* d, size_t n) {
                           expected.push_back({a, p, Bytes(d, d + n), 0});
                       }};
    reference.setActive(true);
    const Bytes big = pattern(1601, 3), raw = pattern(30, 4), small = pattern(100, 5);
    auto sendAll = [&](TPackUdp& c) {
        c.Send(kPeer, kPeerPort, true, big.data(), big.size());
        c.Send(kPeer + 1, kPeerPort, false, raw.data(), raw.size());
        c.Send(kPeer, kPeerPort + 1, true, small.data(), small.size());
    };
    sendAll(reference);
    {
        TPackUdp::Burst outer(channel);
        {
            TPackUdp::Burst inner(channel);
            sendAll(channel);
        }
        EXPECT_TRUE(sent.empty()) << "held until the outermost burst ends";
        EXPECT_EQ(channel.pendingCount(), 4u) << "pending from Send on";
    }
    ASSERT_EQ(sent.size(), expected.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].addr, expected[i].addr) << i;
        EXPECT_EQ(sent[i].port, expected[i].port) << i;
        EXPECT_EQ(sent[i].data, expected[i].data) << i;
    }
    sent.clear();
    channel.Send(kPeer, kPeerPort, true, small.data(), small.size()); // no burst: at once
    EXPECT_EQ(sent.size(), 1u);
}

// A batch is handed up in arrival order and acknowledged in one go: before the hand-ups, or
// after them, and then before the first hand-up that starts kAckHoldMs or more after the
// batch began when the handlers are slow.
struct AckOrderCase {
    TPackUdp::AckOrder order;
    uint32_t handlerMs;                 // what each hand-up takes on the clock
    std::vector<size_t> sentAtDelivery; // datagrams sent when each hand-up starts
};

void runOrderedBatch(ChannelFixture& fx, const AckOrderCase& c) {
    fx.channel.setAckOrder(c.order);
    fx.channel.setActive(false);
    fx.channel.setActive(true);
    fx.sent.clear();
    fx.received.clear();
    const Bytes msg = pattern(1000, 6), raw = pattern(7, 7);
    Bytes own = pattern(10, 8);
    fx.channel.Send(kPeer, kPeerPort, true, own.data(), own.size()); // pending ID 1
    fx.sent.clear();
    const Bytes second = fragment(41, 9, 1000, 800, Bytes(msg.begin() + 800, msg.end()));
    const Bytes first = fragment(40, 9, 1000, 0, Bytes(msg.begin(), msg.begin() + 800));
    const Bytes bad = fragment(42, 9, 1000, 900, pattern(200, 1)); // beyond the message: no reply
    std::vector<Bytes> batch = {second, ack(1), raw, second, bad, first};
    std::vector<TUDPDatagram> d;
    for (auto& b : batch) d.push_back(TUDPDatagram{b.data(), b.size(), b.size(), kPeer, kPeerPort});
    std::vector<size_t> sentAtDelivery;
    fx.channel.OnReceive = [&](TPackUdp&, uint32_t, size_t n, const uint8_t* p, uint16_t) {
        fx.received.emplace_back(p, p + n);
        sentAtDelivery.push_back(fx.sent.size());
        fx.clock.advance(c.handlerMs);
    };
    fx.channel.handleDatagrams(d.data(), d.size());
    EXPECT_EQ(fx.acksFor(41), 2u); // the copy is acknowledged too
    EXPECT_EQ(fx.acksFor(40), 1u);
    EXPECT_EQ(fx.acksFor(42), 0u);
    EXPECT_EQ(fx.sent.size(), 3u);
    EXPECT_EQ(fx.channel.pendingCount(), 0u);
    ASSERT_EQ(fx.received.size(), 2u);
    EXPECT_EQ(fx.received[0], raw);
    EXPECT_EQ(fx.received[1], msg);
    EXPECT_EQ(sentAtDelivery, c.sentAtDelivery);
}

TEST_F(ChannelFixture, ABatchIsHandedUpInArrivalOrderAndAcknowledgedInOneGo) {
    using O = TPackUdp::AckOrder;
    const AckOrderCase cases[] = {
        {O::BeforeHandUps, 0, {3, 3}},
        {O::BeforeHandUps, 700, {3, 3}},
        {O::AfterHandUps, 0, {0, 0}},                       // quick handlers: after both
        {O::AfterHandUps, TPackUdp::kAckHoldMs - 1, {0, 0}}, // still inside the hold
        {O::AfterHandUps, TPackUdp::kAckHoldMs, {0, 3}},     // slow: before the second hand-up
        {O::AfterHandUps, 700, {0, 3}},                     // held back by one call at most
    };
    for (const AckOrderCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "order " << int(c.order) << ", " << c.handlerMs << " ms per hand-up");
        runOrderedBatch(*this, c);
    }
}

// Auto: first on a single CPU (nothing runs meanwhile), after the hand-ups on several.
TEST_F(ChannelFixture, AutoAcknowledgesFirstOnlyOnASingleCpu) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &all)) cpus.push_back(i);
    auto pinTo = [](const std::vector<int>& to) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : to) CPU_SET(c, &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    };
    using O = TPackUdp::AckOrder;
    pinTo({cpus[0]});
    runOrderedBatch(*this, {O::Auto, 0, {3, 3}});
    if (cpus.size() > 1) {
        pinTo({cpus[0], cpus[1]});
        clock.advance(1000); // the CPUs are looked at again once a second
        runOrderedBatch(*this, {O::Auto, 0, {0, 0}});
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

// A handler failure that the channel does not catch still leaves the batch acknowledged.
TEST_F(ChannelFixture, ABatchIsAcknowledgedWhenAHandlerThrowsPastTheChannel) {
    channel.setAckOrder(TPackUdp::AckOrder::AfterHandUps);
    channel.OnReceive = [](TPackUdp&, uint32_t, size_t, const uint8_t*, uint16_t) { throw 7; };
    const Bytes one = fragment(50, 1, 3, 0, pattern(3, 1)), two = fragment(51, 2, 3, 0, pattern(3, 2));
    std::vector<TUDPDatagram> d = {TUDPDatagram{const_cast<uint8_t*>(one.data()), one.size(), one.size(), kPeer, kPeerPort},
                                   TUDPDatagram{const_cast<uint8_t*>(two.data()), two.size(), two.size(), kPeer, kPeerPort}};
    EXPECT_THROW(channel.handleDatagrams(d.data(), d.size()), int);
    EXPECT_EQ(acksFor(50), 1u);
    EXPECT_EQ(acksFor(51), 1u);
}

TEST(BlockMemory, GrowsInChunksOf100AndNeverShrinks) {
    TBlockMemoryMng pool(10);
    EXPECT_EQ(pool.stride(), 20u);
    std::vector<void*> blocks;
    for (int i = 0; i < 101; ++i) {
        auto* b = static_cast<uint8_t*>(pool.Acquire(10));
        ASSERT_NE(b, nullptr);
        for (int k = 0; k < 10; ++k) EXPECT_EQ(b[k], 0) << "fresh blocks are zero-filled";
        std::fill(b, b + 10, 0xAB);
        blocks.push_back(b);
    }
    EXPECT_EQ(pool.capacity(), 200u);
    for (void* b : blocks) pool.Release(b);
    pool.Release(blocks[0]); // count already 0: left alone, not pushed twice
    EXPECT_EQ(pool.capacity(), 200u);
    EXPECT_EQ(pool.freeCount(), 200u);
    void* big = pool.Acquire(11); // larger than the block: its own allocation
    EXPECT_EQ(pool.freeCount(), 200u);
    static_cast<uint8_t*>(big)[10] = 1;
    pool.Release(big);

    // Many at once: the pool grows by whole chunks as needed and takes them all back.
    std::vector<void*> many(250, nullptr);
    ASSERT_EQ(pool.AcquireMany(many.data(), many.size()), 250u);
    EXPECT_EQ(std::set<void*>(many.begin(), many.end()).size(), 250u);
    EXPECT_EQ(pool.capacity(), 300u);
    EXPECT_EQ(pool.freeCount(), 50u);
    pool.ReleaseMany(many.data(), many.size());
    pool.ReleaseMany(many.data(), 1); // count already 0: left alone
    EXPECT_EQ(pool.freeCount(), 300u);
}

} // namespace
} // namespace vel
