/*
 * Exercises TBufferUDP with datagrams pushed straight into handleDatagram, a FakeClock in place of
 * real time and a Capture that records what the buffer sends. A datagram fed in may come out
 * through OnPacket, come out through OnReceive, cause something to be sent, or vanish, and the
 * tests tell these apart by the packets, raw and wire.sent records. Time moves only when a test
 * advances the clock, and nothing is requested again until a timer method is called, so the order
 * of feed, advance and timer call decides each result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clock.h"
#include "net/buffer_udp.h"
#include "net/udp_socket.h"
#include "relay_support.h"

namespace vel {
namespace {

using relaytest::Capture;
using relaytest::mediaPacket;

const uint32_t kRelay = ipv4(127, 0, 31, 1);
const uint16_t kRelayPort = 5150;

// The clock and the wire must stay declared above the buffer: members are built in declaration
// order, and the buffer's constructor takes both.
struct BufferFixture : ::testing::Test {
    FakeClock clock{10000};
    Capture wire;
    TBufferUDP buffer{clock, wire.fn()};
    std::vector<Bytes> packets; // handed up
    std::vector<Bytes> raw;     // passed through

    // The callbacks copy the bytes, so the records stay valid after the datagram is gone.
    // Activation is needed because an inactive buffer drops whatever it is given.
    void SetUp() override {
        buffer.OnPacket = [this](uint32_t, uint16_t, size_t n, const uint8_t* d) { packets.emplace_back(d, d + n); };
        buffer.OnReceive = [this](uint32_t, uint16_t, size_t n, const uint8_t* d) { raw.emplace_back(d, d + n); };
        buffer.setActive(true);
    }
    void feed(const Bytes& d, uint32_t from = kRelay) { buffer.handleDatagram(from, kRelayPort, d.data(), d.size()); }
    void feed(uint32_t seq, uint8_t ch = 2) { feed(mediaPacket(seq, ch)); }
    // What a repeat request from another peer brings back.
    const uint32_t kRequester = ipv4(127, 0, 31, 9);
    // Clears the wire first, so the result holds only what this one request caused; read earlier
    // sends before calling it. The result is a copy and survives the next call.
    auto ask(uint32_t seq, uint8_t ch) {
        wire.sent.clear();
        feed(relaytest::bytesOf(relay::repeatRequest(seq, ch)), kRequester);
        return wire.sent;
    }
};

TEST_F(BufferFixture, GapsAreAskedTwiceHalfASecondApartThenForgotten) {
    // The high mark starts at 0, so 1 and 2 leave no gap, and the jump from 2 to 5 marks 3 and 4
    // as missing.
    for (uint32_t s : {1u, 2u, 5u}) feed(s);
    EXPECT_TRUE(buffer.isMissing(2, 3));
    EXPECT_TRUE(buffer.isMissing(2, 4));
    EXPECT_EQ(buffer.missingCount(2), 2u);
    EXPECT_EQ(packets.size(), 3u);

    // The first request needs no waiting time: the clock has not moved since the gap was seen.
    buffer.onRepeatTimer();
    EXPECT_EQ(wire.repeats(), (std::vector<uint32_t>{3, 4}));
    for (const auto& s : wire.sent) {
        EXPECT_EQ(s.addr, kRelay);
        EXPECT_EQ(s.port, kRelayPort);
        EXPECT_EQ(s.data[8], 2); // channel
    }

    feed(3); // the repeat arrives
    EXPECT_FALSE(buffer.isMissing(2, 3));

    wire.sent.clear();
    // The wait must be strictly longer than 500 ms, so a request made at 10000 is repeated at
    // 10501, not at 10500. This also relies on kSilentChannelMs being above 501, since the last
    // packet came at 10000.
    clock.advance(500); // not more than 500 ms yet
    buffer.onRepeatTimer();
    EXPECT_TRUE(wire.repeats().empty());
    clock.advance(1);
    buffer.onRepeatTimer();
    EXPECT_EQ(wire.repeats(), (std::vector<uint32_t>{4}));
    EXPECT_EQ(buffer.missingCount(2), 0u); // forgotten after the second request

    wire.sent.clear();
    clock.advance(5000);
    buffer.onRepeatTimer();
    EXPECT_TRUE(wire.sent.empty());
}

TEST_F(BufferFixture, SilentChannelIsNotAsked) {
    feed(1);
    feed(5);
    // Reaching the limit exactly already counts as silent. The numbers 2, 3 and 4 stay on the
    // missing list.
    clock.advance(TBufferUDP::kSilentChannelMs);
    buffer.onRepeatTimer();
    EXPECT_TRUE(wire.sent.empty());
    EXPECT_EQ(buffer.missingCount(2), 3u); // kept, asked again once the channel speaks
}

TEST_F(BufferFixture, OnTimerRunsTheRepeatStepEvery100Ms) {
    feed(1);
    feed(3);
    // Both packets arrive at 10000; the step is not yet due at 10099 and runs at 10100.
    clock.advance(99);
    buffer.onTimer();
    EXPECT_TRUE(wire.sent.empty());
    clock.advance(1);
    buffer.onTimer();
    EXPECT_EQ(wire.repeats(), (std::vector<uint32_t>{2}));
}

// The numbers in before are fed first, then next; highest and missing are the channel 2 state
// expected after that.
struct SequenceCase {
    const char* name;
    std::vector<uint32_t> before;
    uint32_t next;
    uint32_t highest;
    size_t missing;
};

TEST_F(BufferFixture, SequenceJumpsAndWrap) {
    // A distance of up to 300 either way is normal, and a larger one restarts the channel at the
    // new number with an empty missing list. From 10 to 310 is 300: 1 to 9 were already missing
    // and 11 to 309 join them, 308 in all. From 1000 back to 700 is 300 and keeps the mark; 699 is
    // 301 away and moves it. A wrap to 0 is such a far step, so it also forgets gaps noted before
    // it.
    const SequenceCase cases[] = {
        {"jump over 300 resynchronises", {10}, 400, 400, 0},
        {"jump of exactly 300 asks for the gap", {10}, 310, 310, 9 + 299},
        {"far step back resynchronises", {1000}, 699, 699, 0},
        {"near step back keeps the high mark", {1000}, 700, 1000, 0},
        {"old duplicate changes nothing", {5, 6}, 5, 6, 4},
        {"near the top of the range", {0xFFFFFFF0u}, 0xFFFFFFFAu, 0xFFFFFFFAu, 9},
        {"wrap after the last number", {0xFFFFFFF0u, 0xFFFFFFFAu}, 0, 0, 0},
        {"wrap with a loss at the top", {0xFFFFFFF0u, 0xFFFFFFF9u}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Switching off and on clears the counters, which keeps one case from affecting the next.
        buffer.setActive(false);
        buffer.setActive(true);
        for (uint32_t s : c.before) feed(s);
        packets.clear();
        feed(c.next);
        EXPECT_EQ(buffer.highestReceived(2), c.highest);
        EXPECT_EQ(buffer.missingCount(2), c.missing);
        EXPECT_EQ(packets.size(), 1u); // handed up in every case
    }
    // A resynchronised channel asks for nothing.
    buffer.setActive(false);
    buffer.setActive(true);
    feed(10);
    // The restart drops the gap 1 to 9 left by the first packet as well, so not even those numbers
    // are requested.
    feed(400);
    wire.sent.clear();
    buffer.onRepeatTimer();
    EXPECT_TRUE(wire.sent.empty());
}

// There are two ways to fail: a datagram whose size does not fit the media format goes to
// OnReceive, while a well-formed one with a channel outside 1 to 32 disappears without any
// callback.
TEST_F(BufferFixture, MalformedMediaPacketsNeverReachOnPacket) {
    struct Case {
        const char* name;
        Bytes data;
        bool passedRaw; // handed to OnReceive untouched
    };
    Bytes shortLen = mediaPacket(1, 2, {1, 2, 3, 4, 5});
    shortLen.pop_back();
    Bytes longLen = mediaPacket(1, 2, {1, 2, 3, 4, 5});
    // One surplus byte is enough: the payload length must match exactly, not merely be covered.
    longLen.push_back(6);
    Bytes headerOnly = mediaPacket(1, 2);
    headerOnly.resize(10);
    const Case cases[] = {
        {"payload shorter than its length", shortLen, true},
        {"payload longer than its length", longLen, true},
        {"truncated header", headerOnly, true},
        {"three bytes", Bytes{0x67, 0x45, 0x23}, true},
        {"channel 0", mediaPacket(1, 0), false},
        {"channel 33", mediaPacket(1, 33), false},
        {"channel 200", mediaPacket(1, 200), false},
        {"channel 255", mediaPacket(1, 255), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        raw.clear();
        feed(c.data);
        EXPECT_TRUE(packets.empty());
        EXPECT_EQ(raw.size(), c.passedRaw ? 1u : 0u);
    }
    // Shows that a rejected packet left no trace in a valid channel either, though the cases carry
    // the number 1.
    for (uint8_t ch = 1; ch <= 32; ++ch) EXPECT_EQ(buffer.highestReceived(ch), 0u);
    feed(mediaPacket(7, 32, {})); // an empty payload is a whole packet
    EXPECT_EQ(packets.size(), 1u);
}

TEST_F(BufferFixture, DropsEverythingWhileInactive) {
    buffer.setActive(false);
    feed(5);
    feed(Bytes{1, 2, 3, 4, 5});
    EXPECT_TRUE(packets.empty());
    EXPECT_TRUE(raw.empty());
    EXPECT_FALSE(buffer.SendPacket(kRelay, kRelayPort, 1, nullptr, 0));
}

TEST_F(BufferFixture, ActivationClearsCounters) {
    const uint8_t p[1] = {1};
    ASSERT_TRUE(buffer.SendPacket(kRelay, kRelayPort, 1, p, 1));
    feed(1);
    feed(5);
    ASSERT_EQ(buffer.missingCount(2), 3u);
    buffer.setActive(false);
    buffer.setActive(true);
    EXPECT_EQ(buffer.missingCount(2), 0u);
    EXPECT_EQ(buffer.highestReceived(2), 0u);
    EXPECT_EQ(buffer.nextSequence(1), 0u);
    // The ring survives but no longer answers for what it held.
    wire.sent.clear();
    // Number 0 on channel 1 was sent before the restart, and numbering begins at 0 again, so an
    // old slot that still answered would deliver a payload from the previous activation.
    feed(relaytest::bytesOf(relay::repeatRequest(0, 1)));
    EXPECT_TRUE(wire.sent.empty());
}

TEST_F(BufferFixture, SendNumbersAndWrap) {
    const Bytes payload = {9, 8, 7};
    EXPECT_FALSE(buffer.hasRing(3));
    // Starts at the last number in use, so a single send shows the wrap: 0xFFFFFFFA is followed by
    // 0, not by 0xFFFFFFFB.
    buffer.setNextSequence(3, 0xFFFFFFFAu);
    ASSERT_TRUE(buffer.SendPacket(kRelay, kRelayPort, 3, payload.data(), payload.size()));
    EXPECT_TRUE(buffer.hasRing(3));
    EXPECT_EQ(buffer.nextSequence(3), 0u);
    ASSERT_TRUE(buffer.SendPacket(kRelay, kRelayPort, 3, payload.data(), payload.size()));
    ASSERT_EQ(wire.sent.size(), 2u);
    EXPECT_EQ(wire.sent[0].data, mediaPacket(0xFFFFFFFAu, 3, payload));
    EXPECT_EQ(wire.sent[1].data, mediaPacket(0, 3, payload));
    EXPECT_EQ(wire.sent[1].addr, kRelay);

    // maxPayload itself is still allowed; one byte more is refused.
    const Bytes big(buffer.maxPayload() + 1, 1);
    EXPECT_FALSE(buffer.SendPacket(kRelay, kRelayPort, 3, big.data(), big.size()));
    EXPECT_TRUE(buffer.SendPacket(kRelay, kRelayPort, 3, big.data(), big.size() - 1));
    EXPECT_FALSE(buffer.SendPacket(kRelay, kRelayPort, 0, payload.data(), payload.size()));
    EXPECT_FALSE(buffer.SendPacket(kRelay, kRelayPort, 33, payload.data(), payload.size()));
}

TEST_F(BufferFixture, RepeatRequestsAnsweredOnlyWhileTheSlotHoldsTheNumber) {
    const uint32_t requester = kRequester;
    const Bytes first = {1, 2, 3, 4};
    ASSERT_TRUE(buffer.SendPacket(kRelay, kRelayPort, 1, first.data(), first.size()));

    auto answer = ask(0, 1);
    ASSERT_EQ(answer.size(), 1u);
    // The repeat goes to whoever asked, not to the address the packet was first sent to.
    EXPECT_EQ(answer[0].addr, requester);
    EXPECT_EQ(answer[0].data, mediaPacket(0, 1, first));
    EXPECT_TRUE(ask(1, 1).empty()); // not sent yet
    EXPECT_TRUE(ask(0, 2).empty()); // channel without a ring

    const uint8_t p[2] = {5, 6};
    // These sends take the numbers 1 to 200, and the last of them overwrites packet 0.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(buffer.SendPacket(kRelay, kRelayPort, 1, p, 2));
    EXPECT_TRUE(ask(0, 1).empty()); // slot 0 now holds 200
    answer = ask(200, 1);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].data, mediaPacket(200, 1, {5, 6}));

    // Malformed requests: never answered, never read outside the channel states.
    Bytes eight = relaytest::bytesOf(relay::repeatRequest(200, 1));
    // A request is exactly nine bytes, with the channel in the last one; both a shorter and a
    // longer one must stay unanswered.
    eight.pop_back();
    Bytes ten = relaytest::bytesOf(relay::repeatRequest(200, 1));
    ten.push_back(0);
    for (const Bytes& bad : {eight, ten}) {
        wire.sent.clear();
        feed(bad, requester);
        EXPECT_TRUE(wire.sent.empty());
    }
    for (uint8_t ch : {0, 33, 200, 255}) EXPECT_TRUE(ask(200, ch).empty()) << int(ch);
}

// Preparing a channel creates its ring ahead of the first send without using up a number or
// sending anything.
TEST_F(BufferFixture, PreparedChannelSendsAsAFreshOne) {
    for (uint8_t ch : {0, 33, 255}) {
        EXPECT_FALSE(buffer.prepareChannel(ch)) << int(ch);
        EXPECT_FALSE(buffer.hasRing(ch)) << int(ch);
    }
    for (uint8_t ch : {1, 32}) {
        ASSERT_TRUE(buffer.prepareChannel(ch)) << int(ch);
        EXPECT_TRUE(buffer.hasRing(ch));
        EXPECT_EQ(buffer.nextSequence(ch), 0u);
        // Number 0 is the critical one, because an unused slot must not pass for a slot that holds
        // packet 0.
        EXPECT_TRUE(ask(0, ch).empty()) << int(ch); // nothing sent: nothing to repeat
    }
    EXPECT_TRUE(wire.sent.empty());

    const Bytes first = {1, 2, 3};
    ASSERT_TRUE(buffer.SendPacket(kRelay, kRelayPort, 1, first.data(), first.size()));
    ASSERT_TRUE(buffer.prepareChannel(1)); // again: the ring and what it holds stay
    auto answer = ask(0, 1);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].data, mediaPacket(0, 1, first));
    EXPECT_EQ(buffer.nextSequence(1), 1u);
}

TEST_F(BufferFixture, OwnPacketsComingBackAreDroppedTenTimesInARow) {
    const uint8_t p[1] = {7};
    // Twelve sends give the numbers 0 to 11, enough to feed back ten that are dropped and an
    // eleventh that is accepted.
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(buffer.SendPacket(kRelay, kRelayPort, 2, p, 1));
    const Bytes own0 = wire.sent[0].data;

    for (uint32_t s = 0; s < 10; ++s) feed(wire.sent[s].data);
    EXPECT_TRUE(packets.empty());
    feed(wire.sent[10].data); // the 11th in a row: the echo rule gives up and takes it
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(buffer.highestReceived(2), 10u);

    // The ring was cleared: a former own packet is now an ordinary one.
    packets.clear();
    // Number 0 lies only 10 behind the high mark, so it is handed up as an ordinary late packet.
    feed(own0);
    EXPECT_EQ(packets.size(), 1u);
}

TEST_F(BufferFixture, AForeignPacketResetsTheEchoCount) {
    const uint8_t p[1] = {7};
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(buffer.SendPacket(kRelay, kRelayPort, 2, p, 1));
    for (uint32_t s = 0; s < 10; ++s) feed(wire.sent[s].data);
    // Without this packet, number 10 below would be the eleventh echo in a row and would be handed
    // up. It comes on channel 5 and still resets the count for channel 2, so the count is shared
    // by the channels.
    feed(mediaPacket(3, 5)); // another channel, not ours
    packets.clear();
    for (uint32_t s = 10; s < 20; ++s) feed(wire.sent[s].data);
    EXPECT_TRUE(packets.empty());
}

} // namespace
} // namespace vel
