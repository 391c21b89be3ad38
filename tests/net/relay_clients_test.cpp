/*
 * Exercises the sending and receiving clients and their TvelSendUDP and TvelRecvUDP wrappers, with
 * a fake clock and with answers fed into the clients' own buffers. A sender registers at the relay
 * and may send media once an answer accepts it. A receiver registers at a directory, learns the
 * relay's address from the answer, and then subscribes there and takes media through a second
 * buffer. Both repeat an unanswered registration on the timer and finally give up, so tests must
 * feed the answers in this order and advance the clock before calling onTimer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/client_config.h"
#include "core/clock.h"
#include "net/get_tick.h"
#include "net/recv_client.h"
#include "net/send_client.h"
#include "net/udp_socket.h"
#include "net/vel_recv_udp.h"
#include "net/vel_send_udp.h"
#include "relay_support.h"

namespace vel {
namespace {

using relaytest::bytesOf;
using relaytest::Capture;
using relaytest::mediaPacket;

// The clients and unsalt must be given the same key, or the session text in a registration cannot
// be read back.
const std::string kKey = BuiltInKeys{}.registration;
const uint32_t kRelay = ipv4(127, 0, 32, 1);
const uint16_t kRelayPort = 6001;
// Differs from the relay address and port, so the tests can tell which of the two a datagram was
// sent to.
const uint32_t kDirectory = ipv4(127, 0, 32, 2);
const uint16_t kDirectoryPort = 6002;

// Next gives the clock's time if that is above the last tick, otherwise the last tick plus one.
// After 5002, a clock at 4000 gives 5003, and a clock at 6000 gives 6000.
TEST(GetTick, StrictlyIncreasingOverTheClock) {
    FakeClock clock(5000);
    TGetTick tick(clock);
    EXPECT_EQ(tick.Next(), 5000u);
    EXPECT_EQ(tick.Next(), 5001u); // same millisecond
    EXPECT_EQ(tick.Next(), 5002u);
    clock.set(4000); // the clock going back never makes the tick go back
    EXPECT_EQ(tick.Next(), 5003u);
    clock.set(6000);
    EXPECT_EQ(tick.Next(), 6000u);
}

// Builds an answer of any size for the length checks: a smaller size cuts the end off, a larger
// one pads it with zeros.
Bytes senderAnswer(uint8_t status, int32_t echo, size_t size = relay::kSenderAnswerSize) {
    // Sized first and filled in (growing a copy made GCC 12 warn of a read past its end).
    const auto answer = relay::senderAnswer(status, echo);
    Bytes d(size, 0);
    std::copy_n(answer.begin(), std::min(size, answer.size()), d.begin());
    return d;
}

struct SendFixture : ::testing::Test {
    FakeClock clock{20000};
    Capture wire;
    TSendClient client{clock, kKey, wire.fn()};

    // The values must be set before Start, which sends the first registration at once.
    void SetUp() override {
        client.setSenderValue(0);
        client.setSession(123456);
        client.Start(kRelay, kRelayPort);
    }
    void answer(const Bytes& d) { client.buffer().handleDatagram(kRelay, kRelayPort, d.data(), d.size()); }
};

TEST_F(SendFixture, RegistersElevenTimesThenGivesUp) {
    auto regs = wire.withCode(relay::kSenderRegister);
    ASSERT_EQ(regs.size(), 1u); // at once
    EXPECT_EQ(wire.sent[0].addr, kRelay);
    EXPECT_EQ(wire.sent[0].port, kRelayPort);
    const Bytes& r = regs[0];
    ASSERT_EQ(r.size(), relay::kRegistrationSize);
    // Byte 4 holds a length: the session has 6 characters, the salted text has one more, and each
    // counts double, which makes 14.
    EXPECT_EQ(r[4], 2 * (6 + 1));
    EXPECT_EQ(relaytest::unsalt(relaytest::registrationText(r), kKey), "123456");
    // Two little-endian 32-bit fields follow the text; a receiver puts its user number in the
    // first, and here both are 0.
    EXPECT_EQ(loadLE<int32_t>(r.data() + 25), 0);
    EXPECT_EQ(loadLE<int32_t>(r.data() + 29), 0);
    EXPECT_EQ(client.state(), TSendClient::kRegistering);

    // Each round checks both sides of the 2000 ms interval: nothing new after 1999 ms, one more
    // registration a millisecond later. Ten rounds and the one from Start make eleven.
    for (int i = 1; i <= 10; ++i) {
        clock.advance(1999);
        client.onTimer();
        EXPECT_EQ(wire.withCode(relay::kSenderRegister).size(), size_t(i));
        clock.advance(1);
        client.onTimer();
        EXPECT_EQ(wire.withCode(relay::kSenderRegister).size(), size_t(i + 1));
    }
    EXPECT_EQ(client.state(), TSendClient::kRegistering);
    // The eleventh registration also gets its full two seconds, so the client gives up 22 seconds
    // after Start and closes its buffer.
    clock.advance(2000);
    client.onTimer();
    EXPECT_EQ(client.state(), TSendClient::kNoAnswer);
    EXPECT_FALSE(client.buffer().active());
    EXPECT_EQ(wire.withCode(relay::kSenderRegister).size(), 11u);
    const uint8_t p[1] = {1};
    EXPECT_FALSE(client.Send(2, p, 1));
}

TEST_F(SendFixture, RegistrationAnswers) {
    struct Case {
        const char* name;
        Bytes data;
        int state;
        bool open;
    };
    Bytes otherCode = senderAnswer(0, 0);
    // Replaces only the code in the first four bytes; the size stays right, so this case fails on
    // the code alone.
    storeLE<int32_t>(otherCode.data(), 3002);
    // A refusal or a wrong echo ends the attempt and closes the buffer. A datagram of the wrong
    // size or code is ignored instead: the client keeps registering with its buffer open, so a
    // proper answer can still arrive.
    const Case cases[] = {
        {"accepted", senderAnswer(0, 0), TSendClient::kRegistered, true},
        {"refused", senderAnswer(1, 0), TSendClient::kRefused, false},
        {"wrong echo", senderAnswer(0, 7), TSendClient::kRefused, false},
        {"12 bytes", senderAnswer(0, 0, 12), TSendClient::kRegistering, true},
        {"14 bytes", senderAnswer(0, 0, 14), TSendClient::kRegistering, true},
        {"4 bytes", senderAnswer(0, 0, 4), TSendClient::kRegistering, true},
        {"other code", otherCode, TSendClient::kRegistering, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Start is called again without Stop, from whatever state the previous case left, and must
        // bring the client back to registering.
        client.Start(kRelay, kRelayPort);
        answer(c.data);
        EXPECT_EQ(client.state(), c.state);
        EXPECT_EQ(client.registered(), c.state == TSendClient::kRegistered);
        EXPECT_EQ(client.buffer().active(), c.open);
    }
}

TEST_F(SendFixture, SendsOnlyWhileRegisteredAndAnswersRepeats) {
    const Bytes payload = {1, 2, 3};
    // The buffer is already active here, so it is the missing registration that makes Send fail.
    EXPECT_FALSE(client.Send(2, payload.data(), payload.size()));
    answer(senderAnswer(0, 0));
    ASSERT_TRUE(client.registered());
    answer(senderAnswer(1, 0)); // a late refusal does not undo the registration
    EXPECT_TRUE(client.registered());

    wire.sent.clear();
    ASSERT_TRUE(client.Send(2, payload.data(), payload.size()));
    ASSERT_EQ(wire.sent.size(), 1u);
    // The media number is 0: neither the registration nor the refused Send before it used one up.
    EXPECT_EQ(wire.sent[0].data, mediaPacket(0, 2, payload));
    EXPECT_EQ(wire.sent[0].addr, kRelay);

    // Registered: the timer no longer registers.
    clock.advance(10000);
    // Ten seconds would be five registration intervals, yet the wire stays unchanged.
    client.onTimer();
    EXPECT_EQ(wire.sent.size(), 1u);

    answer(bytesOf(relay::repeatRequest(0, 2)));
    ASSERT_EQ(wire.sent.size(), 2u);
    // The repeat is the same datagram byte for byte, including its original number.
    EXPECT_EQ(wire.sent[1].data, wire.sent[0].data);

    client.Stop();
    EXPECT_EQ(client.state(), TSendClient::kIdle);
    EXPECT_FALSE(client.buffer().active());
    EXPECT_FALSE(client.Send(2, payload.data(), payload.size()));
}

// The wrapper's Send fails without a client as well as with one that is not yet accepted. The
// client exists only from Start to Stop, so client() is used only in between.
TEST(VelSendUDP, StartsOnceAndSendsOnlyWhenRegistered) {
    FakeClock clock;
    Capture wire;
    TvelSendUDP send(clock, kKey, wire.fn());
    const uint8_t p[2] = {1, 2};
    EXPECT_FALSE(send.Send(2, p, 2));
    send.Start(0, kRelay, 77, kRelayPort);
    send.Start(0, kRelay, 78, kRelayPort); // a client exists: nothing happens
    ASSERT_EQ(wire.withCode(relay::kSenderRegister).size(), 1u);
    EXPECT_FALSE(send.Send(2, p, 2));
    const Bytes ok = senderAnswer(0, 0);
    send.client()->buffer().handleDatagram(kRelay, kRelayPort, ok.data(), ok.size());
    EXPECT_TRUE(send.Send(2, p, 2));
    send.Stop();
    EXPECT_FALSE(send.running());
    EXPECT_FALSE(send.Send(2, p, 2));
}

// An address of 0 makes the answer a refusal. The size argument cuts or pads as in senderAnswer,
// and the text is what relayText later returns.
Bytes receiverAnswer(uint32_t addr, uint16_t port, size_t size = relay::kReceiverAnswerSize) {
    // Sized first and filled in (growing a copy made GCC 12 warn of a read past its end).
    const auto answer = relay::receiverAnswer(addr, port, "relay-7");
    Bytes d(size, 0);
    std::copy_n(answer.begin(), std::min(size, answer.size()), d.begin());
    return d;
}

struct RecvFixture : ::testing::Test {
    FakeClock clock{30000};
    Capture wire;
    TRecvClient client{clock, kKey, wire.fn()};
    std::vector<std::pair<uint8_t, Bytes>> data;

    // Channels are chosen before Start so that the first subscription already carries them.
    // Channel n is bit n - 1 of the mask, so channels 1 and 2 give 1 + 2 = 3.
    void SetUp() override {
        client.OnData = [this](TRecvClient&, uint8_t ch, size_t n, const uint8_t* d) { data.push_back({ch, Bytes(d, d + n)}); };
        client.setUser(4242);
        client.setSession(99);
        client.SetChannel(1, true);
        client.SetChannel(2, true);
        client.Start(kDirectory, kDirectoryPort);
    }
    // Goes in through the directory buffer; media from the relay has to enter through media()
    // instead.
    void directoryAnswer(const Bytes& d) {
        client.directory().handleDatagram(kDirectory, kDirectoryPort, d.data(), d.size());
    }
    std::vector<Bytes> subscriptions() const { return wire.withCode(relay::kSubscribe); }
};

TEST_F(RecvFixture, RegistersWithTheDirectoryThenSubscribesAtTheRelay) {
    auto regs = wire.withCode(relay::kReceiverRegister);
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(wire.sent[0].addr, kDirectory);
    EXPECT_EQ(wire.sent[0].port, kDirectoryPort);
    ASSERT_EQ(regs[0].size(), relay::kRegistrationSize);
    EXPECT_EQ(relaytest::unsalt(relaytest::registrationText(regs[0]), kKey), "99");
    EXPECT_EQ(loadLE<int32_t>(regs[0].data() + 25), 4242);
    EXPECT_TRUE(subscriptions().empty()); // nothing before the relay is known

    // This one answer opens the media buffer, stores the relay's text and sends the first
    // subscription without waiting for the timer.
    directoryAnswer(receiverAnswer(kRelay, kRelayPort));
    EXPECT_EQ(client.state(), TRecvClient::kRegistered);
    EXPECT_TRUE(client.media().active());
    EXPECT_EQ(client.relayText(), "relay-7");
    ASSERT_EQ(subscriptions().size(), 1u);
    EXPECT_EQ(subscriptions()[0], bytesOf(relay::subscription(4242, 3)));
    EXPECT_EQ(wire.sent.back().addr, kRelay);
    EXPECT_EQ(wire.sent.back().port, kRelayPort);

    // Refreshed every 30 s, not before.
    clock.advance(29999);
    client.onTimer();
    EXPECT_EQ(subscriptions().size(), 1u);
    clock.advance(1);
    client.onTimer();
    EXPECT_EQ(subscriptions().size(), 2u);
    // Registration has stopped: 30 seconds would have been time for many more.
    EXPECT_EQ(wire.withCode(relay::kReceiverRegister).size(), 1u);

    // A changed mask goes out at once; an unchanged one does not.
    client.SetChannel(0, true);
    ASSERT_EQ(subscriptions().size(), 3u);
    // Channel 0 stands for all channels and sets the low 24 bits of the mask, which sits at offset
    // 8 of the subscription.
    EXPECT_EQ(loadLE<int32_t>(subscriptions()[2].data() + 8), 0xFFFFFF);
    // Channel 5 is already part of the full mask, so nothing changes and nothing is sent.
    client.SetChannel(5, true);
    EXPECT_EQ(subscriptions().size(), 3u);
    // Switching channel 0 off clears the whole mask, including channels 1 and 2 that were set one
    // by one.
    client.SetChannel(0, false);
    EXPECT_EQ(client.channelMask(), 0);

    const Bytes payload = {4, 5, 6};
    const Bytes pkt = mediaPacket(1, 2, payload);
    // The mask is 0 by now and the packet is still handed up: the mask tells the relay what is
    // wanted and does not filter what arrives.
    client.media().handleDatagram(kRelay, kRelayPort, pkt.data(), pkt.size());
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].first, 2);
    EXPECT_EQ(data[0].second, payload);

    wire.sent.clear();
    client.Stop();
    const auto unsubs = wire.withCode(relay::kUnsubscribe);
    // The unsubscription is sent twice; UDP does not guarantee delivery, and the client is idle
    // afterwards and repeats nothing.
    ASSERT_EQ(unsubs.size(), 2u);
    EXPECT_EQ(unsubs[0], bytesOf(relay::unsubscription(4242)));
    EXPECT_EQ(wire.sent[0].addr, kRelay);
    EXPECT_EQ(client.state(), TRecvClient::kIdle);
    EXPECT_FALSE(client.media().active());
    EXPECT_FALSE(client.directory().active());
}

TEST_F(RecvFixture, DirectoryAnswers) {
    struct Case {
        const char* name;
        Bytes data;
        int state;
        bool directoryOpen;
    };
    // Only a well-formed answer with address 0 ends the attempt. The others are ignored and leave
    // the directory buffer open for a proper answer, and in no case does the media buffer open.
    const Case cases[] = {
        {"refused", receiverAnswer(0, kRelayPort), TRecvClient::kRefused, false},
        {"217 bytes", receiverAnswer(kRelay, kRelayPort, 217), TRecvClient::kRegistering, true},
        {"219 bytes", receiverAnswer(kRelay, kRelayPort, 219), TRecvClient::kRegistering, true},
        {"a sender answer", senderAnswer(0, 0), TRecvClient::kRegistering, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.Start(kDirectory, kDirectoryPort);
        directoryAnswer(c.data);
        EXPECT_EQ(client.state(), c.state);
        EXPECT_EQ(client.directory().active(), c.directoryOpen);
        EXPECT_FALSE(client.media().active());
    }
    // A refusal after registration is ignored.
    client.Start(kDirectory, kDirectoryPort);
    directoryAnswer(receiverAnswer(kRelay, kRelayPort));
    directoryAnswer(receiverAnswer(0, 0));
    EXPECT_EQ(client.state(), TRecvClient::kRegistered);
    wire.sent.clear();
    client.Stop();
    // The two unsubscriptions confirm that the client still counted as registered after the late
    // refusal.
    EXPECT_EQ(wire.withCode(relay::kUnsubscribe).size(), 2u);
}

TEST_F(RecvFixture, GivesUpAfterElevenRegistrations) {
    // Start sent the first registration, and these ten timer steps send the other ten.
    for (int i = 0; i < 10; ++i) {
        clock.advance(2000);
        client.onTimer();
    }
    EXPECT_EQ(wire.withCode(relay::kReceiverRegister).size(), 11u);
    clock.advance(2000);
    client.onTimer();
    EXPECT_EQ(client.state(), TRecvClient::kNoAnswer);
    EXPECT_FALSE(client.directory().active());
    wire.sent.clear();
    // Long enough for further registrations and for a subscription refresh, neither of which may
    // happen after giving up.
    clock.advance(60000);
    client.onTimer();
    client.Stop(); // never registered: no unsubscription
    EXPECT_TRUE(wire.sent.empty());
}

TEST(VelRecvUDP, LocalViewsSubscribeNothingAndRaiseNothing) {
    struct Case {
        bool local, audio, video;
        int32_t mask;
    };
    // Video is channel 1 and audio channel 2, so audio alone gives mask 2 and video alone 1. A
    // local view gets 0 even with both switched on.
    const Case cases[] = {
        {false, true, true, 3}, {false, true, false, 2}, {false, false, true, 1}, {true, true, true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.local << c.audio << c.video);
        FakeClock clock;
        Capture wire;
        TvelRecvUDP recv(clock, kKey, wire.fn());
        int packs = 0;
        recv.OnAVPack = [&](TvelRecvUDP& s, uint8_t ch, const uint8_t* d, size_t n) {
            EXPECT_EQ(&s, &recv);
            EXPECT_EQ(ch, 1);
            EXPECT_EQ(n, 1u);
            ++packs;
        };
        recv.Start(5, c.local, 99, c.audio, c.video, kDirectoryPort, kDirectory);
        EXPECT_TRUE(recv.Active());
        EXPECT_EQ(recv.client()->channelMask(), c.mask);
        const Bytes ans = receiverAnswer(kRelay, kRelayPort);
        recv.client()->directory().handleDatagram(kDirectory, kDirectoryPort, ans.data(), ans.size());
        // The default payload is one byte, which is the size the callback expects. In the
        // audio-only case channel 1 is not subscribed, yet the packet is still raised; only the
        // local flag holds it back.
        const Bytes pkt = mediaPacket(1, 1);
        recv.client()->media().handleDatagram(kRelay, kRelayPort, pkt.data(), pkt.size());
        EXPECT_EQ(packs, c.local ? 0 : 1);
        recv.Stop();
        EXPECT_FALSE(recv.Active());
        // Stop leaves no client behind, so a pointer taken from client() must not be used after
        // it.
        EXPECT_EQ(recv.client(), nullptr);
    }
}

} // namespace
} // namespace vel
