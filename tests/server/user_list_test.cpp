// Rooms larger than one user list message: the community driven directly, without sockets.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "core/gbk.h"
#include "harness.h"
#include "proto/hall.h"
#include "server/community.h"
#include "server/store.h"

namespace vel::server::testing {
namespace {

// One outgoing record as the community handed it to the send callback; it is stored by value, so
// it can still be read after the callback returns.
struct Sent {
    uint16_t localPort;
    Peer to;
    Bytes record;
};

// Tourists sign in, enter and join one after another until the room is full. The last one to join
// gets the longest list, and one more is refused at entry.
TEST(ServerRoomSize, UserListGoesOutInPartsBeyondOneMessage) {
    FakeClock clock(5000);
    Store store(":memory:");
    store.loadSeed(demoSeed());
    ServerConfig cfg;
    cfg.address = ipv4(127, 220, 3, 1);
    cfg.randomSeed = 7;
    cfg.touristsPerAddress = 1000; // every tourist comes from one test address
    std::vector<Sent> out;
    Community c(cfg, store, clock, [&](uint16_t lp, Peer to, const Bytes& r) { out.push_back({lp, to, r}); });
    constexpr int kMembers = 450; // more than the 417 records one message can carry
    EXPECT_EQ(c.adminCommand("roominfo 1005 maxusers=2000 interval=0").find("bad value"), std::string::npos);
    ASSERT_EQ(c.adminCommand("roominfo 1005 maxusers=450").find("bad value"), std::string::npos);

    // Picks the records sent to one peer whose code, the little-endian int32 at byte 4, matches.
    auto taken = [&](Peer to, int32_t code) {
        std::vector<Bytes> found;
        for (auto& s : out)
            if (s.to == to && loadLE<int32_t>(s.record.data() + 4) == code) found.push_back(s.record);
        return found;
    };
    // Overwritten at every join, so after the loop it holds the list sent to member 449; pass 450
    // breaks before joining.
    std::vector<Bytes> lastLists;
    std::string lastRefusal;
    for (int i = 0; i <= kMembers; ++i) {
        // Each pass uses its own two ports, up to 10450 and 30450, so answers can be told apart by
        // peer.
        const Peer hall{ipv4(127, 220, 3, 2), uint16_t(10000 + i)}, room{ipv4(127, 220, 3, 2), uint16_t(30000 + i)};
        out.clear();
        proto::SignInRequest in;
        c.handleDatagram(kHallPort, hall, in.encode());
        auto answers = taken(hall, proto::SignInAnswer::kCode);
        ASSERT_EQ(answers.size(), 1u) << i;
        auto me = proto::SignInAnswer::decode(answers[0]);
        ASSERT_TRUE(me && me->errorText.empty()) << i;

        proto::RoomEntryRequest e;
        // The entry request repeats the id, session value and password from the sign-in answer, so
        // the order of the steps is fixed.
        e.userId = me->user.userId;
        e.roomId = 1005;
        e.sessionValue = me->user.sessionValue;
        e.password = me->user.password;
        c.handleDatagram(kEntryPorts[0], hall, e.encode());
        auto entries = taken(hall, proto::RoomEntryAnswer::kCode);
        ASSERT_EQ(entries.size(), 1u) << i;
        auto entry = proto::RoomEntryAnswer::decode(entries[0]);
        ASSERT_TRUE(entry);
        if (i == kMembers) { // one more than the room takes
            lastRefusal = gbkToUtf8(entry->errorText);
            break;
        }
        ASSERT_EQ(entry->errorText, "") << i;

        // Drops earlier traffic, so only lists caused by this join are collected.
        out.clear();
        proto::JoinRequest j;
        // The login key comes from the entry answer, as does the selector that gives the room's
        // port.
        j.id = {me->user.userId, 1005, entry->connection.loginKey};
        c.handleDatagram(Context::roomPort(entry->info.portSelector), room, j.encode());
        lastLists = taken(room, proto::UserList::kCode);
    }
    // The last member's list: several messages, each within one reliable message, that
    // together name every member present once.
    EXPECT_GT(lastLists.size(), 1u);
    // Both totals are needed: one member listed twice and another left out would still give 450
    // records, but only 449 ids.
    std::set<int32_t> ids;
    size_t records = 0;
    for (auto& b : lastLists) {
        EXPECT_LE(b.size(), 65535u);
        auto list = proto::UserList::decode(b);
        ASSERT_TRUE(list);
        records += list->users.size();
        for (auto& u : list->users) ids.insert(u.userId);
    }
    EXPECT_EQ(records, size_t(kMembers));
    EXPECT_EQ(ids.size(), size_t(kMembers));
    EXPECT_EQ(lastRefusal, "房间人数已满！");
}

} // namespace
} // namespace vel::server::testing
