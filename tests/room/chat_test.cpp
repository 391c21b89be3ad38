// Chat rules before sending, chat lines received, notices, fun words and dice.
#include <gtest/gtest.h>

#include "room_fixture.h"

namespace vel::test {
namespace {

using Chat = RoomFixture;

const FontSpec kFont{"宋体", 12, 0xFF, 0b101};

TEST_F(Chat, PermissionBitsTable) {
    struct Case { uint8_t level, role; bool whisper; const char* refusal; };
    const Case cases[] = {
        {15, 0, false, nullptr},
        {15, 0, true, "sys 3 0 本房间不允许注册用户私聊！您所发送的信息未发出！"},
        {15, 13, true, nullptr},  // a room role lifts the registered-member bits
        {16, 0, false, nullptr},
        {16, 0, true, nullptr},
        {3, 0, true, nullptr},
    };
    // Only bit 1 is clear, and of the cases above only the whisper from level 15 without a role is
    // refused. Levels 16 and 3 whisper freely with the same mask, so that bit does not concern
    // them.
    info.chatPermissions = 0b1101;
    for (const auto& c : cases) {
        conn.levelKind = c.level;
        conn.roleKind = c.role;
        // The level and role are set before start(). A refused case expects port.sent to be empty
        // although the case before it sent a line, so start() must leave no earlier traffic
        // behind. The log is cleared here by hand, since it carries over from one start() to the
        // next.
        start();
        sink.log.clear();
        room.users().AddUser(user(5, "对方"));
        room.SendChatLine(5, c.whisper, "hi", kFont, false);
        if (c.refusal) {
            // Comparing the whole log also proves that the refused line was not shown as if it had
            // been sent.
            EXPECT_EQ(sink.log, std::vector<std::string>{c.refusal});
            EXPECT_TRUE(port.sent.empty());
        } else {
            EXPECT_EQ(port.count(proto::code::kChat), 1) << int(c.level) << c.whisper;
        }
    }
    // Now bits 2 and 3 are clear, and a public line from level 16 is refused. Role 13, which
    // rescued level 15 in the table, makes no difference here.
    info.chatPermissions = 0b0011;
    conn.levelKind = 16;
    conn.roleKind = 13; // tourists are checked whatever the role
    start();
    sink.log.clear();
    room.SendChatLine(0, false, "hi", kFont, false);
    EXPECT_EQ(sink.log, std::vector<std::string>{"sys 3 0 本房间不允许游客公聊！您所发送的信息未发出！"});
}

TEST_F(Chat, ReceiverMissingThenMuted) {
    start();
    // User 42 was never added, so the line stops at the receiver check. The muted line below goes
    // to receiver 0, everyone, which needs no user in the list and therefore reaches the mute
    // check.
    room.SendChatLine(42, false, "hi", kFont, false);
    conn.muted = 1;
    start();
    room.SendChatLine(0, false, "hi", kFont, false);
    EXPECT_EQ(sink.log, (std::vector<std::string>{"sys 2 0 此人已不在房间！",
                                                  "sys 3 0 您已被禁言，不能发送聊天消息！"}));
    EXPECT_TRUE(port.sent.empty());
}

TEST_F(Chat, IntervalForPlainMembersFromCreation) {
    info.chatInterval = 5;
    start();
    const std::string refused = "sys 3 0 注册用户的公聊间隔时间还没有到！您所发送的信息未发出！";
    // The interval is in seconds, the clock in milliseconds, and the first wait counts from
    // start(). At 4999 ms the line is refused; one more millisecond makes 5000, which is already
    // enough.
    clock.advance(4999);
    room.SendChatLine(0, true, "a", kFont, false); // whispers count too
    EXPECT_EQ(sink.log.back(), refused);
    clock.advance(1);
    room.SendChatLine(0, false, "b", kFont, false);
    EXPECT_EQ(port.count(proto::code::kChat), 1);
    clock.advance(3000);
    room.SendChatLine(0, false, "c", kFont, false);
    EXPECT_EQ(sink.log.back(), refused);
    clock.advance(2000); // 5 s after the first line: the refusal did not reset the timer
    room.SendChatLine(0, false, "d", kFont, false);
    EXPECT_EQ(port.count(proto::code::kChat), 2);
}

TEST_F(Chat, SentLineIsShownAndEncoded) {
    start();
    room.users().AddUser(user(5, "对方"));
    room.SendChatLine(5, true, "你好<b>x</b>", kFont, true);
    // The own line appears at once, without a server answer. In the log text "w" marks a whisper
    // and "a" an automatic reply.
    EXPECT_EQ(sink.log, std::vector<std::string>{"private 我(100)->对方(5) w a 9:05:07 你好<b>x</b>"});
    auto c = proto::ChatSend::decode(port.last(proto::code::kChat)->bytes);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->header.id, (proto::RoomIdentity{kOwnId, kRoomId, 77}));
    EXPECT_EQ(c->receiverId, 5);
    EXPECT_EQ(c->time, "9:05:07");
    EXPECT_EQ(c->whisper, 1);
    EXPECT_EQ(c->autoReply, 1);
    // Text is converted to GBK on its way to the wire, so expected strings must pass through gbk()
    // as well.
    EXPECT_EQ(c->font, (proto::ChatFont{gbk("宋体"), 12, 0xFF, 0b101}));
    EXPECT_EQ(c->message, gbk("你好<b>x</b>"));
}

TEST_F(Chat, LongTextIsCutAfterTheMessageBox) {
    start();
    room.SendChatLine(0, false, std::string(1500, 'x'), kFont, false);
    EXPECT_EQ(events.boxes, std::vector<std::string>{"提示|你发送的文本内容过大,将自动截断"});
    auto c = proto::ChatSend::decode(port.last(proto::code::kChat)->bytes);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->message, std::string(1000, 'x'));
    // The message length is a 32-bit little-endian field at offset 71, and the text follows at 75,
    // the fixed size of this record. It must hold the length after the cut, 1000, not 1500.
    EXPECT_EQ(loadLE<int32_t>(port.last(proto::code::kChat)->bytes.data() + 71), 1000);
    // A double-byte character across the limit is left out whole.
    room.SendChatLine(0, false, std::string(999, 'y') + "字字", kFont, false);
    c = proto::ChatSend::decode(port.last(proto::code::kChat)->bytes);
    ASSERT_TRUE(c);
    // The limit counts GBK bytes. The first 字 would take bytes 1000 and 1001, so the text ends at
    // 999 rather than keeping half a character.
    EXPECT_EQ(c->message, std::string(999, 'y'));
}

TEST_F(Chat, ReceivedChatLines) {
    start();
    // User 7 is left out on purpose, for the case whose sender is not present.
    addMembers({user(5, "甲"), user(6, "乙"), user(kOwnId, "我")});
    struct Case { int32_t from, to; uint8_t whisper; const char* shown; bool attention; };
    const Case cases[] = {
        {5, 6, 1, nullptr, false},                                  // whisper between others
        {5, 6, 0, "public 甲(5)->乙(6) 1:02:03 hey", false},
        {5, 0, 0, "public 甲(5)->大家(0) 1:02:03 hey", false},
        {kOwnId, 6, 0, nullptr, false},                             // own line: shown when sent
        {5, kOwnId, 1, "private 甲(5)->我(100) w 1:02:03 hey", true},
        {7, 6, 0, nullptr, false},                                  // sender not present
    };
    for (const auto& c : cases) {
        // Log and counters are reset for each case, since the checks below expect exact values
        // rather than differences.
        sink.log.clear();
        events.attentions = 0;
        events.linesShown = 0;
        proto::ChatLine line;
        line.senderId = c.from;
        line.receiverId = c.to;
        line.whisper = c.whisper;
        line.time = "1:02:03";
        line.message = "hey";
        receive(line);
        if (c.shown) EXPECT_EQ(sink.log, std::vector<std::string>{c.shown}) << c.from << "->" << c.to;
        else EXPECT_TRUE(sink.log.empty()) << c.from << "->" << c.to;
        // Only the line addressed to the own id asks for attention; public lines between others
        // are shown without it.
        EXPECT_EQ(events.attentions, c.attention ? 1 : 0);
        EXPECT_EQ(events.linesShown, c.shown ? 1 : 0) << c.from << "->" << c.to; // what is shown, once
    }
    // 19014: sender at 16, receiver at 20; shown whatever the whisper flag.
    sink.log.clear();
    proto::WhisperLine w;
    w.senderId = 5;
    w.receiverId = 6;
    w.whisper = 1;
    w.time = "1:02:03";
    w.message = "psst";
    events.linesShown = 0;
    receive(w);
    // The same whisper from 5 to 6 was dropped as a ChatLine in the first case. As a WhisperLine
    // it is shown in the public area and keeps its "w" mark.
    EXPECT_EQ(sink.log, std::vector<std::string>{"public 甲(5)->乙(6) w 1:02:03 psst"});
    EXPECT_EQ(events.linesShown, 1);
}

TEST_F(Chat, RefusalsAnnouncementsAndNotices) {
    start();
    // Four reasons are received but only three lines are expected: reason 4 adds nothing to the
    // log.
    for (int32_t reason : {1, 2, 3, 4}) receive(proto::ChatRefusal{reason});
    // Tags are removed whole and the text ends at the line break, so "more" is not shown.
    receive(proto::Announcement{gbk("<a href=x>停机</a>维护\r\nmore")});
    room.PublishNotice("公告");
    conn.roleRights.publishNotice = 1;
    start();
    room.PublishNotice("公告");
    // In the publisher's name only the angle brackets go and their content stays, unlike in the
    // announcement: "<坏>名字" becomes 坏名字. The part after the line break is dropped here too.
    receive(proto::NoticePublished{9, gbk("<坏>名字\r\n尾"), gbk("通知")});
    EXPECT_EQ(sink.log, (std::vector<std::string>{
                            "sys 2 1 用户等级小于本房间公聊最低用户等级,请升级会员！",
                            "sys 2 1 用户等级小于本房间私聊最低用户等级,请升级会员！",
                            "sys 2 1 巡管号码禁止聊天！",
                            "html <font style=\"font:10pt 宋体;color:#ff0000\">系统公告：停机维护</FONT></BR>",
                            "sys 1 0 您没有发房间公告的权限！",
                            "pay 0 <img src=\"/app/Picture/Room/RoomNotify.gif\" />通知[坏名字(9)发布]"}));
    auto n = proto::PublishNotice::decode(port.last(proto::code::kPublishNotice)->bytes);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->html, gbk("公告"));
    // The attempt without the right must not reach the port; only the one made after the right was
    // granted counts.
    EXPECT_EQ(port.count(proto::code::kPublishNotice), 1);
}

TEST_F(Chat, FunWords) {
    start();
    addMembers({user(5, "甲"), user(kOwnId, "我")});
    room.SendFunWord(5, 4003);
    // 1500 of the 2000 ms have passed; the remaining 500 ms are reported as 1 second.
    clock.advance(1500);
    room.SendFunWord(5, 4004);
    EXPECT_EQ(port.count(proto::code::kFunWord), 1);
    EXPECT_EQ(sink.log, std::vector<std::string>{"sys 2 1 发送系统语言时间间隔为2秒，现在还有1秒。"});
    auto f = proto::FunWordSend::decode(port.last(proto::code::kFunWord)->bytes);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->receiverId, 5);
    EXPECT_EQ(f->number, 4003);
    EXPECT_EQ(room.timeouts().Count(), 1);
    // Answer 2 is a failure: it clears the pending timeout and logs that the receiver has left.
    receive(proto::FunWordAnswer{2, 5});
    EXPECT_EQ(room.timeouts().Count(), 0);
    clock.advance(500);
    // Exactly 2000 ms after the first word this one goes out, so the refused attempt did not
    // restart the interval. User 6 is not in the room, yet the word is sent and left unanswered.
    // No timeout was pending before it, so the timeout line after 10 s can only come from here.
    room.SendFunWord(6, 1);
    clock.advance(10000);
    room.onTick();
    // The interval refusal was already checked above and would shift the comparison.
    sink.log.erase(sink.log.begin());
    EXPECT_EQ(sink.log, (std::vector<std::string>{"sys 2 0 接受趣语用户已经退出房间，发送失败",
                                                  "sys 2 0 网络超时!请稍候再试!"}));

    sink.log.clear();
    // Number 12 arrives as a phrase in the private area, while the own line with 4001 is logged as
    // an interest entry. The third line names user 77, who is not present, and is dropped.
    receive(proto::FunWordLine{5, kOwnId, 12, ""});
    receive(proto::FunWordLine{kOwnId, 5, 4001, ""});
    receive(proto::FunWordLine{5, 77, 12, ""});
    EXPECT_EQ(sink.log, (std::vector<std::string>{"private 甲(5)->我(100) a 9:05:07 phrase12",
                                                  "interest 100 我 甲 4001"}));
    EXPECT_EQ(sink.lastLine.font, (FontSpec{"", -1, 0, 0}));
    // Only the phrase sent to the own id counts; the own outgoing line does not.
    EXPECT_EQ(events.attentions, 1);
}

TEST_F(Chat, Dice) {
    start();
    room.RollDice();
    EXPECT_EQ(sink.log, std::vector<std::string>{"sys 1 0 提示：您的等级不够，请升级VIP！"});
    conn.roleKind = 13; // level kind 15 with a room role passes
    start();
    room.RollDice();
    // After 1200 ms, 3800 ms remain and are reported as 4 seconds. The next 3800 ms make exactly
    // 5000 since the first roll, so the third is accepted and two rolls are sent. Unlike the chat
    // interval, this one does not delay the first roll after start().
    clock.advance(1200);
    room.RollDice();
    clock.advance(3800);
    room.RollDice();
    EXPECT_EQ(sink.log.back(), "sys 2 1 骰子时间间隔为5秒，现在还有4秒。");
    ASSERT_EQ(port.count(proto::code::kRollDice), 2);
    const auto& b = port.last(proto::code::kRollDice)->bytes;
    EXPECT_EQ(b.size(), 32u);
    EXPECT_EQ(loadLE<int32_t>(b.data() + 16), 77);
    addMembers({user(5, "甲")});
    receive(proto::DiceResult{5, 3, 6});
    // User 8 is not in the room, so this result adds no line and the last entry is still that of
    // user 5.
    receive(proto::DiceResult{8, 1, 1});
    EXPECT_EQ(sink.log.back(), "dice 甲(5) 掷出骰子 3 6");
}

TEST_F(Chat, CollectRoom) {
    conn.levelKind = 16;
    start();
    room.CollectRoom();
    EXPECT_EQ(sink.log, std::vector<std::string>{"sys 1 0 游客不能收藏房间！"});
    EXPECT_TRUE(port.sent.empty());
    conn.levelKind = 15;
    start();
    room.CollectRoom();
    ASSERT_EQ(port.count(proto::code::kCollectRoom), 1);
    const auto& b = port.last(proto::code::kCollectRoom)->bytes;
    EXPECT_EQ(b.size(), 26u);
    // The first eight bytes are the envelope, magic and code; own id, room id and 77 follow as
    // 32-bit little-endian values.
    EXPECT_EQ(loadLE<int32_t>(b.data() + 8), kOwnId);
    EXPECT_EQ(loadLE<int32_t>(b.data() + 12), kRoomId);
    EXPECT_EQ(loadLE<int32_t>(b.data() + 16), 77);
    sink.log.clear();
    // Result 0 is reported as success and 2 as failure.
    receive(proto::RoomCollected{kRoomId, 0});
    receive(proto::RoomCollected{kRoomId, 2});
    EXPECT_EQ(sink.log, (std::vector<std::string>{"sys 1 0 收藏555房间成功！", "sys 1 0 收藏555房间失败！"}));
}

} // namespace
} // namespace vel::test
