// The remembered open rooms: what survives a round trip through the settings line, and what
// a damaged or hostile line turns into.
#include "hall/reopen_rooms.h"

#include <gtest/gtest.h>

namespace vel {
namespace {

TEST(ReopenRooms, RoundTripAndDamagedLines) {
    const std::vector<RoomToReopen> rooms{{1001, "欢乐大厅"}, {1003, "密语|小屋\n"}};
    EXPECT_EQ(formatRoomsToReopen(rooms), "1001:欢乐大厅|1003:密语小屋");
    EXPECT_EQ(parseRoomsToReopen(formatRoomsToReopen(rooms)),
              (std::vector<RoomToReopen>{{1001, "欢乐大厅"}, {1003, "密语小屋"}}));

    struct Case {
        const char* line;
        std::vector<int32_t> ids;
    };
    const Case cases[] = {
        {"", {}},
        {"1001", {1001}},                          // a name is not needed
        {"0:零|-5:负|abc:字|12x:混|1002:好", {1002}}, // bad IDs are skipped
        {"1001:a|1001:b|||1002:", {1001, 1002}},   // repeats and empty entries
        {"99999999999:too big|7:ok", {7}},
    };
    for (const auto& c : cases) {
        std::vector<int32_t> ids;
        for (const auto& r : parseRoomsToReopen(c.line)) ids.push_back(r.roomId);
        EXPECT_EQ(ids, c.ids) << c.line;
    }
    std::string many;
    for (int i = 1; i <= 40; ++i) many += std::to_string(i) + ":r|";
    EXPECT_EQ(parseRoomsToReopen(many).size(), kMaxRoomsToReopen);
    std::vector<RoomToReopen> forty;
    for (int i = 1; i <= 40; ++i) forty.push_back({i, "r"});
    EXPECT_EQ(parseRoomsToReopen(formatRoomsToReopen(forty)).size(), kMaxRoomsToReopen);
    EXPECT_EQ(reopenQuestion({{1001, "欢乐大厅"}, {1005, ""}}),
              "上次离开时打开着这些房间：\n    欢乐大厅(1001)\n    房间(1005)\n是否重新进入？");
}

} // namespace
} // namespace vel
