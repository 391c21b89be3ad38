// A sender and a receiver through a small relay over loopback sockets, with one datagram in
// ten lost on every forward: media, repeat requests and their answers. The timers run on a
// fake clock; the only waiting is for datagrams in flight to settle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "core/bytes.h"
#include "core/client_config.h"
#include "core/clock.h"
#include "net/recv_client.h"
#include "net/relay_wire.h"
#include "net/send_client.h"
#include "net/udp_socket.h"
#include "net/vel_recv_udp.h"
#include "net/vel_send_udp.h"

namespace vel {
namespace {

const uint32_t kRelayAddr = ipv4(127, 0, 33, 1);
const uint32_t kSenderAddr = ipv4(127, 0, 33, 2);
const uint32_t kReceiverAddr = ipv4(127, 0, 33, 3);

// Answers registrations, forwards media from the sender to the subscriber and repeat
// requests from the subscriber to the sender, losing every forward with probability 1/10
// (fixed pseudo-random sequence).
class TinyRelay {
public:
    explicit TinyRelay(bool refuse = false) : refuse_(refuse) {
        udp_.setBindAddress(kRelayAddr);
        udp_.OnReceive = [this](uint32_t a, uint16_t p, size_t n, const uint8_t* d) { onDatagram(a, p, n, d); };
        udp_.setActive(true);
    }
    uint16_t port() const { return udp_.localPort(); }
    bool hasSubscriber() const { return subscriberPort_ != 0; }

    std::atomic<int> events{0};
    std::atomic<int> mediaLost{0};
    std::atomic<int> repeatsForwarded{0};
    std::atomic<int> unsubscriptions{0};
    std::atomic<int> senderRegistrations{0};

private:
    bool lose() {
        rng_ = rng_ * 1103515245u + 12345u;
        return (rng_ >> 16) % 10 == 0;
    }
    void onDatagram(uint32_t a, uint16_t p, size_t n, const uint8_t* d) {
        ++events;
        if (n < 4) return;
        const uint32_t word = loadLE<uint32_t>(d);
        if (word == relay::kMediaMagic && senderPort_ == p && senderAddr_ == a) {
            if (subscriberPort_ == 0) return;
            if (lose()) {
                ++mediaLost;
                return;
            }
            udp_.SendBuf(subscriberAddr_, subscriberPort_, n, d);
        } else if (word == relay::kRepeatMagic && n == relay::kRepeatRequestSize) {
            if (lose()) return;
            ++repeatsForwarded;
            udp_.SendBuf(senderAddr_, senderPort_, n, d);
        } else if (word == uint32_t(relay::kSenderRegister) && n == relay::kRegistrationSize) {
            ++senderRegistrations;
            senderAddr_ = a;
            senderPort_ = p;
            const auto ans = relay::senderAnswer(refuse_ ? 1 : 0, loadLE<int32_t>(d + 25));
            udp_.SendBuf(a, p, ans.size(), ans.data());
        } else if (word == uint32_t(relay::kReceiverRegister) && n == relay::kRegistrationSize) {
            const auto ans = relay::receiverAnswer(refuse_ ? 0 : kRelayAddr, port());
            udp_.SendBuf(a, p, ans.size(), ans.data());
        } else if (word == uint32_t(relay::kSubscribe) && n == relay::kSubscribeSize) {
            subscriberAddr_ = a;
            subscriberPort_ = p;
        } else if (word == uint32_t(relay::kUnsubscribe) && n == relay::kUnsubscribeSize) {
            ++unsubscriptions;
        }
    }

    const bool refuse_;
    TUDP udp_;
    uint32_t rng_ = 2024;
    uint32_t senderAddr_ = 0;
    std::atomic<uint16_t> senderPort_{0};
    uint32_t subscriberAddr_ = 0;
    std::atomic<uint16_t> subscriberPort_{0};
};

template <class Pred>
bool waitFor(Pred pred) {
    for (int i = 0; i < 2000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// Until no datagram has moved for a few milliseconds (bounded).
void settle(const std::atomic<int>& a, const std::atomic<int>& b) {
    int last = -1, still = 0;
    for (int i = 0; i < 1000 && still < 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int now = a + b;
        still = now == last ? still + 1 : 0;
        last = now;
    }
}

TEST(RelayLoopback, LossesAreRepairedByRepeats) {
    const std::string key = BuiltInKeys{}.registration;
    FakeClock clock(50000);
    TinyRelay relay;
    TvelSendUDP sender(clock, key);
    sender.setBindAddress(kSenderAddr);
    TvelRecvUDP receiver(clock, key);
    receiver.setBindAddress(kReceiverAddr);

    std::mutex m;
    std::set<uint32_t> got;
    std::atomic<int> packs{0};
    receiver.OnAVPack = [&](TvelRecvUDP&, uint8_t ch, const uint8_t* d, size_t n) {
        if (ch != relay::kAudioChannel || n != 4) return;
        std::lock_guard lock(m);
        got.insert(loadLE<uint32_t>(d));
        ++packs;
    };

    sender.Start(0, kRelayAddr, 31337, relay.port());
    receiver.Start(900, false, 31337, true, false, relay.port(), kRelayAddr);
    ASSERT_TRUE(waitFor([&] { return sender.state() == TSendClient::kRegistered; }));
    ASSERT_TRUE(waitFor([&] { return relay.hasSubscriber(); }));

    constexpr uint32_t kPackets = 400;
    auto tick = [&] {
        clock.advance(100);
        sender.onTimer();
        receiver.onTimer();
        settle(relay.events, packs);
    };
    for (uint32_t i = 0; i < kPackets; ++i) {
        uint8_t p[4];
        storeLE<uint32_t>(p, i);
        ASSERT_TRUE(sender.Send(relay::kAudioChannel, p, sizeof p));
        if (i % 5 == 4) tick(); // small bursts: the sockets keep 8 KiB buffers
    }
    for (int i = 0; i < 8; ++i) tick();

    const int lost = relay.mediaLost;
    size_t received;
    {
        std::lock_guard lock(m);
        received = got.size();
    }
    // Roughly 10% lost on the way; each gap gets two requests that each come through with
    // probability 0.9^3, so about 93% of the gaps close.
    std::printf("relay loopback: sent %u, lost on first forward %d, repeat requests forwarded %d, received %zu\n",
                kPackets, lost, relay.repeatsForwarded.load(), received);
    EXPECT_GT(lost, 10);
    EXPECT_GT(relay.repeatsForwarded.load(), 0);
    EXPECT_GE(received, kPackets - 12) << "lost " << lost;
    EXPECT_GT(received + lost / 2, size_t{kPackets}) << "repeats repaired too little";

    receiver.Stop();
    sender.Stop();
    EXPECT_TRUE(waitFor([&] { return relay.unsubscriptions >= 1; }));
}

// Refusals arrive on the socket's own receive thread, which cannot join itself: the channel
// stops at once and the socket closes on the owner's next step.
TEST(RelayLoopback, RefusalsStopTheChannelsAndTheSocketsCloseOnTheNextStep) {
    const std::string key = BuiltInKeys{}.registration;
    FakeClock clock(50000);
    TinyRelay relay(true);
    TSendClient sender(clock, key);
    sender.setBindAddress(kSenderAddr);
    TRecvClient receiver(clock, key);
    receiver.setBindAddress(kReceiverAddr);
    sender.Start(kRelayAddr, relay.port());
    receiver.Start(kRelayAddr, relay.port());
    ASSERT_TRUE(waitFor([&] { return sender.state() == TSendClient::kRefused; }));
    ASSERT_TRUE(waitFor([&] { return receiver.state() == TRecvClient::kRefused; }));
    EXPECT_FALSE(sender.buffer().active());
    EXPECT_FALSE(receiver.directory().active());
    EXPECT_FALSE(receiver.media().socketOpen());
    sender.onTimer();
    receiver.onTimer();
    EXPECT_FALSE(sender.buffer().socketOpen());
    EXPECT_FALSE(receiver.directory().socketOpen());
    // And they start again cleanly: a fresh socket registers again and is refused again
    // (the refusal may already be back when Start returns).
    const int registrations = relay.senderRegistrations;
    sender.Start(kRelayAddr, relay.port());
    EXPECT_TRUE(sender.buffer().socketOpen());
    EXPECT_NE(sender.state(), TSendClient::kIdle);
    ASSERT_TRUE(waitFor([&] { return relay.senderRegistrations > registrations; }));
    ASSERT_TRUE(waitFor([&] { return sender.state() == TSendClient::kRefused; }));
}

} // namespace
} // namespace vel
