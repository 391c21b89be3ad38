#pragma once
// The rooms a member had open, remembered in his settings so that the next start (the
// client's own restart, or a new start after the connection was lost) can offer to enter
// them again. Stored as one line: "1001:欢乐大厅|1003:密语小屋".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vel {

struct RoomToReopen {
    int32_t roomId = 0;
    std::string name; // UTF-8, for the offer only
    bool operator==(const RoomToReopen&) const = default;
};

inline constexpr const char* kReopenSection = "Rooms";
inline constexpr const char* kReopenKey = "Open";
inline constexpr size_t kMaxRoomsToReopen = 16;

// Names lose the separators and control characters; at most kMaxRoomsToReopen rooms.
std::string formatRoomsToReopen(const std::vector<RoomToReopen>& rooms);
// Entries with a room ID that is not a positive number, and repeated IDs, are skipped.
std::vector<RoomToReopen> parseRoomsToReopen(std::string_view text);
// The offer's text: one line per room, "name(ID)".
std::string reopenQuestion(const std::vector<RoomToReopen>& rooms);

} // namespace vel
