// Member model, rights and the request time-out list.
#include <gtest/gtest.h>

#include "room/event_over_time.h"
#include "room/rights.h"
#include "room/user_manage.h"
#include "room_fixture.h"

namespace vel::test {
namespace {

// Kind k goes to byte k / 8, bit k % 8: 0 gives 0x01 in byte 0, 15 gives 0x80 in byte 1. There is
// no range check, so a kind must fit the set; the highest one used here, 255, lands in byte 31.
proto::KindSet setOf(std::initializer_list<int> kinds) {
    proto::KindSet s{};
    for (int k : kinds) s[size_t(k) / 8] |= uint8_t(1u << (k % 8));
    return s;
}

TEST(Rights, HeldUnlessExactlyZero) {
    // A set holding kind 0 and nothing else is how a right is refused; one more bit beside it, as
    // in {0, 15}, grants it again.
    EXPECT_FALSE(HasRight(setOf({0})));
    EXPECT_TRUE(HasRight(setOf({})));      // an all-zero set offers the operation
    EXPECT_TRUE(HasRight(setOf({0, 15})));
    EXPECT_TRUE(HasRight(setOf({255})));
}

TEST(Rights, MergeUnitesSetsOrsFlagsTakesMaximum) {
    proto::RightsRecord a, b;
    a.kick = setOf({0});
    b.kick = setOf({0, 15});
    a.publishNotice = 0;
    // A flag comes out as 0 or 1: 0 and 7 merge to 1, not to 7.
    b.publishNotice = 7;
    // Two negative values check that the maximum is signed and does not start from zero.
    a.value357 = -5;
    b.value357 = -9;
    a.micKinds = 0b0010;
    b.micKinds = 0b1000;
    b.flags364 = {0, 0, 0, 1};
    b.seeHidden = setOf({200});
    auto r = mergeRights(a, b);
    EXPECT_EQ(r.kick, setOf({0, 15}));
    EXPECT_TRUE(HasRight(r.kick)); // {0} merged with {0, 15}: the kick right is held
    EXPECT_EQ(r.publishNotice, 1);
    EXPECT_EQ(r.value357, -5);
    EXPECT_EQ(r.micKinds, 0b1010);
    EXPECT_EQ(r.flags364[3], 1);
    EXPECT_EQ(r.seeHidden, setOf({200}));
    // Swapping the arguments must give an equal record, so neither side takes precedence.
    EXPECT_EQ(mergeRights(b, a), r);
}

// Level and role are looked up separately in the same set, and one hit is enough. Numbers above
// 255 have no bit there, so level 256 fails on {13} with role 0 but passes through role 13.
TEST(Rights, MembershipTest) {
    struct Case { proto::KindSet set; int level, role; bool expected; };
    const Case cases[] = {
        {setOf({}), 0, 0, true},         // level kind 0: true whatever the set
        {setOf({}), -3, 0, true},
        {setOf({20}), 20, 0, true},
        {setOf({13}), 20, 13, true},     // role bit decides when the level bit is clear
        {setOf({13}), 20, 0, false},
        {setOf({255}), 256, 0, false},   // level above 255
        {setOf({13}), 256, 13, true},
        {setOf({}), 20, 300, false},     // role above 255
    };
    for (const auto& c : cases)
        EXPECT_EQ(isMemberOf(c.set, c.level, c.role), c.expected) << c.level << "/" << c.role;
}

TEST(Rights, DisplayRoleFromOwnerGradesOnly) {
    auto u = user(1, "a");
    u.level.colour = 0x111111;
    u.level.order = 3;
    u.role.colour = 0x222222;
    u.role.order = 9;
    for (uint32_t code : {5u, 7u, 12u}) {
        u.role.code = code;
        EXPECT_EQ(displayRole(u).order, 9) << code;
        EXPECT_EQ(displayRole(u).colour, 0x222222u);
    }
    // 4 and 13 lie just outside the codes that select the role; 0x10000007 ends in 7, so a
    // comparison of the low byte alone would wrongly select it.
    for (uint32_t code : {0u, 4u, 13u, 0x10000007u}) {
        u.role.code = code;
        EXPECT_EQ(displayRole(u).order, 3) << code;
    }
}

// The five calls share one log, so a test can compare their order across different methods.
struct RecordingView final : UserListView {
    std::vector<std::string> log;
    void AddUser(const proto::UserRecord& u) override { log.push_back("add " + std::to_string(u.userId)); }
    void RemoveUser(int32_t id) override { log.push_back("remove " + std::to_string(id)); }
    void Refresh() override { log.push_back("refresh"); }
    void SetKingID(int32_t id) override { log.push_back("king " + std::to_string(id)); }
    void SetQueenID(int32_t id) override { log.push_back("queen " + std::to_string(id)); }
};

TEST(UserManage, EverybodyPseudoMember) {
    TUserManage m;
    // Looking up id 0 creates the entry on demand, and it then counts as a member; a missing id
    // such as 5 gives null and adds nothing.
    auto* all = m.FindUser(0);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(gbkToUtf8(all->nickname), "大家");
    EXPECT_EQ(all->userId, 0);
    EXPECT_EQ(m.Count(), 1);
    EXPECT_EQ(m.FindUser(0), all); // created once
    EXPECT_EQ(m.FindUser(5), nullptr);
    EXPECT_EQ(m.Count(), 1);
}

TEST(UserManage, AddRemoveAndViews) {
    TUserManage m;
    RecordingView v;
    // Set before the view is attached: attaching passes on the current king and queen, hence "king
    // 7" and "queen 0" at the head of the log.
    m.SetKingID(7);
    EXPECT_TRUE(m.AttachView(&v));
    EXPECT_FALSE(m.AttachView(&v));
    ASSERT_NE(m.AddUser(user(1, "a")), nullptr);
    auto dup = user(1, "changed");
    EXPECT_EQ(m.AddUser(dup), nullptr);
    EXPECT_EQ(gbkToUtf8(m.FindUser(1)->nickname), "a"); // the present record stays
    // Level 16 with role 0 makes a plain tourist; the same level with role 13 does not, and an
    // absent id is not one either.
    m.AddUser(user(2, "t", 16, 0));
    m.AddUser(user(3, "t2", 16, 13));
    EXPECT_TRUE(m.IsPlainTourist(2));
    EXPECT_FALSE(m.IsPlainTourist(3));
    EXPECT_FALSE(m.IsPlainTourist(1));
    EXPECT_FALSE(m.IsPlainTourist(99));
    EXPECT_TRUE(m.RemoveUser(1));
    EXPECT_FALSE(m.RemoveUser(1));
    // Removal closes the gap: member 2 moves to index 0, and with two members left index 2 is
    // already out of range.
    EXPECT_EQ(m.UserAt(0)->userId, 2);
    EXPECT_EQ(m.UserAt(2), nullptr);
    EXPECT_EQ(m.UserAt(-1), nullptr);
    m.SetQueenID(8);
    EXPECT_TRUE(m.DetachView(&v));
    m.AddUser(user(4, "x"));
    // The refused duplicate, the second removal and the member added after detaching leave no
    // line.
    EXPECT_EQ(v.log, (std::vector<std::string>{"king 7", "queen 0", "add 1", "add 2", "add 3",
                                               "remove 1", "queen 8"}));
}

TEST(EventOverTime, ReportsAfterTenSecondsOnly) {
    FakeClock clock;
    TEventOverTime t(clock);
    std::vector<std::string> reports;
    t.SetCallback([&](const std::string& s) { reports.push_back(s); });
    t.Register(19001, 5);
    t.Register(19009, 6);
    clock.advance(9000);
    t.Step();
    t.Cancel(19001, 5); // answered after 9 s: no report
    clock.advance(999);
    t.Step();           // 9999 ms: not yet
    EXPECT_TRUE(reports.empty());
    // The clock now stands 12000 ms after registration. Reporting an entry also drops it, so the
    // count falls to zero.
    clock.advance(2001);
    t.Step();
    EXPECT_EQ(reports, std::vector<std::string>{"网络超时!查看用户(6)IP失败！请稍候再试!"});
    EXPECT_EQ(t.Count(), 0);
}

TEST(EventOverTime, ReRegisterKeepsFirstTimeAndNewestReportsFirst) {
    FakeClock clock;
    TEventOverTime t(clock);
    std::vector<std::string> reports;
    t.SetCallback([&](const std::string& s) { reports.push_back(s); });
    // Register returns the entry's index, so repeating a request gives the index it already has.
    EXPECT_EQ(t.Register(30001, 1), 0);
    clock.advance(4000);
    EXPECT_EQ(t.Register(20022, 9), 1);
    EXPECT_EQ(t.Register(30001, 1), 0); // the first time stays
    // At 10001 ms request 30001, dating from 0, expires, while 20022 dates from 4000 and is 6001
    // ms old. Had the repeated call restarted the time, nothing would be reported here.
    clock.advance(6001);
    t.Step();
    EXPECT_EQ(reports, std::vector<std::string>{"网络超时!请求上麦无应答!请稍候再试!"});
    clock.advance(10000);
    t.Register(19003, 2);
    t.Register(20020, 3);
    // The two new entries are exactly 10000 ms old, which already counts as expired; 20022 is
    // still waiting because no Step ran after the previous advance.
    clock.advance(10000);
    t.Step();
    // Three entries expire together: newest first, the fun word (oldest) last.
    EXPECT_EQ(reports, (std::vector<std::string>{"网络超时!请求上麦无应答!请稍候再试!",
                                                 "网络超时!给用户(3)送礼失败!请稍候再试!",
                                                 "网络超时!踢用户(2)出房间时失败!请稍候再试!",
                                                 "网络超时!请稍候再试!"}));
}

// The id 4 appears in the texts for 20091 and 19001, which concern a user, but not in the one for
// 20030; 19111 gets the general sentence.
TEST(EventOverTime, TextsOfEveryRequest) {
    EXPECT_EQ(TEventOverTime::TimeoutText(19111, 4), "网络超时!请稍候再试!");
    EXPECT_EQ(TEventOverTime::TimeoutText(20030, 4), "网络超时!兑换礼品不成功!请稍候再试!");
    EXPECT_EQ(TEventOverTime::TimeoutText(20091, 4), "网络超时!打开用户(4)私麦失败!请稍候再试!");
    EXPECT_EQ(TEventOverTime::TimeoutText(19001, 4), "网络超时!查看用户(4)信息失败!请稍候再试!");
}

} // namespace
} // namespace vel::test
