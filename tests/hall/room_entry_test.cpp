/*
 * Drives a HallSession through entering a room, with a fake clock, port and view in place of time,
 * network and windows. An attempt runs in two stages: a room server answer picks the port for a
 * room entry request, then the entry answer admits the user, asks for a password or reports an
 * error. The tests feed encoded answers to dispatch() and compare the view's event texts and the
 * packets left in port.sent. Both records pile up, so a test empties them before a step it wants
 * to judge alone.
 */
#include <gtest/gtest.h>

#include "core/gbk.h"
#include "fakes.h"
#include "hall/hall_session.h"

namespace vel {
namespace {

using test::FakePort;
using test::RecordingView;
using test::TempDir;
namespace code = proto::code;

// Two different addresses, so that checking a packet's destination shows whether it went to the
// hall or to the entry server.
const uint32_t kHall = test::loopback(32, 0, 1);
const uint32_t kEntryServer = test::loopback(32, 0, 9);

// A signed-in hall (user 10001, at most 2 rooms) 10 s after start.
struct EntryFixture : ::testing::Test {
    TempDir app, keys;
    // The initialiser reads keys.path(), so keys must stay declared above cfg: members are built
    // in declaration order.
    TvelChatCFG cfg{app.path(), [this] {
                        ChatCfgOptions o;
                        o.serverLibrary.clear();
                        o.keyDirectory = keys.path() + "/roomclient";
                        return o;
                    }()};
    FakeClock clock{1000};
    FakePort port;
    RecordingView view;
    std::unique_ptr<HallSession> hall;

    // Signs in by the same dispatch() path as live answers: start, server info, then the sign-in
    // answer. The source address is stamped into the encoded bytes, so it has to follow encode()
    // and precede dispatch().
    void SetUp() override {
        HallSetup s;
        s.servers = {kHall};
        s.adapterAddress = "001122334455";
        s.cameraPresent = true;
        proto::SignedInUser login;
        login.userId = 10001;
        login.password = "ffffffffffffffffffffffffffffffff";
        hall = std::make_unique<HallSession>(port, clock, view, cfg, s, login);
        hall->start();
        auto info = proto::ServerInfoAnswer{}.encode();
        HallSession::stampSourceAddress(info, kHall, 23456);
        hall->dispatch(info);
        proto::SignInAnswer a;
        a.hallPage = "http://hall/";
        a.user = login;
        a.user.maxRooms = 2;
        // Three different numbers, so that two swapped fields would show when the room server
        // request is compared with them.
        a.user.sessionValue = 31;
        a.user.keepAliveA = 32;
        a.user.keepAliveB = 33;
        hall->dispatch(a.encode());
        ASSERT_EQ(hall->state(), HallSession::State::SignedIn);
        clock.advance(10000);
        // Discards what signing in produced; the tests compare complete event lists and expect an
        // empty port.sent.
        view.take();
        port.sent.clear();
    }

    // Status 0 lets the entry go on to the request, and type then selects its port. Other statuses
    // end the attempt.
    static std::vector<uint8_t> roomServerAnswer(int32_t roomId, int32_t status, int32_t type) {
        proto::RoomServerAnswer a;
        a.roomId = roomId;
        a.status = status;
        a.entryType = type;
        return a.encode();
    }
    // An empty errorUtf8 makes this an admission, other text a refusal. The text is converted to
    // GBK, as the answer carries it.
    static std::vector<uint8_t> entryAnswer(int32_t roomId, const std::string& errorUtf8) {
        proto::RoomEntryAnswer a;
        a.roomId = roomId;
        a.errorText = gbk(errorUtf8);
        a.connection.userId = 10001;
        a.connection.loginKey = 0x1234;
        a.connection.opaque[880] = 0xEE;
        a.info.roomId = roomId;
        a.info.name = gbk("音乐厅");
        // The spaces on both sides are there to be trimmed; the admission test expects
        // "color:red".
        a.info.welcomeStyle = "  color:red  ";
        a.info.giftCode7OpensMic = 1;
        a.entryAddress = kEntryServer;
        a.entryPort = 20022;
        return a.encode();
    }
};

// The waits add up on one clock. Activating room 7 starts the two-second window, so room 8 is
// refused 1999 ms later. One more millisecond makes 2000 and room 7 passes; had the refusal
// restarted the window, that try would come only 1 ms after it and fail.
TEST_F(EntryFixture, LinkRefusalsSendNothing) {
    view.open = {7};
    struct Case {
        uint32_t waitMs;
        int32_t roomId;
        std::string event;
    } cases[] = {
        {2000, 7, "activate:7"},                                  // open already: no request
        {1999, 8, "message:进入房间|进入房间过快，请稍后再试！"},  // too fast
        {1, 7, "activate:7"},      // 2000 ms after the last accepted try; refusals do not count
        {1999, 8, "message:进入房间|进入房间过快，请稍后再试！"},
    };
    for (const auto& c : cases) {
        clock.advance(c.waitMs);
        hall->enterRoomFromLink(c.roomId, 0);
        EXPECT_EQ(view.take(), (std::vector<std::string>{c.event})) << c.roomId << " after " << c.waitMs;
    }
    // Two open rooms equal the maxRooms of 2 from sign-in. The clock moves on first so that the
    // limit, not the two-second rule, is what refuses room 8.
    view.open = {7, 9};
    clock.advance(2000);
    hall->enterRoomFromLink(8, 0);
    EXPECT_EQ(view.take(), (std::vector<std::string>{"message:进入房间|您不能进入更多房间, 请先退出一个房间!"}));
    EXPECT_TRUE(port.sent.empty());
}

// Statuses 1 to 4 each show their own text before the entry display is hidden, while 7 hides it
// without a message. The answers are dispatched with no request made beforehand, and none of them
// leads to a packet.
TEST_F(EntryFixture, RoomServerStatusTexts) {
    struct Case {
        int32_t status;
        std::vector<std::string> events;
    } cases[] = {
        {1, {"entry:得到服务器应答", "message:进入房间|房间不存在！", "hideEntry"}},
        {2, {"entry:得到服务器应答", "message:进入房间|房间服务器关闭！", "hideEntry"}},
        {3, {"entry:得到服务器应答", "message:进入房间|用户未登陆大厅！", "hideEntry"}},
        {4, {"entry:得到服务器应答", "message:进入房间|您的号码只能进人气房间！", "hideEntry"}},
        {7, {"entry:得到服务器应答", "hideEntry"}},
    };
    for (const auto& c : cases) {
        hall->dispatch(roomServerAnswer(5, c.status, 1));
        EXPECT_EQ(view.take(), c.events) << c.status;
    }
    EXPECT_TRUE(port.sent.empty());
}

TEST_F(EntryFixture, EntryTypeSelectsThePort) {
    // An expected port of 0 means that no request may be sent: types 0 and 4 lie just outside the
    // valid range 1 to 3.
    const std::pair<int32_t, uint16_t> cases[] = {{1, 20011}, {2, 20022}, {3, 20033}, {0, 0}, {4, 0}};
    for (auto [type, expected] : cases) {
        port.sent.clear();
        hall->dispatch(roomServerAnswer(5, 0, type));
        auto sent = port.withCode(code::kRoomEntryRequest);
        if (expected == 0) {
            EXPECT_TRUE(sent.empty()) << type;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << type;
        EXPECT_EQ(sent[0].addr, kHall);
        EXPECT_EQ(sent[0].port, expected);
        auto req = proto::RoomEntryRequest::decode(sent[0].bytes);
        ASSERT_TRUE(req);
        // The request repeats its destination address and port in its own body, so both copies
        // have to agree.
        EXPECT_EQ(req->entryAddress, kHall);
        EXPECT_EQ(req->entryPort, expected);
        EXPECT_EQ(req->roomPassword, "");
    }
}

TEST_F(EntryFixture, WrongPasswordAskResendAndAdmission) {
    // The second argument, 3, must survive the password prompt: it returns as entryMode in the
    // request sent again below.
    hall->enterRoomFromLink(5, 3);
    auto req20007 = port.withCode(code::kRoomServerRequest);
    ASSERT_EQ(req20007.size(), 1u);
    EXPECT_EQ(req20007[0].addr, kHall);
    EXPECT_EQ(req20007[0].port, kHallPort);
    auto rs = proto::RoomServerRequest::decode(req20007[0].bytes);
    ASSERT_TRUE(rs);
    EXPECT_EQ(std::tie(rs->sessionValue, rs->userId, rs->roomId, rs->keepAliveA, rs->keepAliveB),
              std::make_tuple(31, 10001, 5, 32, uint16_t(33)));

    hall->dispatch(roomServerAnswer(5, 0, 2));
    // The spaces around the error text must not hide the wrong-password case, which leads to a
    // prompt instead of a message.
    hall->dispatch(entryAnswer(5, " 房间密码错误 "));
    EXPECT_EQ(view.take(), (std::vector<std::string>{"entry:正在获取服务器信息", "entry:得到服务器应答",
                                                     "entry:请求得到房间信息", "entry:得到房间信息",
                                                     "askPassword:5"}));
    port.sent.clear();
    hall->submitRoomPassword(6, "wrong room"); // not the room that asked
    EXPECT_TRUE(port.sent.empty());
    hall->submitRoomPassword(5, "芝麻");
    auto again = port.withCode(code::kRoomEntryRequest);
    ASSERT_EQ(again.size(), 1u);
    // Type 2 had already chosen port 20022, so only the address shows that the retry follows the
    // entry answer rather than going back to the hall.
    EXPECT_EQ(again[0].addr, kEntryServer); // the entry server that answered
    EXPECT_EQ(again[0].port, 20022);
    auto req = proto::RoomEntryRequest::decode(again[0].bytes);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->roomPassword, gbk("芝麻"));
    // The sign-in password travels beside the room password; typing the latter must not replace
    // it.
    EXPECT_EQ(req->password, "ffffffffffffffffffffffffffffffff");
    EXPECT_EQ(req->cameraPresent, 1);
    EXPECT_EQ(req->entryMode, 3);
    EXPECT_EQ(req->entryAddress, kEntryServer);
    EXPECT_EQ(req->entryPort, 20022);

    const auto answer = entryAnswer(5, "");
    hall->dispatch(answer);
    EXPECT_EQ(view.take(), (std::vector<std::string>{"entry:得到房间信息", "open:5|音乐厅", "entry:正在初始化房间",
                                                     "hideEntry"}));
    ASSERT_EQ(view.admitted.size(), 1u);
    const auto& room = view.admitted[0];
    // The connection block is handed over byte for byte: offsets 71 up to but not including 952,
    // which is 881 bytes.
    EXPECT_EQ(room.connection, std::vector<uint8_t>(answer.begin() + 71, answer.begin() + 952));
    ASSERT_EQ(room.info.size(), 1246u);
    auto info = proto::RoomInfo::decode(room.info);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->welcomeStyle, "color:red");
    // The helper leaves the server address in the info unset, so this value was filled in from the
    // answer's entryAddress.
    EXPECT_EQ(info->serverAddress, kEntryServer);
    EXPECT_EQ(info->serverPort, 20022);
    EXPECT_EQ(loadLE<uint32_t>(room.info.data() + 1240), kEntryServer);
    EXPECT_EQ(info->giftCode7OpensMic, 1);
    EXPECT_EQ(info->name, gbk("音乐厅"));
}

// An error other than the wrong password is shown as a message and opens no prompt, so a password
// submitted afterwards has nothing to answer and sends nothing. A successful answer for a room
// that is already open does not admit it a second time.
TEST_F(EntryFixture, OtherEntryErrorsAndRoomsAlreadyOpen) {
    hall->dispatch(entryAnswer(5, "房间已满"));
    EXPECT_EQ(view.take(), (std::vector<std::string>{"entry:得到房间信息", "message:进入房间|房间已满"}));
    hall->submitRoomPassword(5, "x");
    EXPECT_TRUE(port.sent.empty());
    view.open = {5};
    hall->dispatch(entryAnswer(5, ""));
    EXPECT_TRUE(view.admitted.empty());
}

// The mark depends on a password having been submitted in the current attempt, not on the refusal
// alone: the same answer leaves it false at first and sets it after "1111".
TEST_F(EntryFixture, RefusedTypedPasswordIsMarkedAndCancelEndsTheEntry) {
    const auto wrong = entryAnswer(5, "房间密码错误");
    hall->dispatch(wrong); // first ask: nothing typed yet
    EXPECT_FALSE(hall->roomPasswordRefused());
    hall->submitRoomPassword(5, "1111");
    hall->dispatch(wrong);
    EXPECT_TRUE(hall->roomPasswordRefused());

    // A new attempt from a link asks afresh, without the mark.
    hall->submitRoomPassword(5, "2222");
    // The room server answer starts a new attempt and forgets that "2222" was submitted, so the
    // next refusal counts as a first ask.
    hall->dispatch(roomServerAnswer(5, 0, 1));
    hall->dispatch(wrong);
    EXPECT_FALSE(hall->roomPasswordRefused());

    view.take();
    port.sent.clear();
    hall->cancelRoomPassword(6); // not the room that asked
    EXPECT_TRUE(view.take().empty());
    hall->cancelRoomPassword(5);
    EXPECT_EQ(view.take(), std::vector<std::string>{"hideEntry"});
    EXPECT_FALSE(hall->roomPasswordRefused());
    hall->submitRoomPassword(5, "8888"); // the prompt is gone: nothing is sent
    EXPECT_TRUE(port.sent.empty());
}

// This path has no waiting time, and at the limit it asks whether to leave a room where the link
// path refuses. Room 5 is already open, so it is activated even though the limit of 2 is reached;
// only room 6 raises the question.
TEST_F(EntryFixture, FromRoomAsksAtTheLimitWithoutTheTwoSecondRule) {
    hall->enterRoomFromRoom(4); // right after another request is fine on this path
    hall->enterRoomFromRoom(5);
    EXPECT_EQ(port.withCode(code::kRoomServerRequest).size(), 2u);
    port.sent.clear();
    view.take();
    view.open = {4, 5};
    hall->enterRoomFromRoom(5);
    hall->enterRoomFromRoom(6);
    EXPECT_EQ(view.take(),
              (std::vector<std::string>{"activate:5", "askLeave:6|您不能进入更多房间，是否退出当前房间？"}));
    EXPECT_TRUE(port.sent.empty());
    // One room has been left, so continuing with room 6 is below the limit and sends the request
    // that the question held back.
    view.open = {4};
    hall->continueEnterRoom(6);
    auto sent = port.withCode(code::kRoomServerRequest);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(proto::RoomServerRequest::decode(sent[0].bytes)->roomId, 6);
}

// The welcome style is a length byte at 1134 and 100 bytes of text from 1135. Length 200 is cut to
// 100, and removing five leading spaces leaves 95 with the text moved to the front. The address
// goes to 1240 and the port to 1244, ending the 1246-byte block.
TEST(RoomInfoPrepare, TrimsWelcomeStyleAndClampsItsLength) {
    std::vector<uint8_t> info(1246, 0xAB);
    info[1134] = 200; // longer than the field: only its 100 bytes count
    std::fill(info.begin() + 1135, info.begin() + 1140, uint8_t(' '));
    prepareRoomInfo(info, test::loopback(0, 0, 7), 20033);
    EXPECT_EQ(info[1134], 95);
    EXPECT_EQ(info[1135], 0xAB);
    EXPECT_EQ(info[1235], 0xAB); // the byte after the field is untouched
    EXPECT_EQ(loadLE<uint32_t>(info.data() + 1240), test::loopback(0, 0, 7));
    EXPECT_EQ(loadLE<uint16_t>(info.data() + 1244), 20033);
    // A buffer of another size must come back unchanged, since the fixed offsets would lie beyond
    // its end.
    std::vector<uint8_t> wrongSize(100, 0);
    prepareRoomInfo(wrongSize, 1, 2);
    EXPECT_EQ(wrongSize, std::vector<uint8_t>(100, 0));
}

} // namespace
} // namespace vel
