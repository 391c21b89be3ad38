// communityd end to end over loopback: sign-in, registration, room entry, joining, chat
// rules, hostile room commands, time-outs and operator commands.
#include "harness.h"

#include "server/http_front.h"

namespace vel::server::testing {
namespace {

using proto::code::kChatLine;

// A failed ASSERT in a helper like this leaves the helper, not the calling test, which then goes
// on with u.me unfilled. Callers that pass 0 must take the number from u.me afterwards, as the
// server assigns it.
void signInUser(User& u, int32_t id, std::string_view password) {
    auto a = signIn(u.hall, id, password);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->errorText, "");
    u.me = a->user;
}

// Joining takes two exchanges: the entry request yields a login key, and the join record presents
// that key to the room to get the ticket pair. Needs a user who has signed in; conn, info and
// ticket are filled on the way for the records that follow.
void joinRoom(User& u, int32_t roomId, std::string_view roomPassword = {}) {
    auto a = requestEntry(u, roomId, roomPassword);
    ASSERT_TRUE(a);
    ASSERT_EQ(gbkToUtf8(a->errorText), "");
    u.conn = a->connection;
    u.info = a->info;
    proto::JoinRequest j;
    // The login key comes from the entry answer just stored in u.conn, so this can't be built any
    // earlier.
    j.id = {u.conn.userId, roomId, u.conn.loginKey};
    u.room.send(u.roomPort(), j.encode());
    auto ans = u.room.expect<proto::JoinAnswer>();
    ASSERT_TRUE(ans);
    u.ticket = {ans->ticketFirst, ans->ticketSecond};
    // Waiting for the user list as well means the join is complete when the helper returns. It
    // also uses the list up, so a test that wants to look inside it has to join by hand.
    ASSERT_TRUE(u.room.waitFor(proto::code::kUserList));
}

// With the defaults the line is public: receiver 0 and no whisper. Nothing is awaited here, so a
// test that expects a line to be dropped sends a second one behind it and checks which arrives
// first.
void say(User& u, std::string_view text, int32_t to = 0, bool whisper = false) {
    u.room.send(u.roomPort(), chatLine(u, to, whisper, text).encode());
}

// The next chat line that arrives at u (bounded wait).
std::string nextLine(User& u) {
    auto line = u.room.expect<proto::ChatLine>();
    // A missing line becomes a text that matches no expected message, so the comparison in the
    // test fails with a readable value instead of reading an empty optional.
    return line ? line->message : std::string("<none>");
}

// 20007 to the hall server: where the room is served.
std::optional<proto::RoomServerAnswer> ask(User& u, int32_t roomId) {
    // The request is backed by the session value and keep-alive pair from sign-in, not by a room
    // login key. It therefore works before any room has been entered, and stops working once the
    // session is replaced.
    proto::RoomServerRequest q;
    q.sessionValue = u.me.sessionValue;
    q.userId = u.me.userId;
    q.roomId = roomId;
    q.keepAliveA = u.me.keepAliveA;
    q.keepAliveB = u.me.keepAliveB;
    u.hall.send(kHallPort, q.encode());
    return u.hall.expect<proto::RoomServerAnswer>();
}

// Runs accepted and refused sign-ins through one table, where an empty error text means accepted.
// An unused number and a negative one must give the same refusal.
TEST(ServerSignIn, MembersTouristsAndRefusals) {
    TestServer s(1);
    struct Case {
        int32_t id;
        const char* password;
        const char* error;
    } cases[] = {
        {10003, "pass123", ""},
        {0, "", ""},
        {10003, "wrong", "密码错误"},
        {424242, "pass123", "用户不存在"},
        {-5, "x", "用户不存在"},
    };
    for (const Case& c : cases) {
        // A new client per case keeps a late answer to one case from being taken for the answer to
        // the next.
        Client hall(s);
        auto a = signIn(hall, c.id, c.password);
        ASSERT_TRUE(a) << c.id;
        EXPECT_EQ(gbkToUtf8(a->errorText), c.error) << c.id;
        // The checks below read the user record and use its session, which a refusal doesn't
        // provide.
        if (*c.error) continue;
        EXPECT_NE(a->user.sessionValue, 0);
        EXPECT_EQ(a->hallPage, "http://127.77.1.1:8080/hall");
        if (c.id == 0) {
            EXPECT_GT(a->user.userId, 0); // a fresh tourist number
            // rfind with position 0 can match only at the start, so this tests for a prefix; the
            // rest of a tourist's nickname is left open.
            EXPECT_EQ(gbkToUtf8(a->user.nickname).rfind("游客", 0), 0u);
        } else {
            EXPECT_EQ(a->user.userId, c.id);
            EXPECT_EQ(gbkToUtf8(a->user.nickname), "小明");
            // The record carries the MD5 hex digest, not the clear password that was typed.
            EXPECT_EQ(a->user.password, md5Hex(c.password));
        }
        // The session answers keep-alives with fresh values; an unknown session gets nothing.
        proto::HallKeepAlive k;
        k.userId = a->user.userId;
        k.sessionValue = a->user.sessionValue;
        k.keepAliveA = a->user.keepAliveA;
        k.keepAliveB = a->user.keepAliveB;
        hall.send(kHallPort, k.encode());
        auto ka = hall.expect<proto::KeepAliveAnswer>();
        ASSERT_TRUE(ka);
        // The answer has to differ from the value just sent; echoing the old one back would fail
        // here.
        EXPECT_NE(ka->ticketFirst, a->user.keepAliveA);
    }
}

// Registers an account and then signs in with the number from the answer, so the new record must
// be stored and usable at once, with its GBK nickname intact.
TEST(ServerSignIn, RegistrationGivesANewNumberThatSignsIn) {
    TestServer s(2);
    Client reg(s);
    proto::RegistrationRequest r;
    r.record.nickname = gbk("新朋友");
    // Registration sends the digest while signIn below gets the clear text, so the sign-in
    // succeeds only if both lead to the same digest.
    r.record.password = md5Hex("secret9");
    reg.send(kHallPort, r.encode());
    auto a = reg.expect<proto::RegistrationAnswer>();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result, 0);
    // 10005 is the highest member number used by these tests; a new one must lie above it so that
    // it can't collide with an existing account.
    EXPECT_GT(a->newUserId, 10005);

    Client hall(s);
    auto in = signIn(hall, a->newUserId, "secret9");
    ASSERT_TRUE(in);
    EXPECT_EQ(in->errorText, "");
    EXPECT_EQ(gbkToUtf8(in->user.nickname), "新朋友");

    // A registration without a password digest is refused.
    proto::RegistrationRequest bad;
    bad.record.nickname = gbk("坏人");
    reg.send(kHallPort, bad.encode());
    auto b = reg.expect<proto::RegistrationAnswer>();
    ASSERT_TRUE(b);
    EXPECT_NE(b->result, 0);
}

// Two clients use one account. The later sign-in wins, and the earlier client is told so on its
// hall connection.
TEST(ServerSignIn, SecondSignInPushesTheFirstOut) {
    TestServer s(3);
    User first(s), second(s);
    signInUser(first, 10004, "pass123");
    signInUser(second, 10004, "pass123");
    auto note = first.hall.expect<proto::SignedInElsewhere>();
    ASSERT_TRUE(note);
    EXPECT_EQ(note->userId, 10004);
    // The first session is gone: its room request is answered "not signed in".
    proto::RoomServerRequest q;
    // These are the values the first sign-in was given, sent unchanged, so the status 3 below
    // comes from the session having been replaced and not from a malformed request.
    q.sessionValue = first.me.sessionValue;
    q.userId = 10004;
    q.roomId = 1001;
    q.keepAliveA = first.me.keepAliveA;
    q.keepAliveB = first.me.keepAliveB;
    first.hall.send(kHallPort, q.encode());
    auto a = first.hall.expect<proto::RoomServerAnswer>();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 3);
}

// Covers both stages of getting into a room: the hall server says where a room is served, then the
// entry server decides who may come in.
TEST(ServerEntry, RoomServerAnswersAndEntryRules) {
    TestServer s(4);
    User member(s), tourist(s);
    signInUser(member, 10003, "pass123");
    signInUser(tourist, 0, "");

    // entryType counts from 1 and selects the port: room 1003 has type 3, hence kEntryPorts[2]
    // further down. The unknown room 7777 gives status 1 and type 0. The tourist gets status 0
    // even for the members' room, because the refusal is left to the entry server.
    struct Case {
        User* who;
        int32_t room;
        int32_t status;
        int32_t entryType;
    } cases[] = {{&member, 1001, 0, 1}, {&member, 1005, 0, 2}, {&member, 1003, 0, 3},
                 {&member, 7777, 1, 0}, {&tourist, 1002, 0, 2}, {&member, 1002, 0, 2}};
    for (const Case& c : cases) {
        auto a = ask(*c.who, c.room);
        ASSERT_TRUE(a) << c.room;
        EXPECT_EQ(a->roomId, c.room);
        EXPECT_EQ(a->status, c.status) << c.room;
        EXPECT_EQ(a->entryType, c.entryType) << c.room;
    }

    // Password room: wrong, then right. The record never shows the password.
    auto wrong = requestEntry(member, 1003, "1234", kEntryPorts[2]);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(gbkToUtf8(wrong->errorText), "房间密码错误");
    EXPECT_EQ(wrong->entryPort, kEntryPorts[2]);
    auto right = requestEntry(member, 1003, "8888", kEntryPorts[2]);
    ASSERT_TRUE(right);
    EXPECT_EQ(right->errorText, "");
    // A non-zero login key is the mark of an admission; the join record needs it.
    EXPECT_NE(right->connection.loginKey, 0);
    EXPECT_EQ(right->connection.userId, 10003);
    EXPECT_EQ(right->info.roomId, 1003);
    EXPECT_EQ(right->info.password, "");
    EXPECT_EQ(right->info.serverAddress, s.address);
    EXPECT_EQ(right->info.serverPort, kEntryPorts[2]);

    // Members' room: plain registered members and tourists are turned away; the VIP enters.
    auto refused = requestEntry(member, 1002);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->errorText, "");
    // This looks back at the earlier admission to room 1003, not at the refusal just above.
    EXPECT_EQ(right->connection.coins, 1000);
    User vip(s);
    signInUser(vip, 10002, "vip123");
    auto admitted = requestEntry(vip, 1002);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->errorText, "");
    // Administrators' room: the room administrator enters, a plain member does not.
    auto adminRoom = requestEntry(vip, 1006);
    ASSERT_TRUE(adminRoom);
    EXPECT_EQ(adminRoom->errorText, "");
    EXPECT_EQ(adminRoom->connection.roleKind, 13);
    auto noAdmin = requestEntry(member, 1006);
    ASSERT_TRUE(noAdmin);
    EXPECT_NE(noAdmin->errorText, "");
    auto unknown = requestEntry(member, 7777);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(gbkToUtf8(unknown->errorText), "房间不存在！");
}

// Every refusal names its own reason; the hall server passes rooms with entry rules on to
// the room-entry server, which knows the reason (the hall's status 4 would call every one of
// them a "popular rooms only" number).
TEST(ServerEntry, RefusalsNameTheirReason) {
    TestServer s(1, 227);
    User tourist(s), member(s), other(s), vip(s), owner(s), first(s);
    signInUser(tourist, 0, "");
    signInUser(member, 10003, "pass123");
    signInUser(other, 10004, "pass123");
    signInUser(vip, 10002, "vip123");
    signInUser(owner, 10000, "owner123");
    signInUser(first, 10005, "pass123");
    // With the limit at 1, the join on the next line fills the room. Both must come before the
    // table runs: the case for `other` relies on a full room, while `first`, who is already
    // inside, must still be let in.
    ASSERT_EQ(s.server->withCommunity([](Community& c) { return c.adminCommand("roominfo 1001 maxusers=1"); }), "ok");
    joinRoom(first, 1001);

    const std::string membersOnly = "本房间为会员房间，游客和注册用户不能进入！";
    const std::string adminsOnly = "本房间为管理员房间，只有管理员才能进入！";
    struct Case {
        User* who;
        int32_t room;
        std::string_view roomPassword;
        std::string refusal; // empty: admitted
    } cases[] = {
        {&tourist, 1002, "", membersOnly},   {&member, 1002, "", membersOnly}, {&vip, 1002, "", ""},
        {&tourist, 1006, "", adminsOnly},    {&member, 1006, "", adminsOnly},  {&vip, 1006, "", ""},
        {&member, 1003, "", "房间密码错误"}, {&member, 1003, "1234", "房间密码错误"},
        {&owner, 1003, "8888", ""},          {&other, 1001, "", "房间人数已满！"}, {&first, 1001, "", ""},
    };
    for (const Case& c : cases) {
        // The assertions in the loop don't name their case, so the trace adds the user and room to
        // a failure message.
        SCOPED_TRACE(std::to_string(c.who->me.userId) + " -> " + std::to_string(c.room));
        auto where = ask(*c.who, c.room);
        ASSERT_TRUE(where);
        ASSERT_EQ(where->status, 0);
        // Guards the index on the next line: a type of 0 would wrap around to a huge size_t and
        // read far outside kEntryPorts.
        ASSERT_TRUE(where->entryType >= 1 && where->entryType <= 3);
        auto a = requestEntry(*c.who, c.room, c.roomPassword, kEntryPorts[size_t(where->entryType - 1)]);
        ASSERT_TRUE(a);
        EXPECT_EQ(gbkToUtf8(a->errorText), c.refusal);
        // Ties the two outcomes together: a refusal must not hand out a login key, and an
        // admission must.
        EXPECT_EQ(a->connection.loginKey != 0, c.refusal.empty());
    }
}

// Members already present must hear of arrivals and departures, and a newcomer must get the full
// list. User a joins first so that he is there to see b come and go.
TEST(ServerRoom, JoinAnnouncesAndLeaveIsAnnounced) {
    TestServer s(5);
    User a(s), b(s);
    signInUser(a, 10003, "pass123");
    signInUser(b, 10004, "pass123");
    joinRoom(a, 1001);
    joinRoom(b, 1001);
    auto entered = a.room.expect<proto::MemberEntered>();
    ASSERT_TRUE(entered);
    EXPECT_EQ(entered->userId, 10004);
    EXPECT_EQ(gbkToUtf8(entered->user.nickname), "小红");
    EXPECT_EQ(entered->user.levelKind, 15);

    // A third member's user list names everybody present, himself included.
    User c(s);
    signInUser(c, 10000, "owner123");
    // This join is written out instead of calling joinRoom, which would use up the user list whose
    // contents are checked below.
    auto entry = requestEntry(c, 1001);
    ASSERT_TRUE(entry);
    proto::JoinRequest j;
    j.id = {10000, 1001, entry->connection.loginKey};
    c.room.send(kEntryPorts[0], j.encode());
    ASSERT_TRUE(c.room.expect<proto::JoinAnswer>());
    auto list = c.room.expect<proto::UserList>();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->users.size(), 3u);
    // The list is expected in joining order, a, b, c, which puts the newcomer at index 2.
    EXPECT_EQ(list->users[2].userId, 10000);
    EXPECT_EQ(list->users[2].roleKind, 5); // the owner

    proto::LeaveRoom leave;
    leave.header = b.header();
    b.room.send(b.roomPort(), leave.encode());
    auto left = a.room.expect<proto::MemberLeft>();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->userId, 10004);
}

// Checks who receives what: public lines, whispers and fun words, with three members in one room.
TEST(ServerRoom, PublicLinesReachAllWhispersOnlyTheTwo) {
    TestServer s(6);
    User a(s), b(s), c(s);
    signInUser(a, 10003, "pass123");
    signInUser(b, 10004, "pass123");
    signInUser(c, 10005, "pass123");
    joinRoom(a, 1001);
    joinRoom(b, 1001);
    joinRoom(c, 1001);

    say(a, "大家好");
    // The sender gets a copy too. Reading it from all three clients also empties their queues, so
    // the next line each one reads belongs to the next step.
    for (User* u : {&a, &b, &c}) EXPECT_EQ(nextLine(*u), "大家好");

    say(a, "悄悄话", 10004, true);
    EXPECT_EQ(nextLine(b), "悄悄话");
    EXPECT_EQ(nextLine(a), "悄悄话");
    // A public line sent after the whisper proves its absence without waiting for a time-out: had
    // the whisper reached c, it would be read first.
    say(b, "marker");
    EXPECT_EQ(nextLine(c), "marker"); // c never saw the whisper

    // Fun words: to all with an answer; to oneself and to someone absent refused.
    struct Case {
        int32_t to;
        // The results are 0 for a member who is present, 1 for the sender himself and 2 for 10001,
        // who never joined the room.
        int32_t result;
    } cases[] = {{10005, 0}, {10003, 1}, {10001, 2}};
    for (const Case& k : cases) {
        proto::FunWordSend f;
        f.header = a.header();
        f.receiverId = k.to;
        f.number = 12;
        a.room.send(a.roomPort(), f.encode());
        auto r = a.room.expect<proto::FunWordAnswer>();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result, k.result);
        EXPECT_EQ(r->receiverId, k.to);
    }
    auto fun = c.room.expect<proto::FunWordLine>();
    ASSERT_TRUE(fun);
    EXPECT_EQ(fun->senderId, 10003);
    EXPECT_EQ(fun->receiverId, 10005);
}

// Drives the chat rules with the test clock, so the 5-second interval is checked without real
// waiting. In 0b1101 bit 1 is clear and bit 3 is set: the registered member's whisper is refused
// and the tourist's passes.
TEST(ServerRoom, ChatBitsAndIntervalHoldOnTheServer) {
    TestServer s(7);
    User member(s), tourist(s), watcher(s);
    signInUser(member, 10003, "pass123");
    signInUser(tourist, 0, "");
    signInUser(watcher, 10000, "owner123"); // the owner: no interval, no chat bits
    joinRoom(member, 1004);
    joinRoom(tourist, 1004);
    joinRoom(watcher, 1004);

    // Room 1004: bits 0b1101 and 5 seconds. Right after joining a plain member must wait.
    say(member, "too early");
    say(watcher, "m1");
    // "m1" was sent after "too early", so reading it first shows that the member's line was
    // dropped.
    EXPECT_EQ(nextLine(tourist), "m1");
    EXPECT_EQ(nextLine(watcher), "m1"); // public lines come back to their sender too

    // Exactly 5000 ms after joining the member may speak: the limit itself already counts as
    // waited.
    s.clock.advance(5000);
    say(member, "公聊");
    EXPECT_EQ(nextLine(watcher), "公聊");
    say(member, "私聊", 10000, true); // registered members may not whisper here
    // The whisper is sent at the same clock time as the member's public line, yet what comes back
    // is the refusal for the missing chat bit.
    auto refusal = member.room.expect<proto::ChatRefusal>();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->reason, 2);
    say(tourist, "游客私聊", 10000, true); // tourists may (bit 3), after their interval
    EXPECT_EQ(nextLine(watcher), "游客私聊");

    s.clock.advance(3000); // 3 s after the member's last line: held back
    say(member, "again too early");
    say(watcher, "m2");
    // The tourist has read nothing since "m1", so three lines are queued. "again too early" must
    // not be among them.
    EXPECT_EQ(nextLine(tourist), "公聊");
    EXPECT_EQ(nextLine(tourist), "游客私聊"); // the sender's copy of the whisper
    EXPECT_EQ(nextLine(tourist), "m2");
    EXPECT_EQ(nextLine(watcher), "m2");
    // The clock now stands at 10,000 ms, exactly 5 s after the line at 5,000. The attempt at 8,000
    // must not have restarted the interval, or "on time" would come just 2 s after it and be held
    // back.
    s.clock.advance(2000);
    say(member, "on time");
    EXPECT_EQ(nextLine(watcher), "on time");
}

// Sends a series of bad records and then a good line. Since "forged" is the text of them all, any
// that got through would be read before the marker.
TEST(ServerRoom, ForgedIdentitiesTicketsAndLengthsAreDropped) {
    TestServer s(8);
    User a(s), b(s);
    signInUser(a, 10003, "pass123");
    signInUser(b, 10004, "pass123");
    joinRoom(a, 1001);
    joinRoom(b, 1001);
    ASSERT_TRUE(a.room.waitFor(proto::code::kMemberEntered));

    // The variants start from a valid line of a and spoil one thing apiece, so a record that gets
    // through points straight at the check that failed to stop it.
    std::vector<std::pair<const char*, Bytes>> forged;
    auto as = [&](const char* what, proto::ChatSend c) { forged.emplace_back(what, c.encode()); };
    proto::ChatSend base = chatLine(a, 0, false, "forged");
    { auto c = base; c.header.id.userId = 10004; as("another member's ID", c); }
    { auto c = base; c.header.id.loginKey ^= 1; as("wrong login key", c); }
    { auto c = base; c.header.ticketFirst ^= 1; as("stale ticket", c); }
    { auto c = base; c.header.id.roomId = 4242; as("unknown room", c); }
    { auto c = base; c.header.id.roomId = 1005; as("another room", c); }
    {
        Bytes raw = base.encode();
        // Offset 71 is where the text length stands in the encoded record, as a little-endian
        // 32-bit number. A change to the fields before it moves this offset, and the case would
        // then spoil something else.
        storeLE<int32_t>(raw.data() + 71, 5000); // length field beyond the text
        forged.emplace_back("length beyond the text", raw);
    }
    // (A text over 1,000 bytes is cut and passed on, not dropped: see ServerHostile.)
    {
        Bytes raw = base.encode();
        // 40 bytes end well before the length field at 71, so the server can't even read how long
        // the text claims to be.
        raw.resize(40);
        forged.emplace_back("short record", raw);
    }
    {
        Bytes raw = base.encode();
        // The record code sits at offset 4; everything after it stays valid.
        storeLE<int32_t>(raw.data() + 4, 99998);
        forged.emplace_back("unknown code", raw);
    }
    for (auto& [what, raw] : forged) a.room.sendRaw(kEntryPorts[0], raw);
    // The right credentials from another endpoint (the hall window's port).
    a.hall.send(kEntryPorts[0], base.encode());

    // This also shows that the forgeries did a no harm: he is still a member and his ticket still
    // works.
    say(a, "marker");
    EXPECT_EQ(nextLine(b), "marker"); // nothing forged arrived before it
    EXPECT_EQ(nextLine(a), "marker");
    // A member's keep-alive renews the ticket; the one before stays valid, older ones do not.
    Ticket first = a.ticket;
    for (int i = 0; i < 2; ++i) {
        proto::RoomKeepAlive k;
        k.header = a.header();
        a.room.send(a.roomPort(), k.encode());
        auto ans = a.room.expect<proto::KeepAliveAnswer>();
        ASSERT_TRUE(ans);
        // Stored inside the loop so that the second keep-alive already carries the renewed ticket.
        a.ticket = {ans->ticketFirst, ans->ticketSecond};
    }
    auto stale = chatLine(a, 0, false, "stale");
    stale.header.ticketFirst = first.first;
    stale.header.ticketSecond = first.second;
    a.room.send(a.roomPort(), stale.encode());
    say(a, "marker2");
    EXPECT_EQ(nextLine(b), "marker2");
}

// One member stays silent while the other sends a keep-alive part of the way through, so that just
// one of them passes the limit.
TEST(ServerRoom, SilentMembersTimeOutAfter300Seconds) {
    TestServer s(9);
    User a(s), b(s);
    signInUser(a, 10003, "pass123");
    signInUser(b, 10004, "pass123");
    joinRoom(a, 1001);
    joinRoom(b, 1001);
    s.clock.advance(200000);
    proto::RoomKeepAlive k;
    k.header = b.header();
    b.room.send(b.roomPort(), k.encode());
    // The answer must be in before the clock moves again; otherwise the keep-alive might be
    // handled at the later time, or after b too had run out.
    ASSERT_TRUE(b.room.expect<proto::KeepAliveAnswer>());
    // The total is now 300,001 ms since a was last heard, 1 ms over the limit, but only 100,001 ms
    // since b's keep-alive.
    s.clock.advance(100001);
    auto left = b.room.expect<proto::MemberLeft>();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->userId, 10003);
    auto members = s.server->withCommunity([](Community& c) { return c.rooms().room(1001)->members.size(); });
    EXPECT_EQ(members, 1u);
}

// Operator commands are given as text lines and checked by what the members' clients then receive.
// Room 1003 is used because it has a password, which must not show up in the records sent out.
TEST(ServerOperator, AnnouncementsRoomInfoNoticesAndCastle) {
    TestServer s(10);
    User owner(s), member(s);
    signInUser(owner, 10000, "owner123");
    signInUser(member, 10003, "pass123");
    joinRoom(owner, 1003, "8888");
    joinRoom(member, 1003, "8888");

    // Gives back the command's reply: "ok", or a text beginning with "error". Commands are written
    // in UTF-8, while the members receive GBK.
    auto run = [&](std::string_view line) { return s.server->withCommunity([&](Community& c) { return c.adminCommand(line); }); };
    EXPECT_EQ(run("announce 1003 今晚八点演唱会"), "ok");
    auto ann = member.room.expect<proto::Announcement>();
    ASSERT_TRUE(ann);
    EXPECT_EQ(gbkToUtf8(ann->text), "今晚八点演唱会");

    // The quotes keep a value with a space in one piece; without them the notice would end at the
    // space.
    EXPECT_EQ(run("roominfo 1003 notice=\"新的 公告\" chatbits=3"), "ok");
    auto changed = member.room.expect<proto::RoomInfoChanged>();
    ASSERT_TRUE(changed);
    EXPECT_EQ(gbkToUtf8(changed->info.notice), "新的 公告");
    EXPECT_EQ(changed->info.chatPermissions, 3);
    EXPECT_EQ(changed->info.password, "");
    EXPECT_EQ(changed->info.serverPort, kEntryPorts[2]);
    // rfind with position 0 yields npos unless the reply begins with "error", so this asserts a
    // refusal.
    EXPECT_NE(run("roominfo 1003 type=9").rfind("error", 0), std::string::npos);
    EXPECT_NE(run("announce 4242 x").rfind("error", 0), std::string::npos);

    EXPECT_EQ(run("restart 1003 系统升级"), "ok");
    auto restart = owner.room.expect<proto::RestartNotice>();
    ASSERT_TRUE(restart);
    EXPECT_EQ(gbkToUtf8(restart->reason), "系统升级");

    // The room notice needs the publish right: the owner has it, a plain member not.
    proto::PublishNotice n;
    n.header = member.header();
    n.html = "member notice";
    // The member's notice goes out before the owner's. If it were accepted it would arrive first,
    // and the publisher check below would see 10003.
    member.room.send(member.roomPort(), n.encode());
    n.header = owner.header();
    n.html = gbk("房主公告");
    owner.room.send(owner.roomPort(), n.encode());
    auto pub = member.room.expect<proto::NoticePublished>();
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->publisherId, 10000);
    EXPECT_EQ(gbkToUtf8(pub->text), "房主公告");

    EXPECT_EQ(run("castle lord=10000 lady=10004 troops=500 event=2"), "ok");
    // The castle event arrives on the hall connection, not in the room. The lady, 10004, isn't
    // signed in here, so her name has to come from her account.
    auto castle = member.hall.expect<proto::CastleEvent>();
    ASSERT_TRUE(castle);
    EXPECT_EQ(castle->eventType, 2);
    EXPECT_EQ(castle->castle.lordId, 10000);
    EXPECT_EQ(gbkToUtf8(castle->castle.ladyName), "小红");
    EXPECT_TRUE(member.hall.expect<proto::CastleRights>());
}

// Calls the page functions directly, without an HTTP request. A wrong password digest still yields
// a page, but one that doesn't show the member as signed in.
TEST(ServerPages, HallPageListsRoomLinksAndTheMemberState) {
    TestServer s(11);
    User u(s);
    signInUser(u, 10001, "admin123");
    auto page = [&](std::map<std::string, std::string> q) {
        return s.server->withCommunity([&](Community& c) { return hallPageHtml(c, q); });
    };
    std::string in = page({{"UserID", "10001"}, {"password", md5Hex("admin123")}, {"IsHide", "0"}});
    EXPECT_NE(in.find("<a class=\"room\" href=\"velroomid:1001,0\" data-room=\"1001\""), std::string::npos);
    EXPECT_NE(in.find("<span class=\"name\">欢乐大厅</span>"), std::string::npos);
    EXPECT_NE(in.find("已登录：小雪(10001)"), std::string::npos);
    std::string out = page({{"UserID", "10001"}, {"password", md5Hex("nope")}});
    EXPECT_EQ(out.find("已登录"), std::string::npos);
    EXPECT_EQ(lookIpText("127.0.0.1"), "本机地址");
    EXPECT_EQ(lookIpText("192.168.1.9"), "局域网");
    EXPECT_EQ(lookIpText("not an address"), "获取失败");
}

// The room IDs of the cards in a section of the hall page, in page order; the section is
// the one whose opening tag starts with `open` (empty when there is none).
std::vector<int32_t> cardsIn(const std::string& page, const std::string& open) {
    std::vector<int32_t> ids;
    size_t at = page.find(open);
    if (at == std::string::npos) return ids;
    // If the closing tag is missing, end is npos and the cards are collected to the end of the
    // page. The loop still stops, because a failed find also gives npos, which isn't less than
    // end.
    const size_t end = page.find("</section>", at);
    while ((at = page.find("data-room=\"", at)) < end) {
        // 11 is the length of data-room=" and takes the position to the first digit. atoi stops at
        // the closing quote, and having moved on keeps the next find from hitting the same card
        // again.
        at += 11;
        ids.push_back(std::atoi(page.c_str() + at));
    }
    return ids;
}

// The record holds nothing but the header, so the room collected is the one the user has joined;
// call joinRoom first.
std::optional<proto::RoomCollected> collect(User& u) {
    proto::CollectRoom c;
    c.header = u.header();
    u.room.send(u.roomPort(), c.encode());
    return u.room.expect<proto::RoomCollected>();
}

// Room cards in their categories, room names escaped wherever they appear, and the member's
// own rooms and favourites first only when his password checks.
TEST(ServerPages, HallPageGroupsEscapesAndPutsTheMembersRoomsFirst) {
    TestServer s(1, 137);
    const std::string hostile = "<script>x()</script>\"'&";
    s.server->withCommunity([&](Community& c) {
        // This is a copy, so the new name takes effect only by being saved to the store and loaded
        // again, the way a real room name reaches the page.
        proto::RoomInfo info = c.rooms().room(1005)->info;
        info.name = utf8ToGbk(hostile);
        c.context().store.saveRoom(info);
        c.rooms().load();
        return 0;
    });
    auto page = [&](int32_t id, std::string_view password) {
        std::map<std::string, std::string> q{{"UserID", std::to_string(id)}, {"password", md5Hex(password)}};
        return s.server->withCommunity([&](Community& c) { return hallPageHtml(c, q); });
    };

    // Favourites: a member's answer names the room; a tourist has no account to keep them in.
    User member(s);
    signInUser(member, 10003, "pass123");
    joinRoom(member, 1004);
    // Collecting the same room twice must succeed both times and still leave one card: the table
    // below expects 1004 once for this member.
    for (int twice = 0; twice < 2; ++twice) {
        auto a = collect(member);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->roomId, 1004);
        EXPECT_EQ(a->result, 0);
    }
    User tourist(s);
    signInUser(tourist, 0, "");
    joinRoom(tourist, 1001);
    auto refused = collect(tourist);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result, 1);

    const std::string anyone = page(0, "");
    EXPECT_EQ(anyone.find("<script>x()"), std::string::npos);
    EXPECT_NE(anyone.find("&lt;script&gt;x()&lt;/script&gt;&quot;&#39;&amp;"), std::string::npos);
    EXPECT_EQ(anyone.find("\"'&"), std::string::npos); // not even inside an attribute
    EXPECT_EQ(anyone.find("group mine"), std::string::npos);
    // Categories in their order, rooms by ID within them.
    const size_t chat = anyone.find("<h2>聊天交友"), members = anyone.find("<h2>会员专区"),
                 staff = anyone.find("<h2>站务管理");
    // Only staff needs this check. npos is the largest size_t, so a missing staff heading would
    // pass the comparison below, while a missing chat or members heading fails its own.
    ASSERT_NE(staff, std::string::npos);
    EXPECT_LT(chat, members);
    EXPECT_LT(members, staff);
    // The quote right after "group" keeps the member's own section, "group mine", from matching.
    EXPECT_EQ(cardsIn(anyone, "<section class=\"group\"><h2>聊天交友"), (std::vector<int32_t>{1001, 1004, 1005}));

    struct Case {
        int32_t id;
        const char* password;
        std::vector<int32_t> first; // the cards of the member's group
    } cases[] = {
        {10003, "pass123", {1004}},                                  // a favourite
        {10003, "wrong", {}},                                        // not believed
        {10005, "pass123", {1002}},                                  // deputy owner of 1002
        {10002, "vip123", {1001, 1006}},                             // administrator of 1001 and 1006
        {10000, "owner123", {1001, 1002, 1003, 1004, 1005, 1006}},   // owner of every room
    };
    for (const Case& c : cases) {
        const std::string p = page(c.id, c.password);
        // A wrong password must give no such section at all, for which cardsIn returns an empty
        // list.
        EXPECT_EQ(cardsIn(p, "<section class=\"group mine\">"), c.first) << c.id << " " << c.password;
        if (!c.first.empty()) {
            EXPECT_LT(p.find("group mine"), p.find("<h2>聊天交友")) << c.id;
        }
    }
    EXPECT_NE(page(10003, "pass123").find("<span class=\"tag mine\">收藏</span>"), std::string::npos);
}

// The page's counts come from /hall/rooms.json: numbers that follow members in and out.
TEST(ServerPages, OnlineCountsFollowTheMembers) {
    TestServer s(2, 137);
    // Takes the number that follows the room's ID in the JSON, or -1 if the room isn't listed, so
    // a missing room can't pass for an empty one. The key relies on "online" coming directly after
    // "id" with no spaces.
    auto online = [&](int32_t roomId) {
        const std::string json = s.server->withCommunity([](Community& c) { return hallRoomsJson(c); });
        const std::string key = "{\"id\":" + std::to_string(roomId) + ",\"online\":";
        const size_t at = json.find(key);
        return at == std::string::npos ? -1 : std::atoi(json.c_str() + at + key.size());
    };
    EXPECT_EQ(online(1001), 0);
    User a(s), b(s);
    signInUser(a, 10003, "pass123");
    joinRoom(a, 1001);
    EXPECT_EQ(online(1001), 1);
    signInUser(b, 10004, "pass123");
    joinRoom(b, 1001);
    EXPECT_EQ(online(1001), 2);
    EXPECT_EQ(online(1004), 0);
    proto::LeaveRoom leave;
    leave.header = a.header();
    a.room.send(a.roomPort(), leave.encode());
    // Nothing in this test awaits a reply to the leave record, so b's notice serves as the sign
    // that the server has handled it. Reading the count sooner could still give 2.
    ASSERT_TRUE(b.room.waitFor(proto::code::kMemberLeft));
    EXPECT_EQ(online(1001), 1);
    // The page built without a query must already hold the current count, not just the JSON.
    const std::string page = s.server->withCommunity([](Community& c) { return hallPageHtml(c, {}); });
    EXPECT_NE(page.find("<b data-online=\"1001\">1</b>"), std::string::npos);
}

} // namespace
} // namespace vel::server::testing
