/*
 * Drives a HallSession through discovery, sign-in, keep-alive, sign-out and pushed data, with a
 * fake port and a fake clock in place of network and time. Server packets reach the session either
 * straight through dispatch() or through port.inbox, which the session empties as run() advances
 * the clock and calls onTick(). Results are read from three places: packets in port.sent, texts in
 * view.events, and the session's own state, user record and data. A test calls start() first,
 * because it creates the session; signIn() then answers discovery and sign-in and clears both
 * recordings.
 */
#include "hall/hall_session.h"

#include <gtest/gtest.h>

#include "core/gbk.h"
#include "fakes.h"
#include "hall/login.h"

namespace vel {
namespace {

using test::FakePort;
using test::RecordingView;
using test::TempDir;
namespace code = proto::code;

// Two different addresses, so a test can tell which server the session chose.
const uint32_t kServerA = test::loopback(31, 0, 1);
const uint32_t kServerB = test::loopback(31, 0, 2);
// Counted in days, so .5 is noon and one second is 1.0 / 86400. Being fixed, it makes the castle
// clock offsets exact.
constexpr DelphiTime kLocalNow = 45000.5; // a fixed local wall clock

// Member order matters: the folders come before cfg, whose initializer uses their paths, and hall
// comes last so that it is destroyed before the port, clock, view and settings it was given.
struct HallFixture : ::testing::Test {
    TempDir app, keys;
    // The lambda runs while the fixture is still being constructed, so it may touch only members
    // declared above cfg. It points the key directory into a temporary folder.
    TvelChatCFG cfg{app.path(), [this] {
                        ChatCfgOptions o;
                        o.serverLibrary.clear();
                        o.keyDirectory = keys.path() + "/roomclient";
                        return o;
                    }()};
    FakeClock clock{5000};
    FakePort port;
    RecordingView view;
    std::unique_ptr<HallSession> hall;

    HallSetup setup(std::vector<uint32_t> servers = {kServerA, kServerB}) {
        HallSetup s;
        s.servers = std::move(servers);
        s.adapterAddress = "00AABBCCDDEE";
        // Shows up again in the user record after sign-in, where the session sets cameraPresent to
        // 1.
        s.cameraPresent = true;
        s.localNow = [] { return kLocalNow; };
        return s;
    }
    // Calling this again replaces the session but keeps port, view, clock and cfg, so old packets
    // and events remain unless the test clears them.
    void start(int32_t userId = 10001, std::string password = "0123456789abcdef0123456789abcdef",
               std::vector<uint32_t> servers = {kServerA, kServerB}) {
        proto::SignedInUser u;
        u.userId = userId;
        u.password = std::move(password);
        hall = std::make_unique<HallSession>(port, clock, view, cfg, setup(std::move(servers)), u);
        hall->start();
    }
    // Runs onTick every 100 ms for `ms` milliseconds.
    void run(uint32_t ms) {
        // Time moves in whole 100 ms steps, so run(250) makes three. The clock advances first,
        // which lets onTick() see the new time.
        for (uint32_t t = 0; t < ms; t += 100) {
            clock.advance(100);
            hall->onTick();
        }
    }
    // dispatch() takes bytes without a sender, so the server's address has to be stamped into the
    // packet; the session takes its current server from there.
    static std::vector<uint8_t> serverInfo(uint32_t addr, uint16_t port) {
        auto p = proto::ServerInfoAnswer{}.encode();
        HallSession::stampSourceAddress(p, addr, port);
        return p;
    }
    static proto::SignedInUser answeredUser(int32_t id = 10001, std::string pwd = "0123456789abcdef0123456789abcdef") {
        proto::SignedInUser u;
        u.userId = id;
        u.password = std::move(pwd);
        u.nickname = gbk("小明");
        u.hidden = 1;
        u.maxRooms = 2;
        u.sessionValue = 777;
        u.keepAliveA = 11;
        u.keepAliveB = 12;
        u.opaque[200] = 0x5A; // unnamed bytes travel unchanged
        return u;
    }
    // An empty error text means the sign-in succeeded; any other text is shown to the user and
    // ends the session.
    static std::vector<uint8_t> signInAnswer(const proto::SignedInUser& user, std::string error = {}) {
        proto::SignInAnswer a;
        a.errorText = std::move(error);
        a.mediaSession = 4242;
        a.hallPage = "http://hall.example/index.asp";
        a.webAddress = "http://second.example/";
        a.user = user;
        a.filterText = gbk("坏词|bad");
        return a.encode();
    }
    // Needs a session from start() that is still in discovery. Server B answers, so later packets
    // are expected at kServerB. The ASSERT returns from this helper alone, not from the calling
    // test.
    void signIn(const proto::SignedInUser& user = answeredUser()) {
        hall->dispatch(serverInfo(kServerB, 23456));
        hall->dispatch(signInAnswer(user));
        ASSERT_EQ(hall->state(), HallSession::State::SignedIn);
        view.take();
        port.sent.clear();
    }
    // The two tickets become keepAliveA and keepAliveB of the user record, which the next
    // keep-alive and the sign-out carry.
    static std::vector<uint8_t> keepAliveAnswer(int32_t a, uint16_t b) {
        proto::KeepAliveAnswer k;
        k.ticketFirst = a;
        k.ticketSecond = b;
        return k.encode();
    }
};

// ---- Discovery ----

TEST_F(HallFixture, DiscoveryRoundsAtZeroThreeSixAndTimeOutAtNine) {
    // Taken before start(), because start() itself sends the first round, at time 0.
    const uint32_t t0 = clock.tickMs();
    start();
    std::vector<uint32_t> sendTimes;
    // Stamps packets with the current clock, so it has to run after each 100 ms step; collecting
    // later would give several rounds the same time.
    auto collect = [&] {
        for (const auto& s : port.sent) {
            EXPECT_EQ(s.code(), code::kServerInfoRequest);
            EXPECT_EQ(s.port, kHallPort);
            EXPECT_EQ(s.bytes.size(), 78u);
            sendTimes.push_back(clock.tickMs() - t0);
        }
        port.sent.clear();
    };
    collect();
    for (int i = 0; i < 89; ++i) { // up to 8.9 s
        run(100);
        collect();
    }
    // Two entries per round, one for each server in the list.
    EXPECT_EQ(sendTimes, (std::vector<uint32_t>{0, 0, 3000, 3000, 6000, 6000}));
    EXPECT_FALSE(view.has("restart:登录|服务器连接超时！"));
    run(100); // 9.0 s
    EXPECT_TRUE(view.has("restart:登录|服务器连接超时！"));
    EXPECT_EQ(hall->state(), HallSession::State::Ended);
    // An ended session stays quiet: no new discovery round follows the time-out.
    run(30000);
    EXPECT_TRUE(port.sent.empty());
}

TEST_F(HallFixture, EmptyServerListSendsNothingAndTimesOutAtFourthTick) {
    // start() makes the first tick itself, so the two direct calls below are the second and third.
    // Calling onDiscoveryTick() directly needs no clock.
    start(10001, "x", {});
    hall->onDiscoveryTick();
    hall->onDiscoveryTick();
    EXPECT_TRUE(port.sent.empty());
    EXPECT_FALSE(view.has("restart:登录|服务器连接超时！"));
    hall->onDiscoveryTick(); // fourth tick
    EXPECT_TRUE(view.has("restart:登录|服务器连接超时！"));
    EXPECT_TRUE(port.sent.empty());
}

TEST_F(HallFixture, FirstServerAnswerWinsAndSignInGoesThere) {
    start();
    port.sent.clear();
    // B answers first although A stands first in the list, so the order of arrival decides, not
    // the order of the list.
    hall->dispatch(serverInfo(kServerB, 23456));
    hall->dispatch(serverInfo(kServerA, 23456));
    auto signIns = port.withCode(code::kSignInRequest);
    ASSERT_EQ(signIns.size(), 1u);
    EXPECT_EQ(signIns[0].addr, kServerB);
    EXPECT_EQ(signIns[0].port, kHallPort);
    auto req = proto::SignInRequest::decode(signIns[0].bytes);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->userId, 10001);
    EXPECT_EQ(req->password, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(req->adapterAddress, "00AABBCCDDEE");
    EXPECT_EQ(hall->currentServer(), kServerB);
    EXPECT_TRUE(view.has("status:得到应答，与服务器建立连接"));
    // Discovery is over: no further rounds and no time-out.
    port.sent.clear();
    // 12 s reaches past the 9 s at which an unanswered discovery would have timed out.
    run(12000);
    EXPECT_TRUE(port.withCode(code::kServerInfoRequest).empty());
    EXPECT_FALSE(view.has("restart:登录|服务器连接超时！"));
}

TEST_F(HallFixture, QueueTickDispatchesOnePacketPer100Ms) {
    start();
    port.inbox.push_back(serverInfo(kServerA, 23456));
    // Queued behind the server answer: the first step must take that one and leave this one
    // waiting, and the second step applies its value 5.
    port.inbox.push_back(keepAliveAnswer(5, 6));
    run(100);
    EXPECT_TRUE(hall->connected());
    EXPECT_EQ(port.inbox.size(), 1u);
    run(100);
    EXPECT_TRUE(port.inbox.empty());
    EXPECT_EQ(hall->user().keepAliveA, 5);
}

// ---- Sign-in ----

TEST_F(HallFixture, SignInErrorShowsTextThenRestart) {
    start();
    hall->dispatch(serverInfo(kServerA, 23456));
    hall->dispatch(signInAnswer(answeredUser(), gbk("密码错误")));
    EXPECT_TRUE(view.has("restart:登录|密码错误"));
    EXPECT_FALSE(view.has("signedIn"));
    EXPECT_EQ(hall->state(), HallSession::State::Ended);
    // A refused id must not enter the list of recent sign-ins.
    EXPECT_TRUE(readRecentIds(loginInfoPath(cfg)).empty());
}

TEST_F(HallFixture, SignInAnswerKeepsRecordSettingsAndRecentId) {
    cfg.setSavePwd(true);
    // The password as typed, distinct from the 32-character one in the user record. With saving
    // switched on, a successful sign-in stores it under the id.
    cfg.setLoginPassword("secret");
    start();
    hall->dispatch(serverInfo(kServerA, 23456));
    const auto user = answeredUser();
    hall->dispatch(signInAnswer(user));
    EXPECT_TRUE(view.has("titles:2012 小明(10001)|2012(小明)|昵称：小明"));
    EXPECT_TRUE(view.has("signedIn"));
    // The server's record is kept as sent except for cameraPresent, which comes from the local
    // setup.
    auto expected = user;
    expected.cameraPresent = 1;
    EXPECT_EQ(hall->user(), expected);
    EXPECT_EQ(hall->user().encode()[200], 0x5A);
    EXPECT_EQ(cfg.signIn().mediaSession, 4242);
    EXPECT_EQ(cfg.signIn().webAddress2, "http://second.example/");
    EXPECT_EQ(cfg.signIn().chatFilter, gbk("坏词|bad"));
    EXPECT_EQ(readRecentIds(loginInfoPath(cfg)), (std::vector<int32_t>{10001}));
    // Loads the stored password for this id again, which shows that the sign-in had saved it.
    cfg.loadPassword(10001);
    EXPECT_EQ(cfg.savedPassword(), "secret");
}

TEST_F(HallFixture, ASecondSignInAnswerOnceSignedInIsIgnored) {
    start();
    signIn();
    const auto before = hall->user();
    auto other = answeredUser(10009);
    other.sessionValue = 999;
    // Three variants: the same user again, another user, and another user with an error text,
    // which would have ended the session during sign-in.
    for (const auto& answer : {signInAnswer(answeredUser()), signInAnswer(other), signInAnswer(other, gbk("密码错误"))})
        hall->dispatch(answer);
    EXPECT_TRUE(view.events.empty()); // no second "signedIn", no restart
    EXPECT_EQ(hall->state(), HallSession::State::SignedIn);
    EXPECT_EQ(hall->user(), before);
}

// The page address needs a password: without one it carries UserID=0 and password=0, even for id
// 10001. The titles depend on the id instead, so the second case still shows 10001 and only id 0
// is shown as 游客.
TEST_F(HallFixture, HallPageAddress) {
    struct Case {
        int32_t id;
        std::string password;
        uint8_t hidden;
        std::string url;
        std::string titles;
    } cases[] = {
        {10001, "0123456789abcdef0123456789abcdef", 1,
         "http://hall.example/index.asp?UserID=10001&password=0123456789abcdef0123456789abcdef&IsHide=1",
         "titles:2012 小明(10001)|2012(小明)|昵称：小明"},
        {10001, "", 0, "http://hall.example/index.asp?UserID=0&password=0&IsHide=0",
         "titles:2012 小明(10001)|2012(小明)|昵称：小明"},
        {0, "", 0, "http://hall.example/index.asp?UserID=0&password=0&IsHide=0", "titles:2012 游客|2012(游客)|昵称：小明"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The view outlives each session, and the first two cases expect the same titles; without
        // clearing, the first case's event would satisfy the second.
        view.take();
        start(c.id, c.password);
        hall->dispatch(serverInfo(kServerA, 23456));
        auto u = answeredUser(c.id, c.password);
        u.hidden = c.hidden;
        hall->dispatch(signInAnswer(u));
        EXPECT_TRUE(view.has("url:" + c.url));
        EXPECT_TRUE(view.has(c.titles));
        EXPECT_EQ(hall->hallUrl(), c.url);
    }
}

// ---- Keep-alive and endings ----

TEST_F(HallFixture, KeepAliveEvery30sAndQuestionAfter200sOfSilence) {
    start(); // keep-alive steps at start + 30 s, 60 s, ...
    signIn();
    // Answered every 30 s: alive for ten minutes, each 10021 carrying the latest values.
    for (int i = 1; i <= 20; ++i) {
        run(30000);
        auto sent = port.withCode(code::kKeepAlive);
        ASSERT_EQ(sent.size(), 1u) << i;
        auto ka = proto::HallKeepAlive::decode(sent[0].bytes);
        ASSERT_TRUE(ka);
        EXPECT_EQ(ka->userId, 10001);
        EXPECT_EQ(ka->sessionValue, 777);
        // The first keep-alive carries 11 from the sign-in answer. After that each carries the
        // value of the previous reply: for i = 2 that is 101, set by keepAliveAnswer(100 + 1, 1).
        EXPECT_EQ(ka->keepAliveA, i == 1 ? 11 : 100 + i - 1);
        EXPECT_EQ(sent[0].addr, kServerB);
        port.sent.clear();
        hall->dispatch(keepAliveAnswer(100 + i, uint16_t(i)));
    }
    EXPECT_TRUE(view.events.empty());
    // Silence from 600 s on: the steps at 630 .. 780 s stay quiet (180 s), 810 s asks.
    run(180000);
    EXPECT_TRUE(view.events.empty());
    EXPECT_EQ(port.withCode(code::kKeepAlive).size(), 6u);
    run(30000);
    // Comparing the whole list also proves that the question is asked just once.
    EXPECT_EQ(view.take(), (std::vector<std::string>{"lost:网络连接超时，是否重新登录？"}));
    EXPECT_EQ(hall->state(), HallSession::State::Ended);
    port.sent.clear();
    // The session has ended, so two further keep-alive periods pass without a packet.
    run(60000);
    EXPECT_TRUE(port.sent.empty());
    hall->signOut(); // the user chose No: the hall closes and still signs out
    EXPECT_EQ(port.withCode(code::kSignOut).size(), 1u);
}

TEST_F(HallFixture, WatchedLinkReportsASilentServerWithinTenSecondsAndKeepsThe200SecondRule) {
    start();
    // The link watch is switched on per session; it adds probes and the lost and back reports to
    // the regular keep-alive.
    hall->watchLink();
    signIn();
    // A server that answers (and acknowledges) every keep-alive at once.
    std::vector<uint32_t> probes;
    uint32_t lastAnswer = 0;
    for (uint32_t t = 0; t < 20000; t += 100) {
        run(100);
        for (size_t i = 0; i < port.withCode(code::kKeepAlive).size(); ++i) {
            probes.push_back(clock.tickMs());
            // dispatch() bypasses the port, so the port's count of heard packets has to be raised
            // by hand for the link watch to notice the answer.
            ++port.heard;
            hall->dispatch(keepAliveAnswer(55, 66));
            lastAnswer = clock.tickMs();
        }
        port.sent.clear();
    }
    EXPECT_TRUE(view.events.empty());
    // Idle and answered: one probe per 5 s of silence (each answer is heard at the next step).
    ASSERT_EQ(probes.size(), 3u);
    EXPECT_EQ(probes[1] - probes[0], 5100u);
    EXPECT_EQ(probes[2] - probes[1], 5100u);
    // The server stops: the next probe goes unanswered, and the hall says so within 10 s of
    // the last answer.
    while (view.events.empty() && clock.tickMs() - lastAnswer < 20000) run(100);
    EXPECT_EQ(view.take(), (std::vector<std::string>{"link:lost"}));
    EXPECT_LE(clock.tickMs() - lastAnswer, 10000u);
    // No flood while lost: only the regular keep-alive every 30 s goes out.
    port.sent.clear();
    // Two 30 s periods, hence exactly two keep-alives; continued probing every 5 s would give far
    // more.
    run(60000);
    EXPECT_EQ(port.withCode(code::kKeepAlive).size(), 2u);
    // Anything heard brings it back.
    ++port.heard;
    // Raising the count is enough to bring the link back; no packet is dispatched here.
    run(100);
    EXPECT_EQ(view.take(), (std::vector<std::string>{"link:back"}));
    // Silent for good: lost again, then the sign-in ends by the 200-second rule as before.
    const uint32_t silentFrom = clock.tickMs();
    while (!view.has("lost:网络连接超时，是否重新登录？") && clock.tickMs() - silentFrom < 400000) run(100);
    EXPECT_EQ(view.events.front(), "link:lost");
    EXPECT_EQ(view.events.back(), "lost:网络连接超时，是否重新登录？");
    // Measured from the last dispatched answer. The raised count more than 60 s later must not
    // restart this period, or the end would come after the upper bound below. That bound allows 30
    // s more because the silence is checked at the regular keep-alive steps.
    EXPECT_GT(clock.tickMs() - lastAnswer, HallSession::kKeepAliveSilenceMs);
    EXPECT_LE(clock.tickMs() - lastAnswer, HallSession::kKeepAliveSilenceMs + 30000);
}

TEST_F(HallFixture, NoProbeRightBeforeTheRegularKeepAlive) {
    // Each keep-alive renews the server's values; two within one round trip would leave a
    // request carrying the first pair refused. A server answering after 0.1 to 2.5 s, so the
    // probes fall on every phase of the 30 s period: never two keep-alives within 1 s.
    start();
    hall->watchLink();
    signIn();
    // The index is taken after the time is stored, so the first answer takes 700 ms and the 100 ms
    // entry is used by every sixth one.
    const uint32_t delays[] = {100, 700, 1300, 2500, 400, 1900};
    std::vector<uint32_t> times;
    // Answers leave in the order of their requests: one that is due early still waits behind the
    // front entry.
    std::deque<uint32_t> due; // answer times
    for (uint32_t t = 0; t < 900000; t += 100) {
        run(100);
        for (size_t i = 0; i < port.withCode(code::kKeepAlive).size(); ++i) {
            times.push_back(clock.tickMs());
            due.push_back(clock.tickMs() + delays[times.size() % 6]);
        }
        port.sent.clear();
        while (!due.empty() && due.front() <= clock.tickMs()) {
            due.pop_front();
            ++port.heard;
            hall->dispatch(keepAliveAnswer(1, 2));
        }
    }
    // The regular keep-alive alone would give about 30 in 900 s, so more than 100 shows that
    // probes were really sent.
    ASSERT_GT(times.size(), 100u);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 1000u) << i;
    // Answers up to 2.5 s late must not be reported as a lost link.
    EXPECT_TRUE(view.events.empty());
}

// Id 0 with an empty password signs in as a guest. 300 s is well past the 200 s of silence that
// would end a normal sign-in.
TEST_F(HallFixture, TouristSendsNoKeepAliveAndIsNeverTimedOut) {
    start(0, "");
    signIn(answeredUser(0, ""));
    run(300000);
    EXPECT_TRUE(port.withCode(code::kKeepAlive).empty());
    EXPECT_TRUE(view.events.empty());
}

TEST_F(HallFixture, SignedInElsewhereOnlyForOwnId) {
    start();
    signIn();
    proto::SignedInElsewhere other;
    other.userId = 10002;
    hall->dispatch(other.encode());
    EXPECT_TRUE(view.events.empty());
    EXPECT_EQ(hall->state(), HallSession::State::SignedIn);
    proto::SignedInElsewhere own;
    own.userId = 10001;
    hall->dispatch(own.encode());
    EXPECT_EQ(view.take(), (std::vector<std::string>{"lost:用户在别处登录，被迫下线。是否重新登录？"}));
    // Left in the inbox on purpose: ten steps would have fetched it if the session still read the
    // queue.
    port.inbox.push_back(keepAliveAnswer(1, 1));
    run(1000); // the queue is stopped
    EXPECT_EQ(port.inbox.size(), 1u);
}

TEST_F(HallFixture, SignOutOnlyWhenConnected) {
    start();
    // No server has answered yet, so there is nobody to sign out from and nothing is sent.
    hall->signOut();
    EXPECT_TRUE(port.withCode(code::kSignOut).empty());
    start();
    signIn();
    // Replaces the pair 11 and 12 from the sign-in, so the sign-out has to carry the newest
    // values, 55 and 66.
    hall->dispatch(keepAliveAnswer(55, 66));
    hall->signOut();
    auto out = port.withCode(code::kSignOut);
    ASSERT_EQ(out.size(), 1u);
    auto so = proto::SignOut::decode(out[0].bytes);
    ASSERT_TRUE(so);
    EXPECT_EQ(so->userId, 10001);
    EXPECT_EQ(so->sessionValue, 777);
    EXPECT_EQ(so->keepAliveA, 55);
    EXPECT_EQ(so->keepAliveB, 66);
    // A repeated sign-out sends nothing more; the count stays at one.
    hall->signOut();
    EXPECT_EQ(port.withCode(code::kSignOut).size(), 1u);
}

// ---- Pushed hall data ----

TEST_F(HallFixture, CastleEventMovesTimesToTheLocalClock) {
    start();
    signIn();
    proto::CastleEvent e;
    e.eventType = 3;
    e.troopsAdded = 500;
    e.serverTime = addSeconds(100, kLocalNow); // the server is 100 s ahead
    e.castle.lordId = 10001;
    e.castle.lordName = gbk("城主");
    e.castle.takenAt = 44999.25;
    e.castle.secondTime = 45001.0;
    hall->dispatch(e.encode());
    const auto& d = hall->data();
    // The offset is local time minus server time, in seconds: a server 100 s ahead gives -100, and
    // adding it moves castle times back by 100 s.
    EXPECT_EQ(d.clockOffsetSeconds, -100);
    ASSERT_TRUE(d.castle);
    EXPECT_EQ(d.castle->lordName, gbk("城主"));
    // The tolerance of 1e-9 day is less than 0.1 ms.
    EXPECT_NEAR(d.castle->takenAt, 44999.25 - 100.0 / 86400, 1e-9);
    EXPECT_NEAR(d.castle->secondTime, 45001.0 - 100.0 / 86400, 1e-9);
    EXPECT_TRUE(view.has("castle:3,500"));
    // A server behind the local clock gives a positive offset.
    e.serverTime = addSeconds(-30, kLocalNow);
    // The test's own record still holds the server's times, so the new offset replaces the old
    // one; adding them up would give -70 instead of 30.
    hall->dispatch(e.encode());
    EXPECT_EQ(hall->data().clockOffsetSeconds, 30);
    EXPECT_NEAR(hall->data().castle->takenAt, 44999.25 + 30.0 / 86400, 1e-9);
}

TEST_F(HallFixture, StarListsRightsAndPersonalInfoAreKeptOrForwarded) {
    start();
    signIn();
    proto::WeekStarList week;
    week.pairs = {{1, 10}, {2, 20}};
    proto::MonthStarList month;
    month.pairs = {{3, 30}};
    proto::CastleRights rights;
    // Lord and lady get different rights, so mixing up the two records would fail the comparison.
    rights.lord.kick[0] = 1;
    rights.lady.micKinds = 0x7F;
    proto::PersonalInfoAnswer info;
    info.result = 0;
    // Lists and rights are kept in the session's data, while the personal info result is passed on
    // to the view.
    for (auto p : {week.encode(), month.encode(), rights.encode(), info.encode()}) hall->dispatch(p);
    const auto& d = hall->data();
    EXPECT_EQ(d.weekStars, week.pairs);
    EXPECT_EQ(d.monthStars, month.pairs);
    EXPECT_TRUE(HallData::isStar(d.weekStars, 2));
    ASSERT_TRUE(d.lordRights && d.ladyRights);
    EXPECT_EQ(*d.lordRights, rights.lord);
    EXPECT_EQ(*d.ladyRights, rights.lady);
    EXPECT_TRUE(view.has("personal:0"));
}

// ---- Hostile input ----

TEST_F(HallFixture, ShortOrLyingRecordsAreDroppedWithoutChange) {
    start();
    port.sent.clear();
    // A 10009 too short for the stamp is not taken as an answer.
    std::vector<uint8_t> shortInfo(27, 0);
    // Magic and code are valid, so the length alone can make the session refuse the packet.
    // Stamping must leave it at 27 bytes rather than enlarge it.
    storeLE<int32_t>(shortInfo.data(), proto::kMagic);
    storeLE<int32_t>(shortInfo.data() + 4, code::kServerInfoAnswer);
    HallSession::stampSourceAddress(shortInfo, kServerA, 23456);
    EXPECT_EQ(shortInfo.size(), 27u);
    hall->dispatch(shortInfo);
    EXPECT_FALSE(hall->connected());
    signIn();
    const auto before = hall->user();
    const auto beforeCount = view.events.size();

    proto::WeekStarList week;
    week.pairs = {{1, 1}};
    auto hugeCount = week.encode();
    // The count follows the 4-byte magic and 4-byte code. It now claims 0x7FFFFFFF pairs where the
    // packet holds one, so it has to be checked against the real size before use.
    storeLE<int32_t>(hugeCount.data() + 8, 0x7FFFFFFF);
    auto hugeFilter = signInAnswer(answeredUser(99, "zz"));
    // 1 << 30 is over a billion, far beyond the size of the packet itself.
    storeLE<int32_t>(hugeFilter.data() + 784, 1 << 30);
    proto::SignedInElsewhere own;
    own.userId = 10001;
    proto::CastleEvent castle;
    proto::RoomServerAnswer rsa;
    rsa.status = 1;
    proto::RoomEntryAnswer rea;
    rea.roomId = 5;

    std::vector<std::vector<uint8_t>> hostile = {
        hugeCount, hugeFilter, {}, {1, 2, 3},
    };
    for (auto full : {keepAliveAnswer(1, 2), own.encode(), castle.encode(), proto::CastleRights{}.encode(),
                      proto::PersonalInfoAnswer{}.encode(), rsa.encode(), rea.encode(),
                      signInAnswer(answeredUser(99, "zz"))}) {
        // Each record is valid except for its missing last byte, so a length check that is off by
        // one would let it through. The loop variable is a copy, so shortening it is harmless.
        full.pop_back();
        hostile.push_back(full);
    }
    for (const auto& p : hostile) hall->dispatch(p);
    // Nothing may be applied in part: user, events, sent packets, data and state are all compared
    // with what they were before.
    EXPECT_EQ(hall->user(), before);
    EXPECT_EQ(view.events.size(), beforeCount);
    EXPECT_TRUE(port.sent.empty());
    EXPECT_TRUE(hall->data().weekStars.empty());
    EXPECT_FALSE(hall->data().castle);
    EXPECT_FALSE(hall->data().lordRights);
    EXPECT_EQ(hall->state(), HallSession::State::SignedIn);
}

} // namespace
} // namespace vel
