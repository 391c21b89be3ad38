// Room connection: join, keep-alive and silence, dispatch, member commands, role changes,
// leaving, and hostile records.
#include <gtest/gtest.h>

#include "room/rights.h"
#include "room_fixture.h"

namespace vel::test {
namespace {

using Session = RoomFixture;

TEST_F(Session, JoinGoesToTheSelectorsPort) {
    struct Case { int16_t selector; uint16_t port; };
    // Selectors 1 to 3 map to a port; 4 and 0, on either side of that range, give port 0, and the
    // join is still sent.
    for (auto c : {Case{1, 20011}, Case{2, 20022}, Case{3, 20033}, Case{4, 0}, Case{0, 0}}) {
        // Uses its own port and session instead of the fixture's, because start() would throw away
        // the join packet examined here.
        FakePort p;
        RoomSession r(cfg, p, clock, sink, events, castle, phrases);
        info.portSelector = c.selector;
        r.Start(conn, info);
        ASSERT_EQ(p.sent.size(), 1u);
        EXPECT_TRUE(p.active);
        EXPECT_EQ(p.sent[0].code(), proto::code::kJoin);
        EXPECT_EQ(p.sent[0].port, c.port) << c.selector;
        EXPECT_EQ(p.sent[0].addr, kServerAddr);
        auto join = proto::JoinRequest::decode(p.sent[0].bytes);
        ASSERT_TRUE(join);
        EXPECT_EQ(join->id, (proto::RoomIdentity{kOwnId, kRoomId, 77}));
        EXPECT_EQ(loadLE<int32_t>(p.sent[0].bytes.data() + 20), 0); // no ticket yet
    }
}

TEST_F(Session, KeepAliveEveryThousandFirstTickAndLeaveAfterSilence) {
    start();
    proto::KeepAliveAnswer answer;
    answer.ticketFirst = 0x12345678;
    answer.ticketSecond = 0xBEEF;
    int ticks = 0;
    // One step of the fake clock and one tick of the session belong together; ticking without
    // advancing would keep the silence at zero.
    auto tick = [&] {
        clock.advance(RoomSession::kTickMs);
        room.onTick();
        ++ticks;
    };
    while (port.count(proto::code::kKeepAlive) == 0) tick();
    // A thousand ticks pass and the next one sends. With 1001 ticks making 30.03 s, a tick is 30
    // ms.
    EXPECT_EQ(ticks, 1001);
    port.inbox.push_back(answer.encode()); // answered at once: the silence starts again here
    tick();
    // Read after the tick that took the answer from the inbox, so the silence is measured from its
    // arrival.
    const uint32_t answeredAt = clock.tickMs();
    while (events.leaves.empty() && ticks < 40000) tick();
    ASSERT_EQ(events.leaves, std::vector<std::string>{"因网络连接超时退出房间！"});
    // Ten more keep-alives (every 30.03 s): the first one after 300 s of silence ends it.
    EXPECT_EQ(port.count(proto::code::kKeepAlive), 11);
    // Silence ends the session on a keep-alive tick, not at the exact limit. The answer came one
    // tick after a keep-alive, so the ninth one after it falls at 270.24 s, still within the
    // limit, and the tenth at 300.27 s. The upper bound allows a little more than one keep-alive
    // period.
    EXPECT_GT(clock.tickMs() - answeredAt, 300000u);
    EXPECT_LT(clock.tickMs() - answeredAt, 300000u + 31000u);
    // The ticket of the answer is echoed.
    const auto* ka = port.last(proto::code::kKeepAlive);
    // The ticket sits at byte 20 as four bytes and at byte 24 as two, the same place that holds
    // zero in the join.
    EXPECT_EQ(ka->bytes.size(), 32u);
    EXPECT_EQ(loadLE<int32_t>(ka->bytes.data() + 20), 0x12345678);
    EXPECT_EQ(loadLE<uint16_t>(ka->bytes.data() + 24), 0xBEEF);
    // Nothing more is dispatched or sent.
    EXPECT_FALSE(room.running());
    port.inbox.push_back(proto::MemberEntered{7, user(7, "late")}.encode());
    const size_t sentBefore = port.sent.size();
    // 2000 ticks are longer than one keep-alive period, so a session still running would send
    // again and would take the waiting packet from the inbox.
    for (int i = 0; i < 2000; ++i) tick();
    EXPECT_EQ(port.inbox.size(), 1u);
    EXPECT_EQ(port.sent.size(), sentBefore);
    EXPECT_EQ(events.leaves.size(), 1u);
}

TEST_F(Session, OnePacketPerTickInArrivalOrder) {
    start();
    // Ten packets wait at once, but a tick takes one: after tick t there are t members, and the
    // newest stands at index t - 1.
    for (int32_t id = 1; id <= 10; ++id) port.inbox.push_back(proto::MemberEntered{id, user(id, "m")}.encode());
    for (int t = 1; t <= 10; ++t) {
        room.onTick();
        ASSERT_EQ(room.users().Count(), t);
        EXPECT_EQ(room.users().UserAt(t - 1)->userId, t);
    }
    EXPECT_TRUE(port.inbox.empty());
}

TEST_F(Session, UserListAsksMicDetailsForPublicMicOnly) {
    start();
    // Gives the session a ticket first, so that the request below has values other than zero to
    // carry.
    receive(proto::KeepAliveAnswer{321, 9});
    proto::UserList list;
    list.users = {user(1, "a"), user(2, "b"), user(kOwnId, "我")};
    Bytes packet = list.encode();
    // The list starts after 32 bytes and a user record takes 157, so the first state byte is at
    // 160 and the second at 317. The own record keeps its encoded state.
    packet[32 + 0 * 157 + 128] = 1; // microphone state at user record offset 128
    packet[32 + 1 * 157 + 128] = 6; // queued: no details asked
    room.Dispatch(packet);
    ASSERT_EQ(port.count(proto::code::kMicDetailsRequest), 1);
    const auto& b = port.last(proto::code::kMicDetailsRequest)->bytes;
    ASSERT_EQ(b.size(), 30u);
    // The request carries the login key at 16, the member asked about at 20 and the ticket at 24
    // and 28.
    EXPECT_EQ(loadLE<int32_t>(b.data() + 16), 77);
    EXPECT_EQ(loadLE<int32_t>(b.data() + 20), 1);
    EXPECT_EQ(loadLE<int32_t>(b.data() + 24), 321);
    EXPECT_EQ(loadLE<uint16_t>(b.data() + 28), 9);
    // A user list announces the own member too, unlike a single MemberEntered record, which is
    // ignored for oneself. The whole list causes one refresh.
    EXPECT_EQ(sink.log, (std::vector<std::string>{"enter 1", "enter 2", "enter 100"}));
    EXPECT_EQ(events.refreshes, 1);
}

TEST_F(Session, MemberEnteredSelfAndDuplicate) {
    start();
    receive(proto::MemberEntered{kOwnId, user(kOwnId, "我")});
    // The own entry is dropped before it reaches the model, so the count stays at zero. The second
    // record for member 5 changes neither the count nor the log.
    EXPECT_EQ(room.users().Count(), 0);
    receive(proto::MemberEntered{5, user(5, "x")});
    receive(proto::MemberEntered{5, user(5, "x")});
    EXPECT_EQ(room.users().Count(), 1);
    EXPECT_EQ(sink.log, std::vector<std::string>{"enter 5"});
}

TEST_F(Session, HiddenMembersNeedTheSeeHiddenRight) {
    start();
    auto hidden = user(5, "隐", 20);
    hidden.hidden = 1;
    // Without the right, neither the entry nor the departure is shown, so the panel gives no sign
    // of the member.
    receive(proto::MemberEntered{5, hidden});
    receive(proto::MemberLeft{5});
    EXPECT_TRUE(sink.log.empty());
    // Level 20 is bit 4 of byte 2. The right is looked up by the hidden member's level, and
    // start() is called again so that the changed connection is used.
    conn.levelRights.seeHidden[20 / 8] |= 1 << (20 % 8);
    start();
    receive(proto::MemberEntered{5, hidden});
    receive(proto::MemberLeft{5});
    EXPECT_EQ(sink.log, (std::vector<std::string>{"enter 5", "out 5 隐"}));
    EXPECT_EQ(room.users().Count(), 0);
}

TEST_F(Session, RoomInfoChangeKeepsServerAddressAndPort) {
    info.serverPort = 20022;
    start();
    proto::RoomInfoChanged ch;
    ch.info = info;
    // Address, port and selector all differ from the ones in use, so a session that took them over
    // would send its leave to the wrong place.
    ch.info.serverAddress = 0x0302010Au;
    ch.info.serverPort = 9999;
    ch.info.portSelector = 3;
    ch.info.chatInterval = 42;
    // The stored notice loses its tags and ends at the first line break, which leaves "hi there".
    ch.info.notice = "<b>hi</b> there\r\nsecond";
    receive(ch);
    EXPECT_EQ(room.roomInfo().serverAddress, kServerAddr);
    EXPECT_EQ(room.roomInfo().serverPort, 20022);
    EXPECT_EQ(room.roomInfo().chatInterval, 42);
    EXPECT_EQ(room.roomInfo().notice, "hi there");
    EXPECT_EQ(sink.log, std::vector<std::string>{"sys 2 1 房间信息改变了！"});
    // The leave goes to 20022 although the changed selector 3 would mean 20033. Closing also makes
    // the port inactive.
    room.Close();
    ASSERT_EQ(port.sent.back().code(), proto::code::kLeaveRoom);
    EXPECT_EQ(port.sent.back().addr, kServerAddr);
    EXPECT_EQ(port.sent.back().port, 20022);
    EXPECT_EQ(port.sent.back().bytes.size(), 26u);
    EXPECT_FALSE(port.active);
}

TEST_F(Session, JoinAnswerShowsWelcomeNoticeAndInterval) {
    // Tags are removed and the text is cut at the line break before it is wrapped in the
    // configured style, so "ignored" does not show.
    info.welcome = gbk("<p>欢迎</p>光临\r\nignored");
    // A notice of blanks counts as empty and adds no line to the log.
    info.notice = "   ";
    info.welcomeStyle = "color:red";
    info.chatInterval = 5;
    // Level 16 brings the tourist line, in which the chat interval 5 appears twice: as the wait
    // after entering and as the gap between lines.
    conn.levelKind = 16;
    start();
    receive(proto::JoinAnswer{7, 8, {}});
    EXPECT_EQ(sink.log, (std::vector<std::string>{
                            "html <img src=\"/app/Picture/Room/Welcome.gif\" /><font style=\"color:red\">"
                            "欢迎光临</font><br />",
                            "sys 2 0 您是游客用户，您进房间5秒后才能发公聊信息，公聊的间隔时间是5秒！"}));
    EXPECT_EQ(room.header().ticketFirst, 7);
    EXPECT_EQ(room.header().ticketSecond, 8);
}

TEST_F(Session, RestartNotice) {
    start();
    // Blanks around the reason are trimmed. A reason of blanks alone drops the whole clause, so
    // the line starts with the ten minutes.
    receive(proto::RestartNotice{gbk("  升级 ")});
    receive(proto::RestartNotice{" "});
    EXPECT_EQ(sink.log, (std::vector<std::string>{"sys 2 0 由于升级,10分钟之后房间重启！",
                                                  "sys 2 0 10分钟之后房间重启！"}));
}

TEST_F(Session, RoleChangesUpdateModelAndOwnRights) {
    start();
    // The records below set no name for actor 9, so the name in the expected lines comes from this
    // member.
    addMembers({user(kOwnId, "我"), user(9, "主")});
    proto::AdminAdded add;
    add.actorId = 9;
    add.memberId = kOwnId;
    add.role.code = 13;
    add.role.name = gbk("管理员");
    add.rights.publishNotice = 1;
    // One record about oneself changes three things together: the role in the connection, the role
    // in the member list and the own rights. If one lagged behind, the session would disagree with
    // itself about what the user may do.
    receive(add);
    EXPECT_EQ(room.connection().roleKind, 13);
    EXPECT_EQ(room.users().FindUser(kOwnId)->roleKind, 13);
    EXPECT_EQ(room.MyRights().publishNotice, 1);
    EXPECT_FALSE(room.IsPlainMember());

    proto::TempAdminRemoved rem;
    rem.actorId = kOwnId;
    rem.memberId = 9;
    rem.user = user(9, "主", 15, 0);
    // The new role 0 comes from the user record inside the message and is applied to member 9.
    receive(rem);
    EXPECT_EQ(room.users().FindUser(9)->roleKind, 0);
    EXPECT_EQ(room.connection().roleKind, 13); // not about oneself

    proto::AdminRemoved off;
    off.actorId = 9;
    off.memberId = kOwnId;
    // Removal takes back the role and the rights that came with it, so the notice flag is 0 again.
    receive(off);
    EXPECT_EQ(room.connection().roleKind, 0);
    EXPECT_EQ(room.MyRights().publishNotice, 0);
    EXPECT_EQ(sink.log, (std::vector<std::string>{"sys 2 0 主(9) 加为本房间的管理员!",
                                                  "sys 1 0 主(9) 被你取消临时管理员身份！",
                                                  "sys 2 0 主(9) 取消本房间的管理员!"}));
}

TEST_F(Session, CastleRightsMergeForLordOnly) {
    castle.lordRights.editSettings = 1;
    castle.ladyRights.publishNotice = 1;
    start();
    EXPECT_EQ(room.MyRights().editSettings, 0);
    // Changed after start() with no further call: MyRights() follows the castle's present lord and
    // lady.
    castle.lordId = kOwnId;
    EXPECT_EQ(room.MyRights().editSettings, 1);
    // The lord gets the lord's set and not the lady's, whose notice flag stays out until the own
    // id becomes the lady's.
    EXPECT_EQ(room.MyRights().publishNotice, 0);
    castle.lordId = 1;
    castle.ladyId = kOwnId;
    EXPECT_EQ(room.MyRights().publishNotice, 1);
}

TEST_F(Session, LeavingWithMessages) {
    // Lays the record out by hand: actor at byte 8, kind at 16 and the member's id unaligned at
    // 17, which makes 21 bytes.
    auto kicked = [](int32_t actor, uint8_t kind, int32_t member) {
        ByteWriter w(21);
        w.putAt<int32_t>(0, proto::kMagic);
        w.putAt<int32_t>(4, proto::code::kKickedOut);
        w.putAt<int32_t>(8, actor);
        w.putAt<uint8_t>(16, kind);
        w.putAt<int32_t>(17, member);
        return w.take();
    };
    start();
    addMembers({user(5, "甲"), user(6, "乙")});
    // Kind 2 adds the words about a login ban to the line. Member 5 also leaves the model, so one
    // of two remains.
    room.Dispatch(kicked(6, 2, 5));
    EXPECT_EQ(room.users().Count(), 1);
    // Actor -3 is no member; the text names the system instead. Being put out oneself gives a
    // leave event and no line in the panel.
    room.Dispatch(kicked(-3, 1, kOwnId));
    receive(proto::KickAnswer{0, 10, 0});
    receive(proto::KickAnswer{-1, 4, 0});
    EXPECT_EQ(events.leaves, (std::vector<std::string>{"房间关闭，你被系统请出房间", "你已在其它地方登录此房间",
                                                       "房间关闭"}));
    EXPECT_EQ(sink.log, (std::vector<std::string>{"sys 2 1 甲(5) 被 乙(6) 踢出房间并禁止登陆",
                                                  "sys 2 0 踢用户出房间失败！"}));
}

// Every handled command, whole and then cut short: a short record changes nothing.
TEST_F(Session, TruncatedRecordsAreDropped) {
    proto::RoomInfoChanged ric;
    ric.info = info;
    proto::UserList ul;
    ul.users = {user(3, "c")};
    proto::AdminAdded aa;
    aa.memberId = kOwnId;
    proto::TempAdminRemoved tar;
    tar.memberId = 3;
    // The record inside names the own user with role 14, while the message is about member 3.
    tar.user = user(kOwnId, "我", 15, 14);
    proto::ChatLine cl;
    cl.senderId = 3;
    cl.message = "hello";
    proto::WhisperLine wl;
    wl.senderId = 3;
    wl.receiverId = kOwnId;
    wl.message = "hi";
    proto::NoticePublished np;
    np.publisherId = 3;
    np.text = "n";
    // Both buffers end with the last byte of the own id: 17 + 4 = 21 and 19 + 4 = 23. Any cut
    // therefore loses part of the id, and a reader that did not check the length would run past
    // the end.
    Bytes raw9005(21, 0), raw8007(23, 0);
    storeLE<int32_t>(raw9005.data(), proto::kMagic);
    storeLE<int32_t>(raw9005.data() + 4, proto::code::kKickedOut);
    storeLE<int32_t>(raw9005.data() + 8, 3);
    storeLE<int32_t>(raw9005.data() + 17, kOwnId);
    storeLE<int32_t>(raw8007.data(), proto::kMagic);
    storeLE<int32_t>(raw8007.data() + 4, proto::code::kMuteNotice);
    storeLE<int32_t>(raw8007.data() + 8, 3);
    storeLE<int32_t>(raw8007.data() + 19, kOwnId);
    // The records speak of member 3 and the own user, both of whom the rig below adds, or bring in
    // member 4, so a whole record finds what it needs.
    const std::vector<Bytes> records = {
        proto::JoinAnswer{1, 2, {proto::RunwayEntry{}}}.encode(), proto::KeepAliveAnswer{1, 2}.encode(),
        ul.encode(), proto::MemberEntered{4, user(4, "d")}.encode(), proto::MemberLeft{3}.encode(),
        ric.encode(), proto::RestartNotice{"why"}.encode(), aa.encode(), tar.encode(), raw9005, raw8007,
        proto::KickAnswer{-1, 10, 3}.encode(), cl.encode(), wl.encode(), proto::ChatRefusal{1}.encode(),
        proto::Announcement{"a"}.encode(), np.encode(), proto::FunWordAnswer{1, 3}.encode(),
        proto::FunWordLine{3, kOwnId, 5, ""}.encode(), proto::DiceResult{3, 1, 2}.encode()};
    // A new session for each cut keeps an effect of one record from hiding or causing a failure in
    // the next. The room is declared after the port and recorders it is built from.
    struct Rig {
        FakePort port;
        RecordingSink sink;
        RecordingEvents events;
        RoomSession room;
        Rig(TvelChatCFG& cfg, FakeClock& clock, RoomContext& castle, FakePhrases& ph,
            const proto::RoomConnection& conn, const proto::RoomInfo& info)
            : room(cfg, port, clock, sink, events, castle, ph) {
            room.Start(conn, info);
            // Drops the join packet, without which quiet() would be false from the start.
            port.sent.clear();
            room.users().AddUser(user(3, "c"));
            room.users().AddUser(user(kOwnId, "我"));
        }
        // Covers the panel, the sent packets, leaves, attentions and refreshes. Member count and
        // ticket are not part of it and are checked separately.
        bool quiet() const {
            return sink.log.empty() && port.sent.empty() && events.leaves.empty() &&
                   events.attentions == 0 && events.refreshes == 0;
        }
    };
    for (const auto& full : records) {
        const int32_t code = loadLE<int32_t>(full.data() + 4);
        // Runs through each length from an empty packet to one byte short, so a 21-byte record
        // gives 21 cuts, including those inside the header.
        for (size_t len = 0; len < full.size(); ++len) {
            Rig rig(cfg, clock, castle, phrases, conn, info);
            rig.room.Dispatch(Bytes(full.begin(), full.begin() + long(len)));
            EXPECT_TRUE(rig.quiet()) << code << " cut to " << len;
            EXPECT_EQ(rig.room.users().Count(), 2) << code << " cut to " << len;
            // A keep-alive answer may change nothing but the ticket, so a cut one that was
            // accepted could pass the two checks above.
            EXPECT_EQ(rig.room.header().ticketFirst, 0) << code << " cut to " << len;
        }
        // The whole record does act, so the cut ones were refused rather than ignored.
        Rig rig(cfg, clock, castle, phrases, conn, info);
        rig.room.Dispatch(full);
        // Records leave different traces, so one of these is enough: a keep-alive answer shows in
        // the ticket, which becomes 1, and others in the logs, the member count, the chat interval
        // or the own role.
        EXPECT_TRUE(!rig.quiet() || rig.room.header().ticketFirst == 1 || rig.room.users().Count() != 2 ||
                    rig.room.roomInfo().chatInterval != info.chatInterval || rig.room.connection().roleKind != 0)
            << code;
    }
}

} // namespace
} // namespace vel::test
