// A watched room link: an idle or lost room server noticed within seconds, own lines that
// the server never acknowledged marked, and the 300-second rule left as it was.
#include <gtest/gtest.h>

#include <deque>

#include "room_fixture.h"

namespace vel::test {
namespace {

using Link = RoomFixture;

const FontSpec kFont{"宋体", 12, 0, 0};
const char* const kLostLine = "sys 2 0 与房间服务器的连接中断，正在等待恢复；此时发出的消息可能无法送达。";
const char* const kBackLine = "sys 2 0 与房间服务器的连接已恢复。";

void tick(FakeClock& clock, RoomSession& room, uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += RoomSession::kTickMs) {
        clock.advance(RoomSession::kTickMs);
        room.onTick();
    }
}

TEST_F(Link, SilentServerIsReportedWithinTenSecondsAndAnswersClearIt) {
    room.WatchLink();
    start();
    ++port.heard; // the join is acknowledged
    tick(clock, room, 30);
    const uint32_t lastHeard = clock.tickMs();
    while (events.links.empty() && clock.tickMs() - lastHeard < 20000) tick(clock, room, 30);
    EXPECT_EQ(events.links, std::vector<bool>{true});
    EXPECT_LE(clock.tickMs() - lastHeard, 10000u);
    // The idle link was tried with one keep-alive (carrying the ticket), not a stream of them.
    EXPECT_EQ(port.count(proto::code::kKeepAlive), 1);
    EXPECT_EQ(sink.log, std::vector<std::string>{kLostLine});
    ++port.heard;
    tick(clock, room, 30);
    EXPECT_EQ(events.links, (std::vector<bool>{true, false}));
    EXPECT_EQ(sink.log.back(), kBackLine);
}

TEST_F(Link, NoProbeRightBeforeTheRegularKeepAlive) {
    // Two renewals of the ticket within one round trip would leave commands carrying the
    // first refused. A server answering after 0.1 to 2.5 s, so the probes fall on every
    // phase of the keep-alive period: never two keep-alives within 1 s.
    room.WatchLink();
    start();
    ++port.heard; // the join is acknowledged
    const uint32_t delays[] = {100, 700, 1300, 2500, 400, 1900};
    std::vector<uint32_t> times;
    std::deque<uint32_t> due;
    size_t seen = 0;
    for (int i = 0; i < 30000; ++i) {
        tick(clock, room, RoomSession::kTickMs);
        for (; seen < port.sent.size(); ++seen) {
            if (port.sent[seen].code() != proto::code::kKeepAlive) continue;
            times.push_back(clock.tickMs());
            due.push_back(clock.tickMs() + delays[times.size() % 6]);
        }
        while (!due.empty() && due.front() <= clock.tickMs()) {
            due.pop_front();
            ++port.heard;
            port.inbox.push_back(proto::KeepAliveAnswer{1, 2}.encode());
        }
    }
    ASSERT_GT(times.size(), 100u);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 1000u) << i;
    EXPECT_TRUE(events.links.empty());
}

TEST_F(Link, OwnLinesNeverAcknowledgedAreMarkedOthersAreNot) {
    room.WatchLink();
    start();
    addMembers({user(5, "小红")});
    room.SetTimeSource([] { return std::string("9:05:07"); });
    room.SendChatLine(5, false, "one", kFont, false);
    tick(clock, room, 60);
    ++port.heard; // acknowledged
    tick(clock, room, 6000);
    // The server goes quiet: a line typed now is never acknowledged.
    room.SetTimeSource([] { return std::string("9:05:20"); });
    room.SendChatLine(5, true, "two", kFont, false);
    tick(clock, room, 6000);
    ++port.heard; // the server comes back after the channel gave the line up
    tick(clock, room, 60);
    std::vector<std::string> marks;
    for (const auto& l : sink.log)
        if (l.rfind("sys 3", 0) == 0) marks.push_back(l);
    EXPECT_EQ(marks, std::vector<std::string>{"sys 3 0 未送达：您在9:05:20发给小红的消息没有得到房间服务器的确认。"});
    EXPECT_EQ(events.links, (std::vector<bool>{true, false}));
}

TEST_F(Link, UnansweredJoinIsReportedAndThe300SecondRuleStillEndsTheStay) {
    for (bool watched : {false, true}) {
        FakePort p;
        RecordingEvents ev;
        RoomSession r(cfg, p, clock, sink, ev, castle, phrases);
        if (watched) r.WatchLink();
        r.Start(conn, info);
        const uint32_t from = clock.tickMs();
        for (int i = 0; i < 900; ++i) { // 27 s: before the first regular keep-alive
            clock.advance(RoomSession::kTickMs);
            r.onTick();
        }
        // The unanswered join already says the server is silent: no probe is added to it.
        EXPECT_EQ(p.count(proto::code::kKeepAlive), 0);
        EXPECT_EQ(ev.links, watched ? std::vector<bool>{true} : std::vector<bool>{});
        while (ev.leaves.empty() && clock.tickMs() - from < 400000) {
            clock.advance(RoomSession::kTickMs);
            r.onTick();
        }
        EXPECT_EQ(ev.leaves, std::vector<std::string>{"因网络连接超时退出房间！"}) << watched;
        EXPECT_GT(clock.tickMs() - from, RoomSession::kSilenceLimitMs);
        EXPECT_LT(clock.tickMs() - from, RoomSession::kSilenceLimitMs + 31000);
        EXPECT_EQ(ev.links, watched ? std::vector<bool>{true} : std::vector<bool>{});
    }
}

} // namespace
} // namespace vel::test
