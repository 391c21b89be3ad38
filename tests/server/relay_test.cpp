// The relay directory and the media relay: real media send and receive channels against
// the relay on its own loopback address (timers on a fake clock; the only waiting is for
// datagrams in flight), and the datagram handlers fed directly for hostile input and expiry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/bytes.h"
#include "core/codecs.h"
#include "net/relay_wire.h"
#include "net/vel_recv_udp.h"
#include "net/vel_send_udp.h"
#include "server/relay_server.h"
#include "harness.h"

namespace vel::server {
namespace {

const std::string kKey = BuiltInKeys{}.registration;
constexpr int32_t kStreamer = 900;
constexpr int32_t kStreamerSession = 4242;
constexpr int32_t kViewerSession = 5151;

template <class Pred>
bool waitUntil(Pred pred) {
    for (int i = 0; i < 10000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// Sessions 4242 (member 900) and 5151 (member 901) are signed in; nothing else is.
std::optional<int32_t> twoMembers(std::string_view text) {
    if (sessionTextMatches(text, kStreamerSession)) return kStreamer;
    if (sessionTextMatches(text, kViewerSession)) return 901;
    return std::nullopt;
}

// What one viewer received: payload numbers (4-byte little-endian) per channel.
struct Viewer {
    Viewer(FakeClock& clock, uint32_t addr) : recv(clock, kKey) {
        recv.setBindAddress(addr);
        recv.OnAVPack = [this](TvelRecvUDP&, uint8_t ch, const uint8_t* d, size_t n) {
            std::lock_guard lock(m);
            ++packets;
            if (n == 4) got[ch].insert(loadLE<uint32_t>(d));
        };
    }
    std::set<uint32_t> on(uint8_t ch) {
        std::lock_guard lock(m);
        return got[ch];
    }
    int count() {
        std::lock_guard lock(m);
        return packets;
    }
    TvelRecvUDP recv;
    std::mutex m;
    std::map<uint8_t, std::set<uint32_t>> got;
    int packets = 0;
};

struct RelayRig {
    explicit RelayRig(uint8_t net) : addr(ipv4(127, 79, net, 1)) {
        RelayOptions o;
        o.address = addr;
        o.directoryPort = 0;
        o.relayPort = 0;
        server = std::make_unique<RelayServer>(clock, o, twoMembers);
        server->start();
    }
    MediaRelay& relay() { return server->relay(); }
    void startSender(TvelSendUDP& s, int32_t session) {
        s.setBindAddress(addr);
        s.Start(0, addr, session, server->relayPort());
    }
    void watch(Viewer& v, int32_t user, bool audio, bool video, int32_t session = kViewerSession) {
        v.recv.Start(user, false, session, audio, video, server->directoryPort(), addr);
    }
    // Until the relay's counters and the viewers' have not moved for a few milliseconds.
    void settle(std::initializer_list<Viewer*> viewers) {
        uint64_t last = ~0ull;
        for (int i = 0, still = 0; i < 1000 && still < 6; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            auto st = relay().stats();
            uint64_t now = st.forwarded + st.repeatsAnswered + st.repeatsUpstream + st.duplicates;
            for (Viewer* v : viewers) now += uint64_t(v->count());
            still = now == last ? still + 1 : 0;
            last = now;
        }
    }
    FakeClock clock{70000};
    uint32_t addr;
    std::unique_ptr<RelayServer> server;
};

bool sendNumbered(TvelSendUDP& s, uint8_t ch, uint32_t n) {
    uint8_t p[4];
    storeLE<uint32_t>(p, n);
    return s.Send(ch, p, sizeof p);
}

std::set<uint32_t> range(uint32_t from, uint32_t to) {
    std::set<uint32_t> r;
    for (uint32_t i = from; i < to; ++i) r.insert(i);
    return r;
}

TEST(MediaRelayLoopback, StreamReachesSubscribersOfItsChannelsOnly) {
    RelayRig rig(1);
    TvelSendUDP sender(rig.clock, kKey);
    rig.startSender(sender, kStreamerSession);
    Viewer audioOnly(rig.clock, rig.addr), videoOnly(rig.clock, rig.addr), otherStream(rig.clock, rig.addr);
    rig.watch(audioOnly, kStreamer, true, false);
    rig.watch(videoOnly, kStreamer, false, true);
    rig.watch(otherStream, 777, true, true);
    ASSERT_TRUE(waitUntil([&] { return sender.state() == TSendClient::kRegistered; }));
    ASSERT_TRUE(waitUntil([&] { return rig.relay().subscriptionCount() == 3; }));
    EXPECT_EQ(audioOnly.recv.client()->relayPort(), rig.server->relayPort());
    EXPECT_EQ(audioOnly.recv.client()->relayAddress(), rig.addr);

    // Small bursts: the viewers' sockets keep 8 KiB buffers.
    for (uint32_t i = 0; i < 20; ++i) {
        ASSERT_TRUE(sendNumbered(sender, relay::kAudioChannel, i));
        ASSERT_TRUE(sendNumbered(sender, relay::kVideoChannel, 100 + i));
        ASSERT_TRUE(sendNumbered(sender, 3, 200 + i)); // a channel nobody asked for
        rig.settle({&audioOnly, &videoOnly, &otherStream});
    }
    EXPECT_EQ(audioOnly.on(relay::kAudioChannel), range(0, 20));
    EXPECT_EQ(videoOnly.on(relay::kVideoChannel), range(100, 120));
    EXPECT_EQ(audioOnly.count(), 20);
    EXPECT_EQ(videoOnly.count(), 20);
    EXPECT_EQ(otherStream.count(), 0);

    // Leaving the stream: the relay forgets the subscription and sends nothing more there.
    audioOnly.recv.Stop();
    ASSERT_TRUE(waitUntil([&] { return rig.relay().subscriptionCount() == 2; }));
    for (uint32_t i = 20; i < 30; ++i) ASSERT_TRUE(sendNumbered(sender, relay::kAudioChannel, i));
    ASSERT_TRUE(sendNumbered(sender, relay::kVideoChannel, 120));
    ASSERT_TRUE(waitUntil([&] { return videoOnly.count() == 21; }));
    rig.settle({&audioOnly, &videoOnly});
    EXPECT_EQ(audioOnly.count(), 20);
    EXPECT_EQ(otherStream.count(), 0);
}

// Losses between relay and viewer are answered from the relay's ring; losses between sender
// and relay go back to the sender once per number however many viewers ask, and its answer
// reaches every viewer.
TEST(MediaRelayLoopback, LossesOnEitherHopAreRepaired) {
    for (bool senderHop : {false, true}) {
        SCOPED_TRACE(senderHop ? "sender hop" : "viewer hop");
        RelayRig rig(senderHop ? 3 : 2);
        std::mutex m;
        std::set<std::pair<uint16_t, uint32_t>> lostOnce; // (viewer port or 0, sequence)
        auto loseFirst = [&](uint16_t port, uint32_t seq) {
            if (seq % 7 != 3) return false;
            std::lock_guard lock(m);
            return lostOnce.insert({port, seq}).second;
        };
        if (senderHop)
            rig.relay().loseIncoming = [&](Peer, const relay::MediaHeader& h) { return loseFirst(0, h.sequence); };
        else
            rig.relay().loseForward = [&](Peer to, const relay::MediaHeader& h) { return loseFirst(to.port, h.sequence); };

        TvelSendUDP sender(rig.clock, kKey);
        rig.startSender(sender, kStreamerSession);
        Viewer a(rig.clock, rig.addr), b(rig.clock, rig.addr);
        rig.watch(a, kStreamer, true, false);
        rig.watch(b, kStreamer, true, true);
        ASSERT_TRUE(waitUntil([&] { return sender.state() == TSendClient::kRegistered; }));
        ASSERT_TRUE(waitUntil([&] { return rig.relay().subscriptionCount() == 2; }));

        constexpr uint32_t kPackets = 150;
        auto step = [&] {
            rig.clock.advance(100);
            sender.onTimer();
            a.recv.onTimer();
            b.recv.onTimer();
            rig.settle({&a, &b});
        };
        for (uint32_t i = 0; i < kPackets; ++i) {
            ASSERT_TRUE(sendNumbered(sender, relay::kAudioChannel, i));
            if (i % 5 == 4) step();
        }
        for (int i = 0; i < 8; ++i) step();

        EXPECT_EQ(a.on(relay::kAudioChannel), range(0, kPackets));
        EXPECT_EQ(b.on(relay::kAudioChannel), range(0, kPackets));
        const auto st = rig.relay().stats();
        // The last packet's gap cannot show, so numbers 3, 10, ... below 150 less none.
        const size_t lost = lostOnce.size();
        EXPECT_EQ(lost, senderHop ? 21u : 42u);
        if (senderHop) {
            EXPECT_EQ(st.repeatsUpstream, lost);
        } else {
            EXPECT_EQ(st.repeatsUpstream, 0u);
            EXPECT_GE(st.repeatsAnswered, lost);
        }
    }
}

TEST(MediaRelayLoopback, UnknownSessionsAreRefused) {
    RelayRig rig(4);
    TvelSendUDP sender(rig.clock, kKey);
    rig.startSender(sender, 1111);
    Viewer v(rig.clock, rig.addr);
    rig.watch(v, kStreamer, true, true, 1111);
    ASSERT_TRUE(waitUntil([&] { return sender.state() == TSendClient::kRefused; }));
    ASSERT_TRUE(waitUntil([&] { return v.recv.client()->state() == TRecvClient::kRefused; }));
    EXPECT_EQ(rig.relay().senderCount(), 0u);

    // A subscription without the directory's grant is ignored: the stream does not come.
    TvelSendUDP good(rig.clock, kKey);
    rig.startSender(good, kStreamerSession);
    ASSERT_TRUE(waitUntil([&] { return good.state() == TSendClient::kRegistered; }));
    TUDP raw;
    raw.setBindAddress(rig.addr);
    std::atomic<int> arrived{0};
    raw.OnReceive = [&](uint32_t, uint16_t, size_t, const uint8_t*) { ++arrived; };
    raw.setActive(true);
    const auto sub = relay::subscription(kStreamer, relay::kAllChannels);
    raw.SendBuf(rig.addr, rig.server->relayPort(), sub.size(), sub.data());
    ASSERT_TRUE(waitUntil([&] { return rig.relay().stats().refused >= 3; }));
    ASSERT_TRUE(sendNumbered(good, relay::kAudioChannel, 1));
    rig.settle({});
    EXPECT_EQ(rig.relay().subscriptionCount(), 0u);
    EXPECT_EQ(arrived, 0);
}

// Through communityd: the media session number of a real sign-in registers; a session that
// no sign-in handed out, or one whose hall session ended, does not.
TEST(MediaRelayLoopback, CommunitydChecksMediaSessionsOfSignedInMembers) {
    using namespace testing;
    TestServer s(201);
    Client hall(s);
    auto a = signIn(hall, 10003, "pass123");
    ASSERT_TRUE(a && a->errorText.empty());
    ASSERT_NE(s.server->relay(), nullptr);
    EXPECT_EQ(s.server->relay()->relayPort(), kMediaRelayPort);
    EXPECT_EQ(s.server->relay()->directoryPort(), kRelayDirectoryPort);

    TvelSendUDP sender(s.clock, kKey), stranger(s.clock, kKey);
    sender.setBindAddress(s.address);
    stranger.setBindAddress(s.address);
    sender.Start(0, s.address, a->mediaSession, kMediaRelayPort);
    stranger.Start(0, s.address, a->mediaSession ^ 0x5a5a5a5a, kMediaRelayPort);
    TvelRecvUDP viewer(s.clock, kKey);
    viewer.setBindAddress(s.address);
    viewer.Start(10003, false, a->mediaSession, true, true, kRelayDirectoryPort, s.address);
    ASSERT_TRUE(waitUntil([&] { return sender.state() == TSendClient::kRegistered; }));
    ASSERT_TRUE(waitUntil([&] { return stranger.state() == TSendClient::kRefused; }));
    // A signed-in session, but the member holds no microphone in a room the viewer is in:
    // the directory refuses (the room rules are tested in mic_server_test and below).
    ASSERT_TRUE(waitUntil([&] { return viewer.client()->state() == TRecvClient::kRefused; }));

    proto::SignOut out;
    out.userId = a->user.userId;
    out.sessionValue = a->user.sessionValue;
    out.keepAliveA = a->user.keepAliveA;
    out.keepAliveB = a->user.keepAliveB;
    hall.send(kHallPort, out.encode());
    ASSERT_TRUE(waitUntil([&] {
        return s.server->withCommunity([](Community& c) { return c.hall().sessions().empty(); });
    }));
    TvelSendUDP late(s.clock, kKey);
    late.setBindAddress(s.address);
    late.Start(0, s.address, a->mediaSession, kMediaRelayPort);
    EXPECT_TRUE(waitUntil([&] { return late.state() == TSendClient::kRefused; }));
}

// The handlers without sockets: what goes out for each datagram.
struct Core {
    struct Out {
        MediaRelay::Port port;
        Peer to;
        Bytes data;
    };
    Core()
        : relay(clock, options(), twoMembers, [this](MediaRelay::Port p, Peer to, const uint8_t* d, size_t n) {
              out.push_back({p, to, Bytes(d, d + n)});
          }) {}
    static RelayOptions options() {
        RelayOptions o;
        o.address = ipv4(127, 79, 0, 1);
        return o;
    }
    static Bytes reg(int32_t code, int32_t session, int32_t value = 0) {
        auto r = relay::registration(code, encodeSalted(std::to_string(session), kKey), value);
        return Bytes(r.begin(), r.end());
    }
    template <size_t N>
    static Bytes of(const std::array<uint8_t, N>& a) {
        return Bytes(a.begin(), a.end());
    }
    static Bytes media(uint32_t seq, uint8_t ch) {
        Bytes d(relay::kMediaHeaderSize + 2, 0x5C);
        relay::MediaHeader h{seq, 2, ch};
        h.store(d.data());
        return d;
    }
    void toRelay(Peer from, const Bytes& d) { relay.onRelayDatagram(from, d.data(), d.size()); }
    void toDirectory(Peer from, const Bytes& d) { relay.onDirectoryDatagram(from, d.data(), d.size()); }
    // A registered sender and one subscriber on every channel.
    void stream() {
        toRelay(sender, reg(relay::kSenderRegister, kStreamerSession));
        toDirectory(viewerDir, reg(relay::kReceiverRegister, kViewerSession, kStreamer));
        toRelay(viewer, of(relay::subscription(kStreamer, relay::kAllChannels)));
        out.clear();
    }
    FakeClock clock{1000};
    std::vector<Out> out;
    MediaRelay relay;
    Peer sender{ipv4(127, 79, 0, 2), 4000};
    Peer viewerDir{ipv4(127, 79, 0, 3), 5000};
    Peer viewer{ipv4(127, 79, 0, 3), 5001};
};

TEST(MediaRelayHandlers, SessionTextsDecodeAndLongNumbersMatchByTheirCutBeginning) {
    for (int32_t session : {7, -42, 123456789, 1234567890, -1234567890, 2147483647}) {
        const auto r = relay::registration(relay::kSenderRegister, encodeSalted(std::to_string(session), kKey), 0);
        const auto text = decodeSessionText(std::string_view(reinterpret_cast<const char*>(r.data()) + 5, r[4]), kKey);
        ASSERT_TRUE(text) << session;
        EXPECT_TRUE(sessionTextMatches(*text, session)) << session;
        EXPECT_FALSE(sessionTextMatches(*text, session > 0 ? session - 100 : session + 100)) << session;
        if (std::to_string(session).size() <= 9) {
            EXPECT_FALSE(sessionTextMatches(*text, session / 10)) << session;
        }
    }
    EXPECT_FALSE(decodeSessionText("zz00", kKey));
    EXPECT_FALSE(decodeSessionText("123", kKey));
    EXPECT_FALSE(decodeSessionText(encodeSalted("12a", kKey), kKey));
    const auto wrongKey = decodeSessionText(encodeSalted("12", "otherkey"), kKey);
    EXPECT_TRUE(!wrongKey || !sessionTextMatches(*wrongKey, 12));
}

TEST(MediaRelayHandlers, HostileDatagramsOfEveryWrongLengthAreDropped) {
    Core c;
    c.stream();
    struct Kind {
        uint32_t word;
        size_t rightLength;
        bool directory;
    } kinds[] = {
        {uint32_t(relay::kSenderRegister), relay::kRegistrationSize, false},
        {uint32_t(relay::kSubscribe), relay::kSubscribeSize, false},
        {uint32_t(relay::kUnsubscribe), relay::kUnsubscribeSize, false},
        {relay::kRepeatMagic, relay::kRepeatRequestSize, false},
        {uint32_t(relay::kReceiverRegister), relay::kRegistrationSize, true},
        {uint32_t(relay::kSenderAnswer), 0, false},   // never right at the relay
        {uint32_t(relay::kReceiverAnswer), 0, true},  // nor at the directory
        {0xDEADBEEF, 0, false},
    };
    const size_t subs = c.relay.subscriptionCount();
    for (const Kind& k : kinds) {
        for (size_t len = 0; len <= 300; ++len) {
            if (len == k.rightLength) continue;
            Bytes d(len, 0x01);
            if (len >= 4) storeLE<uint32_t>(d.data(), k.word);
            if (len >= 12) storeLE<int32_t>(d.data() + 4, kStreamer); // names the real stream
            const uint64_t before = c.relay.stats().dropped;
            (k.directory ? c.toDirectory(c.viewerDir, d) : c.toRelay(c.viewer, d));
            (k.directory ? c.toDirectory(c.sender, d) : c.toRelay(c.sender, d));
            EXPECT_EQ(c.relay.stats().dropped, before + 2) << std::hex << k.word << std::dec << " len " << len;
        }
    }
    // Media: any length but header + payload length, channels outside 1..32, or a socket
    // that is not a registered sender.
    Bytes m = Core::media(1, relay::kAudioChannel);
    for (size_t len = 0; len < m.size() + 20; ++len) {
        if (len == m.size()) continue;
        Bytes d(m.begin(), m.begin() + std::min(len, m.size()));
        d.resize(len, 0);
        c.toRelay(c.sender, d);
    }
    for (uint8_t ch : {0, 33, 255}) c.toRelay(c.sender, Core::media(2, ch));
    c.toRelay(c.viewer, Core::media(3, relay::kAudioChannel));
    EXPECT_TRUE(c.out.empty());
    EXPECT_EQ(c.relay.subscriptionCount(), subs);
    EXPECT_EQ(c.relay.senderCount(), 1u);

    // Registrations whose text is too long, not hex or of an unknown session: refused.
    Bytes unknown = Core::reg(relay::kSenderRegister, 1);
    Bytes tooLong = Core::reg(relay::kSenderRegister, kStreamerSession);
    tooLong[4] = 21;
    Bytes notHex = Core::reg(relay::kSenderRegister, kStreamerSession);
    notHex[6] = 'x';
    for (const Bytes& r : {unknown, tooLong, notHex}) {
        c.out.clear();
        c.toRelay(Peer{ipv4(127, 79, 0, 9), 9}, r);
        ASSERT_EQ(c.out.size(), 1u);
        EXPECT_EQ(c.out[0].data, Core::of(relay::senderAnswer(1, 0)));
    }
    c.out.clear();
    c.toDirectory(c.viewerDir, Core::reg(relay::kReceiverRegister, 99, kStreamer));
    ASSERT_EQ(c.out.size(), 1u);
    EXPECT_EQ(c.out[0].data, Core::of(relay::receiverAnswer(0, 0)));
    EXPECT_EQ(c.relay.senderCount(), 1u);
}

TEST(MediaRelayHandlers, RegistrationsAndSubscriptionsExpireWithoutRefresh) {
    Core c;
    c.stream();
    auto forwards = [&](uint32_t seq) {
        c.out.clear();
        c.toRelay(c.sender, Core::media(seq, relay::kAudioChannel));
        return c.out.size() == 1 && c.out[0].to == c.viewer;
    };
    // Media keeps the sender alive, the 30 s subscription keeps the viewer.
    for (uint32_t t = 0; t < 6; ++t) {
        c.clock.advance(30000);
        c.toRelay(c.viewer, Core::of(relay::subscription(kStreamer, relay::kAllChannels)));
        c.relay.onTick();
        EXPECT_TRUE(forwards(t)) << t;
    }
    // Three missed refreshes: the subscription is gone, and a new one needs a fresh grant.
    c.clock.advance(90000);
    c.relay.onTick();
    EXPECT_EQ(c.relay.subscriptionCount(), 0u);
    c.toRelay(c.viewer, Core::of(relay::subscription(kStreamer, relay::kAllChannels)));
    EXPECT_EQ(c.relay.subscriptionCount(), 0u);
    // The sender went silent as long: gone too; its media is dropped.
    EXPECT_EQ(c.relay.senderCount(), 0u);
    EXPECT_FALSE(c.relay.senderOf(c.sender));
    const uint64_t dropped = c.relay.stats().dropped;
    c.toRelay(c.sender, Core::media(50, relay::kAudioChannel));
    EXPECT_EQ(c.relay.stats().dropped, dropped + 1);

    // A member registering from a new socket replaces the old one, whose media stops.
    c.stream();
    Peer moved{c.sender.addr, 4001};
    c.toRelay(moved, Core::reg(relay::kSenderRegister, kStreamerSession));
    EXPECT_EQ(c.relay.senderOf(moved), kStreamer);
    EXPECT_FALSE(c.relay.senderOf(c.sender));
    EXPECT_FALSE(forwards(60));
}

// With the room rules plugged in: a grant only while they allow it, and a subscription
// ends within a second of the rules withdrawing it; nothing is forwarded after that.
TEST(MediaRelayHandlers, AccessFollowsTheRoomRules) {
    Core c;
    bool allowed = false;
    std::vector<std::pair<int32_t, int32_t>> asked;
    c.relay.setAccessCheck([&](int32_t viewer, int32_t member) {
        asked.push_back({viewer, member});
        return allowed;
    });
    c.stream();
    EXPECT_EQ(asked, (std::vector<std::pair<int32_t, int32_t>>{{901, kStreamer}}));
    EXPECT_EQ(c.relay.subscriptionCount(), 0u);
    EXPECT_EQ(c.relay.stats().refused, 2u); // the directory, then the subscription

    allowed = true;
    c.stream();
    ASSERT_EQ(c.relay.subscriptionCount(), 1u);
    c.toRelay(c.sender, Core::media(1, relay::kAudioChannel));
    EXPECT_EQ(c.out.size(), 1u);

    allowed = false;
    c.clock.advance(500);
    c.relay.onTick();
    c.clock.advance(600);
    c.relay.onTick();
    EXPECT_EQ(c.relay.subscriptionCount(), 0u);
    EXPECT_GE(c.relay.stats().revoked, 1u);
    c.out.clear();
    c.toRelay(c.sender, Core::media(2, relay::kAudioChannel));
    EXPECT_TRUE(c.out.empty());
    // The old grant is gone too: subscribing again is refused.
    c.toRelay(c.viewer, Core::of(relay::subscription(kStreamer, relay::kAllChannels)));
    EXPECT_EQ(c.relay.subscriptionCount(), 0u);
}

TEST(MediaRelayHandlers, RepeatsComeFromTheRingOrOnceFromTheSender) {
    Core c;
    c.stream();
    for (uint32_t s : {0u, 1u, 3u}) c.toRelay(c.sender, Core::media(s, relay::kAudioChannel));
    c.out.clear();
    // Held: answered to the viewer alone.
    c.toRelay(c.viewer, Core::of(relay::repeatRequest(1, relay::kAudioChannel)));
    ASSERT_EQ(c.out.size(), 1u);
    EXPECT_EQ(c.out[0].to, c.viewer);
    EXPECT_EQ(c.out[0].data, Core::media(1, relay::kAudioChannel));
    // Never arrived: one request to the sender, however often asked within 200 ms.
    c.out.clear();
    for (int i = 0; i < 3; ++i) c.toRelay(c.viewer, Core::of(relay::repeatRequest(2, relay::kAudioChannel)));
    ASSERT_EQ(c.out.size(), 1u);
    EXPECT_EQ(c.out[0].to, c.sender);
    EXPECT_EQ(c.out[0].data, Core::of(relay::repeatRequest(2, relay::kAudioChannel)));
    // The sender's answer fans out; a second copy of it is a duplicate and goes nowhere.
    c.out.clear();
    c.toRelay(c.sender, Core::media(2, relay::kAudioChannel));
    c.toRelay(c.sender, Core::media(2, relay::kAudioChannel));
    EXPECT_EQ(c.out.size(), 1u);
    EXPECT_EQ(c.relay.stats().duplicates, 1u);
    // Numbers ahead of the stream, past the ring, or from a socket that subscribes to
    // nothing: no request goes anywhere.
    c.out.clear();
    c.toRelay(c.viewer, Core::of(relay::repeatRequest(9, relay::kAudioChannel)));
    c.toRelay(c.viewer, Core::of(relay::repeatRequest(1, relay::kVideoChannel)));
    c.toRelay(c.sender, Core::of(relay::repeatRequest(1, relay::kAudioChannel)));
    EXPECT_TRUE(c.out.empty());
}

// A received batch: its forwards leave in one batch send at the end, grouped by
// subscriber with each one's order kept; answers that are not forwards leave at once.
TEST(MediaRelayHandlers, ForwardsOfAReceivedBatchLeaveTogetherGroupedBySubscriber) {
    Core c;
    c.stream();
    const Peer second{c.viewer.addr, uint16_t(c.viewer.port + 1)};
    c.toRelay(second, Core::of(relay::subscription(kStreamer, relay::kAllChannels)));
    c.toRelay(c.sender, Core::media(0, relay::kAudioChannel));
    c.out.clear();
    std::vector<std::vector<std::pair<Peer, Bytes>>> batches;
    c.relay.setBatchSend([&](const TUDPOutgoing* d, size_t n) {
        auto& b = batches.emplace_back();
        for (size_t i = 0; i < n; ++i) {
            const auto* p = static_cast<const uint8_t*>(d[i].head);
            b.emplace_back(Peer{d[i].addr, d[i].port}, Bytes(p, p + d[i].headLen));
        }
    });
    std::vector<Bytes> in = {Core::media(1, relay::kAudioChannel), Core::media(2, relay::kAudioChannel),
                             Core::of(relay::repeatRequest(0, relay::kAudioChannel)),
                             Core::media(3, relay::kAudioChannel)};
    std::vector<TUDPDatagram> batch;
    for (size_t i = 0; i < in.size(); ++i)
        batch.push_back({in[i].data(), in[i].size(), in[i].size(), i == 2 ? c.viewer.addr : c.sender.addr,
                         i == 2 ? c.viewer.port : c.sender.port});
    c.relay.onRelayBatch(batch.data(), batch.size());

    ASSERT_EQ(c.out.size(), 1u); // the repeat, answered from the ring at once
    EXPECT_EQ(c.out[0].data, Core::media(0, relay::kAudioChannel));
    ASSERT_EQ(batches.size(), 1u);
    std::vector<std::pair<Peer, Bytes>> expected;
    for (Peer to : {c.viewer, second})
        for (uint32_t seq : {1u, 2u, 3u}) expected.emplace_back(to, Core::media(seq, relay::kAudioChannel));
    EXPECT_EQ(batches[0], expected);
    EXPECT_EQ(c.relay.stats().forwarded, 2u + 6u);
}

} // namespace
} // namespace vel::server
