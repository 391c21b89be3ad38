// communityd's microphones without sockets: members placed in the demo rooms, commands
// fed to the community, everything sent captured, time on a fake clock.
#include <gtest/gtest.h>

#include "core/gbk.h"
#include "core/text.h"
#include "harness.h"
#include "proto/mic.h"
#include "server/community.h"
#include "server/rights_text.h"

namespace vel::server::testing {
namespace {

using namespace proto;

// One captured datagram: where it was going and a copy of its bytes.
struct Sent {
    Peer to;
    Bytes record;
    // The record code sits in the four bytes at offset 4, so a captured record must hold at least
    // eight bytes.
    int32_t code() const { return loadLE<int32_t>(record.data() + 4); }
};

// Drives a Community directly: place() seats members, feed() hands in a record as if it came from
// a member's socket, and to<T>() reads back what was sent to one member. Answers are in sent as
// soon as feed() returns. The clock moves only through advance(), and time limits are checked
// after an onTick().
class MicRoom : public ::testing::Test {
protected:
    MicRoom() : store(":memory:") {
        store.loadSeed(demoSeed());
        ServerConfig cfg;
        cfg.address = 0x0100007F;
        cfg.randomSeed = 3;
        // Shortens a microphone minute to one second, so a limit of 2 shows up as 2000 ms in the
        // tests.
        cfg.micMinuteMs = 1000;
        community = std::make_unique<Community>(cfg, store, clock,
                                                [this](uint16_t, Peer to, const Bytes& r) { sent.push_back({to, r}); });
    }
    // Places a member in a room with the rights of his level and role there.
    void place(int32_t roomId, int32_t userId, uint8_t level, const char* rights, uint8_t role = 0) {
        // Pushes straight into the member list and skips the join handling, so nothing is
        // announced to the room or the newcomer. The loginKey and ticket formulas must match
        // header(), or the member's records carry the wrong credentials.
        Room* room = community->rooms().room(roomId);
        Member m;
        m.user.userId = userId;
        m.user.levelKind = level;
        m.user.roleKind = role;
        m.user.nickname = gbk(concat({"m", std::to_string(userId)}));
        m.peer = Peer{0x0100007F, uint16_t(userId % 60000)};
        m.loginKey = userId * 7;
        m.lastKeepAlive = clock.tickMs();
        // The rights text must parse, because the result is dereferenced without a check.
        m.rights = *parseRights(rights);
        m.ticket.renew({userId * 11, uint16_t(userId)}); // as a join hands out
        room->members.push_back(m);
        // header() and portOf() look up the room here, so a member must be placed before he sends
        // anything.
        rooms[userId] = roomId;
    }
    // Rebuilds from the user id the numbers that place() stored: for member 3 in room 1001, login
    // key 21 and ticket 33 and 3.
    RoomHeader header(int32_t userId) {
        RoomHeader h;
        h.id = {userId, rooms[userId], userId * 7};
        h.ticketFirst = userId * 11;
        h.ticketSecond = uint16_t(userId);
        return h;
    }
    uint16_t portOf(int32_t userId) { return community->rooms().room(rooms[userId])->port; }
    Peer peerOf(int32_t userId) { return Peer{0x0100007F, uint16_t(userId % 60000)}; }
    // The record arrives on the port of the member's own room and from the address place() gave
    // him.
    void feed(int32_t userId, const Bytes& record) { community->handleDatagram(portOf(userId), peerOf(userId), record); }
    void take(int32_t userId, uint8_t kind) {
        TakeMic t;
        t.header = header(userId);
        t.kind = kind;
        feed(userId, t.encode());
    }
    void leaveMic(int32_t userId) { feed(userId, LeaveMic{header(userId)}.encode()); }
    // Decodes the records of one type sent to a member, oldest first. It scans everything since
    // the test began, so counts accumulate across steps, and a record that fails to decode is left
    // out instead of failing the test.
    template <class T>
    std::vector<T> to(int32_t userId) {
        std::vector<T> out;
        for (const Sent& s : sent)
            if (s.to == peerOf(userId) && s.code() == T::kCode)
                if (auto r = T::decode(s.record)) out.push_back(*r);
        return out;
    }
    // Gives -999 when no answer was sent at all, which keeps a dropped request apart from a
    // refused one.
    int32_t lastTakeResult(int32_t userId) {
        auto a = to<TakeMicAnswer>(userId);
        return a.empty() ? -999 : a.back().result;
    }
    MicServer& mics() { return community->rooms().mics(); }
    bool mayView(int32_t viewer, int32_t member) { return community->rooms().mayView(viewer, member); }

    FakeClock clock{10000};
    Store store;
    std::unique_ptr<Community> community;
    std::vector<Sent> sent;
    std::map<int32_t, int32_t> rooms;
};

// Enough for a public microphone (kind 1) and for the queue (kind 6), but kind 2 is refused.
constexpr const char* kMember = "mics=66";
// Also allows the private kinds 2, 3 and 4, and asking to watch a one-to-one microphone.
constexpr const char* kVip = "video mics=126";

// Taking a public microphone opens the holder to viewers in the same room without any request from
// them; leaving it closes that access again.
TEST_F(MicRoom, PublicMicrophoneGrantAndRelayAccess) {
    // The two ports differ so the test can tell them apart: the holder is told 8600 to send to,
    // the others 8500 to receive from.
    mics().setRelay({0x0100007F, 8500, 8600});
    place(1001, 1, 15, kMember);
    place(1001, 2, 15, kMember);
    place(1002, 3, 15, kMember);
    take(1, 1);
    EXPECT_EQ(lastTakeResult(1), 0);
    ASSERT_EQ(to<MicGranted>(1).size(), 1u);
    EXPECT_EQ(to<MicGranted>(1)[0].relayPort, 8600);
    auto seen = to<MicTaken>(2);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].newKind, 1);
    EXPECT_EQ(seen[0].publicIndex, 0);
    EXPECT_EQ(seen[0].relayPort, 8500);
    EXPECT_EQ(seen[0].timeLimit, mic::kNotFreeLimitMs); // the demo microphones are not free
    EXPECT_EQ(community->rooms().room(1001)->member(1)->user.micKind, 1);

    EXPECT_TRUE(mayView(2, 1));
    EXPECT_FALSE(mayView(3, 1)); // in another room
    EXPECT_FALSE(mayView(99, 1)); // in no room
    EXPECT_FALSE(mayView(1, 1));
    // Asking for the kind he already holds is answered with 7 and the microphone stays his.
    take(1, 1);
    EXPECT_EQ(lastTakeResult(1), 7);
    leaveMic(1);
    EXPECT_FALSE(mayView(2, 1));
    ASSERT_EQ(to<MicLeft>(2).size(), 1u);
    EXPECT_EQ(to<MicLeft>(2)[0].publicIndex, 0);
}

TEST_F(MicRoom, RefusalsByKindAndRights) {
    place(1001, 1, 15, kMember);
    take(1, 5); // paid: not offered
    EXPECT_EQ(lastTakeResult(1), 1);
    take(1, 2); // private: not in a plain member's rights
    EXPECT_EQ(lastTakeResult(1), 1);
    take(1, 0); // no kind: dropped
    take(1, 9);
    // Still the two answers from kinds 5 and 2: kinds 0 and 9 produced none.
    EXPECT_EQ(to<TakeMicAnswer>(1).size(), 2u);
    EXPECT_TRUE(to<MicGranted>(1).empty());
}

// Both kinds of room: where the room queues by itself, a request for a full set of public
// microphones waits in the queue (8) and is promoted with reason 12; elsewhere it is refused (6).
TEST_F(MicRoom, QueueFillsAndPromotes) {
    for (int32_t id = 1; id <= 5; ++id) place(1001, id, 15, kMember);
    for (int32_t id = 11; id <= 14; ++id) place(1005, id, 15, kMember);
    // Three takers fill the public microphones of each room in order, so in room 1001 members 1, 2
    // and 3 hold indexes 0, 1 and 2.
    for (int32_t id : {1, 2, 3, 11, 12, 13}) take(id, 1);
    take(4, 1);
    take(5, 1);
    take(14, 1);
    EXPECT_EQ(lastTakeResult(4), 8);
    EXPECT_EQ(lastTakeResult(14), 6);
    EXPECT_EQ(mics().queue(1001), (std::vector<int32_t>{4, 5}));
    // A second request while waiting is answered with 2 and does not add him to the queue twice.
    take(4, 1);
    EXPECT_EQ(lastTakeResult(4), 2);

    // Index 1 falls free and goes to 4, the head of the queue, leaving 5 waiting.
    leaveMic(2);
    EXPECT_EQ(mics().holder(1001, 1), 4);
    EXPECT_EQ(mics().queue(1001), std::vector<int32_t>{5});
    // Member 1 hears of two departures: 2 leaving the microphone, then 4 leaving the queue for it.
    auto left = to<MicLeft>(1);
    ASSERT_GE(left.size(), 2u);
    EXPECT_EQ(left.back().memberId, 4);
    EXPECT_EQ(left.back().reason, 12);
    EXPECT_EQ(left.back().actorId, -3);
    EXPECT_EQ(to<MicGranted>(4).size(), 1u);

    // Leaving the room frees the microphone for the next in the queue.
    LeaveRoom leave{header(3)};
    feed(3, leave.encode());
    EXPECT_EQ(mics().holder(1001, 2), 5);
    EXPECT_TRUE(mics().queue(1001).empty());

    // A member on a microphone who asks for the queue leaves it to the one already waiting.
    place(1001, 6, 15, kMember);
    take(6, 1);
    // Member 1 gives up index 0, which goes to 6, and only then waits himself; were he queued
    // first, the outcome would depend on his place.
    take(1, 6);
    EXPECT_EQ(mics().holder(1001, 0), 6);
    EXPECT_EQ(mics().queue(1001), std::vector<int32_t>{1});
}

TEST_F(MicRoom, SilentMemberLeavesHisMicrophoneForABadConnection) {
    place(1001, 1, 15, kMember);
    place(1001, 2, 15, kMember);
    take(1, 1);
    // Puts member 2's last sign of life at 210000. After the advance the clock reads 310001, so
    // member 1 has been silent for 300001 ms but member 2 for only 100001, and he is still there
    // to be told.
    community->rooms().room(1001)->member(2)->lastKeepAlive = clock.tickMs() + 200000;
    clock.advance(300001);
    community->onTick();
    EXPECT_EQ(mics().holder(1001, 0), 0);
    ASSERT_EQ(to<MicLeft>(2).size(), 1u);
    EXPECT_EQ(to<MicLeft>(2)[0].reason, 2);
    EXPECT_FALSE(mayView(2, 1));
}

TEST_F(MicRoom, FreeMicrophoneTimeRunsOutOnTheFakeClock) {
    std::string error;
    ASSERT_TRUE(community->rooms().changeInfo(1005, {{"micflags", "63"}, {"freemic", "2"}}, error)) << error;
    place(1005, 1, 15, kMember);
    place(1005, 2, 15, kMember);
    take(1, 1);
    // Two free minutes at 1000 ms each.
    ASSERT_EQ(to<MicTaken>(2).back().timeLimit, 2000);
    clock.advance(1500);
    community->onTick();
    EXPECT_EQ(mics().holder(1005, 0), 1);
    // 2100 ms have now passed since the take, beyond the 2000 allowed.
    clock.advance(600);
    community->onTick();
    EXPECT_EQ(mics().holder(1005, 0), 0);
    ASSERT_FALSE(to<MicLeft>(2).empty());
    EXPECT_EQ(to<MicLeft>(2).back().reason, 1);
    EXPECT_EQ(to<MicLeft>(2).back().actorId, -3);

    // Added time (an owner's right) moves the end.
    place(1005, 3, 15, "mictime mics=66");
    take(2, 1);
    AddMicTime add;
    add.header = header(3);
    add.memberId = 2;
    feed(3, add.encode());
    EXPECT_EQ(to<AddMicTimeAnswer>(3).back().result, 0);
    EXPECT_EQ(to<MicTimeAdded>(1).size(), 1u);
    // Without the added time, member 2 would have lost the microphone at 2000 ms; at 2500 he still
    // has it, and at 7500 the extended time is over as well.
    clock.advance(2500);
    community->onTick();
    EXPECT_EQ(mics().holder(1005, 0), 2);
    clock.advance(5000);
    community->onTick();
    EXPECT_EQ(mics().holder(1005, 0), 0);

    // Closing an open microphone takes its holder off (13) and tells everyone (9015).
    take(1, 1);
    ASSERT_TRUE(community->rooms().changeInfo(1005, {{"micflags", "62"}}, error));
    EXPECT_EQ(to<MicPanelEnabled>(2).back().open, 0);
    EXPECT_EQ(to<MicLeft>(2).back().reason, 13);
}

// The actor needs the right and must not be outranked by the target; a target who may not take a
// public microphone gives a different refusal, -2.
TEST_F(MicRoom, PullOnAndOffFollowRank) {
    place(1001, 1, 15, kMember);
    place(1001, 2, 15, "invite=* mics=66", 13); // administrator
    place(1001, 3, 1, "invite=* mics=126");      // site staff
    place(1001, 4, 16, "mics=64");               // tourist
    PullOnMic on;
    on.header = header(2);
    on.memberId = 4;
    feed(2, on.encode());
    EXPECT_EQ(to<PullOnAnswer>(2).back().result, -2);
    on.memberId = 3;
    feed(2, on.encode());
    EXPECT_EQ(to<PullOnAnswer>(2).back().result, 1); // outranks the actor
    on.memberId = 1;
    feed(2, on.encode());
    EXPECT_EQ(to<PullOnAnswer>(2).back().result, 0);
    EXPECT_EQ(mics().holder(1001, 0), 1);
    EXPECT_EQ(to<MicGranted>(1).size(), 1u);
    // Taken by value, since the vector that to() returns is gone after this statement.
    auto t = to<MicTaken>(1).back();
    EXPECT_EQ(t.secondId, 2); // the actor
    EXPECT_EQ(t.firstId, 1);

    PullOffMic off;
    off.header = header(1);
    off.memberId = 2;
    feed(1, off.encode()); // a plain member cannot
    // Now there is a microphone to take off, so the refusal checked below rests on the actor's
    // missing right.
    take(2, 1);
    off.memberId = 2;
    feed(1, off.encode());
    EXPECT_EQ(to<PullOffAnswer>(1).back().result, 1);
    off.header = header(2);
    off.memberId = 1;
    feed(2, off.encode());
    EXPECT_EQ(to<PullOffAnswer>(2).back().result, 0);
    EXPECT_EQ(to<MicLeft>(1).back().reason, 3);
}

// Unlike a public microphone, a private one shows its holder to nobody until a viewer's request is
// granted. The friendship used below is not set up here, so these ids have to match the demo seed.
TEST_F(MicRoom, PrivateMicrophonesOneToOneFriendsAndConfirmation) {
    place(1001, 10000, 15, kVip, 5);
    place(1001, 10002, 20, kVip);
    place(1001, 10003, 20, kVip);
    place(1001, 10004, 15, kMember);
    take(10000, 2);
    EXPECT_EQ(to<MicGranted>(10000).back().kind, 2);
    EXPECT_EQ(mics().privateKind(1001, 10000), 2);
    EXPECT_FALSE(mayView(10003, 10000));
    VideoRequest req;
    req.header = header(10003);
    req.ownerId = 10000;
    feed(10003, req.encode());
    EXPECT_EQ(to<PrivateMicConnected>(10003).size(), 1u);
    EXPECT_EQ(to<ViewerWatching>(10000).back().viewerId, 10003);
    EXPECT_TRUE(mayView(10003, 10000));
    req.header = header(10004); // no one-to-one right
    feed(10004, req.encode());
    EXPECT_EQ(to<VideoRequestFailed>(10004).back().reason, 2);

    // Friends only: 10002 is a friend, 10003 is not.
    take(10000, 3);
    req.header = header(10002);
    feed(10002, req.encode());
    EXPECT_TRUE(mayView(10002, 10000));
    req.header = header(10003);
    feed(10003, req.encode());
    EXPECT_EQ(to<VideoRequestFailed>(10003).back().reason, 2);

    // Confirmation: asked, then accepted for one and refused for another.
    take(10000, 4);
    // Ends the access 10002 gained as a friend, so the checks below show that a request alone
    // grants nothing until the owner accepts.
    StopWatching stop;
    stop.id = header(10002).id;
    stop.ownerId = 10000;
    feed(10002, stop.encode());
    EXPECT_FALSE(mayView(10002, 10000));
    req.header = header(10002);
    feed(10002, req.encode());
    EXPECT_EQ(to<VideoRequestFrom>(10000).back().confirm, 1);
    EXPECT_FALSE(mayView(10002, 10000));
    VideoAnswer ans;
    ans.id = header(10000).id;
    ans.requesterId = 10002;
    ans.accept = 1;
    feed(10000, ans.encode());
    EXPECT_TRUE(mayView(10002, 10000));
    EXPECT_EQ(to<VideoAnswerFrom>(10002).back().accepted, 1);
    feed(10000, ans.encode()); // no request left: dropped
    EXPECT_EQ(to<VideoAnswerFrom>(10002).size(), 1u);

    // The owner forbids a viewer; then leaves: every grant ends.
    ForbidViewer f;
    f.id = header(10000).id;
    f.viewerId = 10003;
    feed(10000, f.encode());
    EXPECT_FALSE(mayView(10003, 10000));
    EXPECT_EQ(to<WatchForbidden>(10003).size(), 1u);
    leaveMic(10000);
    EXPECT_FALSE(mayView(10002, 10000));
    EXPECT_EQ(to<VideoClosed>(10002).size(), 1u);
    // A private microphone has no public index, so its end is announced with -1, even to a member
    // who was not watching.
    EXPECT_EQ(to<MicLeft>(10004).back().publicIndex, -1);
}

TEST_F(MicRoom, QueueMovesDetailsAndStaleInput) {
    place(1001, 1, 15, "queue mics=66", 13);
    for (int32_t id = 2; id <= 6; ++id) place(1001, id, 15, kMember);
    for (int32_t id = 1; id <= 6; ++id) take(id, 1);
    EXPECT_EQ(mics().queue(1001), (std::vector<int32_t>{4, 5, 6}));
    MoveInQueue mv;
    mv.header = header(1);
    mv.memberId = 6;
    // Move 0 brings the member to the front; the others keep their order.
    mv.move = 0;
    feed(1, mv.encode());
    EXPECT_EQ(mics().queue(1001), (std::vector<int32_t>{6, 4, 5}));
    EXPECT_EQ(to<QueuePositionChanged>(2).back().memberId, 6);
    // An unknown move, and then a member who is not in the queue, must leave the order as it was.
    mv.move = 9;
    feed(1, mv.encode());
    mv.memberId = 77;
    mv.move = 1;
    feed(1, mv.encode());
    EXPECT_EQ(mics().queue(1001), (std::vector<int32_t>{6, 4, 5}));
    mv.header = header(2); // no right
    mv.memberId = 5;
    feed(2, mv.encode());
    EXPECT_EQ(to<QueueMoveAnswer>(2).back().result, 1);

    MicDetailsRequest d;
    d.id = header(2).id;
    d.memberId = 1;
    d.ticketFirst = header(2).ticketFirst;
    d.ticketSecond = header(2).ticketSecond;
    feed(2, d.encode());
    ASSERT_EQ(to<MicDetails>(2).size(), 1u);
    EXPECT_EQ(to<MicDetails>(2)[0].entry.publicIndex, 0);
    d.ticketFirst = 1234; // stale ticket: dropped
    feed(2, d.encode());
    EXPECT_EQ(to<MicDetails>(2).size(), 1u);

    // A member who joins later is told the microphones and the queue.
    Member* late = nullptr;
    place(1001, 9, 15, kMember);
    // Looked up after place(), because adding to the member list may move its elements and
    // invalidate earlier pointers.
    late = community->rooms().room(1001)->member(9);
    // Called by hand because place() bypasses the join that would otherwise lead here.
    mics().memberJoined(*community->rooms().room(1001), *late);
    ASSERT_EQ(to<MicStatusRefresh>(9).size(), 1u);
    EXPECT_EQ(to<MicStatusRefresh>(9)[0].entries.size(), 6u);
    EXPECT_EQ(to<MicQueueList>(9).back().userIds, (std::vector<int32_t>{6, 4, 5}));
}

} // namespace
} // namespace vel::server::testing
