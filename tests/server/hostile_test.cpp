// communityd against hostile and careless senders, in process: forged sources, tickets
// never handed out, over-long chat lines, tourist floods, repeated wrong passwords.
#include "community.h"
#include "proto/hall.h"
#include "server/http_front.h"

#include <functional>
#include <set>

namespace vel::server::testing {
namespace {

// A forged sender (no session, or somebody else's session from another address) never
// gets more back than it sent, and nothing that would be resent.
TEST(ServerHostile, StrangersGetNoMoreThanTheyAskedAndNothingResent) {
    InProcess s;
    const Peer member = peerAt(1, 1, 4000);
    ASSERT_TRUE(s.signIn(member, 10003, "pass123"));
    const int32_t session = s.last<proto::SignInAnswer>(member)->user.sessionValue;
    const Peer forged = peerAt(1, 9, 5000);

    proto::RoomEntryRequest entry;
    entry.userId = 10003;
    entry.roomId = 1001;
    entry.sessionValue = session; // right session, wrong address
    proto::RoomEntryRequest unknownEntry = entry;
    unknownEntry.sessionValue = session + 1;
    proto::RoomServerRequest roomServer;
    roomServer.sessionValue = session;
    roomServer.userId = 10003;
    roomServer.roomId = 1001;
    proto::HallKeepAlive keepAlive;
    keepAlive.sessionValue = session;
    keepAlive.userId = 10003;
    proto::SignOut signOut;
    signOut.sessionValue = session;
    signOut.userId = 10003;
    proto::JoinRequest join;
    join.id = {10003, 1001, 12345};

    struct Case {
        const char* what;
        uint16_t port;
        Bytes request;
    } cases[] = {
        {"room entry, session of another address", kEntryPorts[0], entry.encode()},
        {"room entry, unknown session", kEntryPorts[1], unknownEntry.encode()},
        {"room server request", kHallPort, roomServer.encode()},
        {"hall keep-alive", kHallPort, keepAlive.encode()},
        {"sign-out", kHallPort, signOut.encode()},
        {"join without admission", kEntryPorts[0], join.encode()},
        {"server information", kHallPort, proto::ServerInfoRequest{}.encode()},
    };
    for (const Case& c : cases) {
        s.sent.clear();
        s.feed(c.port, forged, c.request);
        size_t bytes = 0;
        for (const Sent& out : s.sent) {
            EXPECT_TRUE(out.once) << c.what << ": answered with a resent message " << out.code();
            bytes += out.record.size();
        }
        EXPECT_LE(bytes, c.request.size()) << c.what;
    }
}

// A chat line in room 1001 carrying ticket `t`: true when the room shows it.
bool chatAcceptedWith(InProcess& s, const InProcess::Joined& j, Ticket t) {
    proto::ChatSend c;
    c.header = j.header(1001);
    c.header.ticketFirst = t.first;
    c.header.ticketSecond = t.second;
    c.time = "9:30:00";
    c.message = "hello";
    s.sent.clear();
    s.feed(kEntryPorts[0], j.room, c.encode());
    return s.count(j.room, proto::code::kChatLine) == 1;
}

// The hall's room-server request for room 1001 with keep-alive values `t`: true when granted.
bool roomServerAcceptedWith(InProcess& s, const InProcess::Joined& j, Ticket t) {
    proto::RoomServerRequest r;
    r.sessionValue = j.me.sessionValue;
    r.userId = j.me.userId;
    r.roomId = 1001;
    r.keepAliveA = t.first;
    r.keepAliveB = t.second;
    s.sent.clear();
    s.feed(kHallPort, j.hall, r.encode());
    auto a = s.last<proto::RoomServerAnswer>(j.hall);
    return a && a->status == 0;
}

// Tickets and hall keep-alive values are valid only once handed out: the empty pair is
// refused right after sign-in and right after the join, and so is a made-up one; the
// values handed out (current and the one before) work.
TEST(ServerHostile, OnlyIssuedTicketsAreAccepted) {
    InProcess s;
    auto j = s.join(peerAt(2, 1, 4000), peerAt(2, 1, 4001), 10003, "pass123", 1001);
    ASSERT_TRUE(j);
    auto chatWith = [&](Ticket t) { return chatAcceptedWith(s, *j, t); };
    auto roomServerWith = [&](Ticket t) { return roomServerAcceptedWith(s, *j, t); };
    const Ticket hallIssued{j->me.keepAliveA, j->me.keepAliveB};
    struct Case {
        const char* what;
        Ticket room, hall;
        bool accepted;
    } cases[] = {
        {"empty pair", {0, 0}, {0, 0}, false},
        {"made up", {12345, 6}, {12345, 6}, false},
        {"issued", j->ticket, hallIssued, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chatWith(c.room), c.accepted) << c.what;
        EXPECT_EQ(roomServerWith(c.hall), c.accepted) << c.what;
    }
}

// A member whose inbound queue is backed up (a join storm) sends his next keep-alive with
// the ticket he holds while the answer to the last one still waits in that queue. He must
// not be left two renewals behind: everything he sent until that answer is handed up would
// be refused (lost chat lines), and in the hall his session would run out.
TEST(ServerHostile, AKeepAliveRepeatedBeforeItsAnswerArrivesLeavesNoTicketBehind) {
    InProcess s;
    auto j = s.join(peerAt(2, 2, 4000), peerAt(2, 2, 4001), 10003, "pass123", 1001);
    ASSERT_TRUE(j);
    struct Side {
        const char* what;
        Ticket issued;
        std::function<Ticket(Ticket)> keepAlive;  // the ticket in the answer
        std::function<bool(Ticket)> accepted;     // an ordinary command with this ticket
    } sides[] = {
        {"room", j->ticket,
         [&](Ticket t) {
             proto::RoomKeepAlive ka{j->header(1001)};
             ka.header.ticketFirst = t.first;
             ka.header.ticketSecond = t.second;
             s.sent.clear();
             s.feed(kEntryPorts[0], j->room, ka.encode());
             auto a = s.last<proto::KeepAliveAnswer>(j->room);
             return a ? Ticket{a->ticketFirst, a->ticketSecond} : Ticket{};
         },
         [&](Ticket t) { return chatAcceptedWith(s, *j, t); }},
        {"hall", {j->me.keepAliveA, j->me.keepAliveB},
         [&](Ticket t) {
             proto::HallKeepAlive ka;
             ka.sessionValue = j->me.sessionValue;
             ka.userId = j->me.userId;
             ka.keepAliveA = t.first;
             ka.keepAliveB = t.second;
             s.sent.clear();
             s.feed(kHallPort, j->hall, ka.encode());
             auto a = s.last<proto::KeepAliveAnswer>(j->hall);
             return a ? Ticket{a->ticketFirst, a->ticketSecond} : Ticket{};
         },
         [&](Ticket t) { return roomServerAcceptedWith(s, *j, t); }},
    };
    for (const Side& side : sides) {
        const Ticket held = side.issued;
        const Ticket first = side.keepAlive(held);
        ASSERT_NE(first, Ticket{}) << side.what;
        EXPECT_NE(first, held) << side.what << ": a keep-alive with the current ticket renews it";
        // Its answer has not been handed up yet: the member still shows the old ticket.
        for (int again = 0; again < 3; ++again)
            EXPECT_EQ(side.keepAlive(held), first) << side.what << ": repeated keep-alive " << again;
        EXPECT_TRUE(side.accepted(held)) << side.what << ": the ticket the member holds";
        EXPECT_TRUE(side.accepted(first)) << side.what << ": the ticket on its way";
        // Once he shows the new ticket, the one before it is as far back as it goes.
        const Ticket second = side.keepAlive(first);
        EXPECT_NE(second, first) << side.what;
        EXPECT_FALSE(side.accepted(held)) << side.what << ": two renewals back";
        EXPECT_TRUE(side.accepted(first) && side.accepted(second)) << side.what;
    }
}

// Over-long chat lines are cut to 1,000 bytes as the client cuts them, never inside a
// two-byte character, and still reach the room.
TEST(ServerHostile, LongChatLinesAreCutLikeTheClientCutsThem) {
    InProcess s;
    auto a = s.join(peerAt(3, 1, 4000), peerAt(3, 1, 4001), 10003, "pass123", 1001);
    auto b = s.join(peerAt(3, 2, 4000), peerAt(3, 2, 4001), 10004, "pass123", 1001);
    ASSERT_TRUE(a && b);
    const std::string wide = gbk("好"); // two bytes
    std::string straddling = std::string(999, 'x') + wide + "tail";
    std::string wideOnly;
    for (int i = 0; i < 2500; ++i) wideOnly += wide;
    struct Case {
        const char* what;
        std::string sent;
        std::string shown;
    } cases[] = {
        {"5,000 bytes", std::string(5000, 'a'), std::string(1000, 'a')},
        {"a character across the limit", straddling, std::string(999, 'x')},
        {"two-byte characters only", wideOnly, wideOnly.substr(0, 1000)},
        {"exactly 1,000 bytes", std::string(1000, 'b'), std::string(1000, 'b')},
    };
    for (const Case& c : cases) {
        proto::ChatSend line;
        line.header = a->header(1001);
        line.time = "9:30:00";
        Bytes record = line.encode(); // the encoder itself cuts; write the text as a hostile client would
        storeLE<int32_t>(record.data() + 71, int32_t(c.sent.size()));
        record.insert(record.end(), c.sent.begin(), c.sent.end());
        s.sent.clear();
        s.feed(kEntryPorts[0], a->room, record);
        auto got = s.last<proto::ChatLine>(b->room);
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(got->message, c.shown) << c.what;
    }
}

// Tourist numbers are unique among everybody live: other tourists and members whose
// account number lies in the tourists' range.
TEST(ServerHostile, TouristNumbersAreUniqueAmongLiveSessions) {
    InProcess s;
    s.store.loadSeed("INSERT INTO accounts (id, nickname, password_md5) VALUES "
                     "(90000002, 'high', '32250170a0dca92d53ec9624f336ca24');");
    ASSERT_TRUE(s.join(peerAt(4, 1, 4000), peerAt(4, 1, 4001), 90000002, "pass123", 1005));
    std::set<int32_t> seen{90000002};
    for (uint8_t i = 0; i < 6; ++i) {
        auto a = s.signIn(peerAt(4, uint8_t(10 + i), 4000), 0, "");
        ASSERT_TRUE(a);
        ASSERT_EQ(a->errorText, "");
        EXPECT_TRUE(seen.insert(a->user.userId).second) << a->user.userId << " handed out twice";
    }
}

// Tourist sessions are capped per source address and end when they go quiet; one that
// keeps its keep-alives going stays, and other addresses are not affected.
TEST(ServerHostile, IdleTouristsExpireAndEachAddressHasACap) {
    ServerConfig cfg;
    cfg.touristsPerAddress = 3;
    cfg.touristIdleMs = 90000;
    InProcess s(cfg);
    std::vector<proto::SignedInUser> crowd;
    for (uint16_t port = 4000; port < 4003; ++port) {
        auto a = s.signIn(peerAt(5, 1, port), 0, "");
        ASSERT_TRUE(a && a->errorText.empty());
        crowd.push_back(a->user);
    }
    auto refused = s.signIn(peerAt(5, 1, 4003), 0, "");
    ASSERT_TRUE(refused);
    EXPECT_EQ(gbkToUtf8(refused->errorText), "本地址的游客过多，请稍后再试！");
    auto elsewhere = s.signIn(peerAt(5, 2, 4000), 0, "");
    ASSERT_TRUE(elsewhere && elsewhere->errorText.empty());

    // The first tourist keeps up its keep-alives; the others fall silent.
    proto::SignedInUser& active = crowd.front();
    for (int i = 0; i < 4; ++i) {
        s.clock.advance(30000);
        proto::HallKeepAlive k;
        k.sessionValue = active.sessionValue;
        k.userId = active.userId;
        k.keepAliveA = active.keepAliveA;
        k.keepAliveB = active.keepAliveB;
        s.sent.clear();
        s.feed(kHallPort, peerAt(5, 1, 4000), k.encode());
        auto ka = s.last<proto::KeepAliveAnswer>(peerAt(5, 1, 4000));
        ASSERT_TRUE(ka) << "keep-alive " << i;
        active.keepAliveA = ka->ticketFirst;
        active.keepAliveB = ka->ticketSecond;
        s.community->onTick();
    }
    EXPECT_EQ(s.community->hall().sessions().size(), 1u);
    EXPECT_TRUE(s.community->hall().isSignedIn(active.userId));
    for (uint16_t port = 4001; port < 4003; ++port) {
        auto again = s.signIn(peerAt(5, 1, port), 0, "");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->errorText, "");
    }
}

// A refused registration says why (bad record, hourly limit per address) and goes out
// once; a new account's number is sent reliably.
TEST(ServerHostile, RegistrationRefusalsNameTheirReason) {
    InProcess s;
    auto registerFrom = [&](Peer from, std::string nickname, std::string digest) {
        proto::RegistrationRequest r;
        r.record.nickname = gbk(nickname);
        r.record.password = digest;
        s.sent.clear();
        s.feed(kHallPort, from, r.encode());
        EXPECT_EQ(s.sent.size(), 1u);
        return s.sent.empty() ? Sent{} : s.sent.back();
    };
    const std::string digest = md5Hex("secret");
    const Peer crowded = peerAt(6, 1, 4000);
    Sent bad = registerFrom(crowded, "", digest);
    EXPECT_EQ(proto::RegistrationAnswer::decode(bad.record)->result, registration_result::kBadRecord);
    EXPECT_TRUE(bad.once);
    EXPECT_EQ(proto::RegistrationAnswer::decode(registerFrom(crowded, "甲", "not-a-digest").record)->result,
              registration_result::kBadRecord);
    for (int i = 0; i < 10; ++i) {
        Sent ok = registerFrom(crowded, "甲" + std::to_string(i), digest);
        auto a = proto::RegistrationAnswer::decode(ok.record);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->result, registration_result::kRegistered);
        EXPECT_GE(a->newUserId, 10000);
        EXPECT_FALSE(ok.once);
    }
    Sent limit = registerFrom(crowded, "乙", digest);
    EXPECT_EQ(proto::RegistrationAnswer::decode(limit.record)->result, registration_result::kHourlyLimit);
    EXPECT_TRUE(limit.once);
    EXPECT_EQ(proto::RegistrationAnswer::decode(registerFrom(peerAt(6, 2, 4000), "丙", digest).record)->result,
              registration_result::kRegistered);
    s.clock.advance(3600001);
    EXPECT_EQ(proto::RegistrationAnswer::decode(registerFrom(crowded, "丁", digest).record)->result,
              registration_result::kRegistered);
}

// 2,000 wrong passwords in 60 s from one address: a few are checked, the rest wait and
// are told so at most once a second; the owner signs in from another address all the
// while, and the hall page's check is held back the same way.
TEST(ServerHostile, FailedSignInsAreThrottledWithoutLockingTheOwnerOut) {
    InProcess s;
    const Peer attacker = peerAt(7, 1, 4000), owner = peerAt(7, 2, 4000);
    size_t wrong = 0, held = 0, silent = 0;
    for (int i = 0; i < 2000; ++i) {
        s.clock.advance(30);
        auto a = s.signIn(attacker, 10003, "guess" + std::to_string(i));
        if (!a) ++silent;
        else if (gbkToUtf8(a->errorText) == "密码错误") ++wrong;
        else if (gbkToUtf8(a->errorText).starts_with("登录失败次数过多，请")) ++held;
        else ADD_FAILURE() << gbkToUtf8(a->errorText);
        if (i == 1000) {
            auto ok = s.signIn(owner, 10003, "pass123");
            ASSERT_TRUE(ok);
            EXPECT_EQ(ok->errorText, "") << "the owner is locked out by somebody else's flood";
            auto typo = s.signIn(peerAt(7, 3, 4000), 10003, "typo");
            ASSERT_TRUE(typo);
            EXPECT_EQ(gbkToUtf8(typo->errorText), "密码错误");
        }
    }
    EXPECT_LE(wrong, 15u);
    EXPECT_GE(held, 50u);
    EXPECT_LE(held, 61u); // one refusal a second at most
    EXPECT_EQ(wrong + held + silent, 2000u);

    auto page = [&](Peer from) {
        return hallPageHtml(*s.community, {{"UserID", "10003"}, {"password", md5Hex("pass123")}}, from.addr);
    };
    EXPECT_NE(page(attacker).find("密码错误次数过多"), std::string::npos);
    EXPECT_NE(page(owner).find("已登录"), std::string::npos);

    // The wait ends: the right password from the attacker's address works again.
    s.clock.advance(300001);
    auto later = s.signIn(attacker, 10003, "pass123");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->errorText, "");
}

// One address trying many accounts is held back too, and the hall page's failed checks
// count like sign-ins.
TEST(ServerHostile, OneAddressTryingManyAccountsIsHeldBack) {
    InProcess s;
    const Peer scanner = peerAt(8, 1, 4000);
    std::vector<std::string> errors;
    for (int32_t id = 20000; id < 20025; ++id) {
        s.clock.advance(10);
        auto a = s.signIn(scanner, id, "x");
        errors.push_back(a ? gbkToUtf8(a->errorText) : "");
    }
    EXPECT_EQ(errors[19], "用户不存在");
    EXPECT_TRUE(errors[20].starts_with("登录失败次数过多")) << errors[20];

    InProcess p;
    const Peer browser = peerAt(8, 2, 4000);
    for (int i = 0; i < 4; ++i)
        hallPageHtml(*p.community, {{"UserID", "10004"}, {"password", md5Hex("no" + std::to_string(i))}}, browser.addr);
    auto a = p.signIn(browser, 10004, "no-again");
    ASSERT_TRUE(a);
    EXPECT_EQ(gbkToUtf8(a->errorText), "密码错误");
    auto b = p.signIn(browser, 10004, "pass123");
    ASSERT_TRUE(b);
    EXPECT_TRUE(gbkToUtf8(b->errorText).starts_with("登录失败次数过多")) << gbkToUtf8(b->errorText);
}

} // namespace
} // namespace vel::server::testing
