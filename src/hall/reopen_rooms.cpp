/*
 * Converts the list of open rooms to a single settings line and back, and words the question that
 * offers them. Both directions pass names through cleanName, so a stored name can neither split an
 * entry nor break a line of the question.
 */
#include "hall/reopen_rooms.h"

#include <charconv>

namespace vel {

namespace {

// Works byte by byte. The unsigned cast keeps UTF-8 bytes from 0x80 up, which a signed char would
// make negative and drop. A colon may stay, since parsing splits at the first one.
std::string cleanName(std::string_view name) {
    std::string out;
    for (char c : name)
        if (c != '|' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
    return out;
}

} // namespace

std::string formatRoomsToReopen(const std::vector<RoomToReopen>& rooms) {
    std::string out;
    size_t n = 0;
    for (const auto& r : rooms) {
        if (r.roomId <= 0) continue;
        // Counted after the ID check, so skipped rooms use up none of the 16 places.
        if (n++ == kMaxRoomsToReopen) break;
        if (!out.empty()) out += '|';
        out += std::to_string(r.roomId) + ':' + cleanName(r.name);
    }
    return out;
}

// "5:A||5:B|7" gives room 5 named "A" and room 7 without a name: the empty entry and the repeat
// are skipped, and a missing colon makes the whole entry the ID.
std::vector<RoomToReopen> parseRoomsToReopen(std::string_view text) {
    std::vector<RoomToReopen> out;
    while (!text.empty() && out.size() < kMaxRoomsToReopen) {
        const size_t bar = text.find('|');
        const std::string_view entry = text.substr(0, bar);
        text = bar == std::string_view::npos ? std::string_view() : text.substr(bar + 1);
        const size_t colon = entry.find(':');
        const std::string_view id = entry.substr(0, colon);
        int32_t roomId = 0;
        auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), roomId);
        // The number must fill the whole ID part, so "12x" and " 12" are refused, as is a value
        // beyond int32.
        if (ec != std::errc() || end != id.data() + id.size() || roomId <= 0) continue;
        bool seen = false;
        for (const auto& r : out) seen = seen || r.roomId == roomId;
        if (seen) continue;
        out.push_back({roomId, colon == std::string_view::npos ? std::string() : cleanName(entry.substr(colon + 1))});
    }
    return out;
}

std::string reopenQuestion(const std::vector<RoomToReopen>& rooms) {
    std::string q = "上次离开时打开着这些房间：\n";
    for (const auto& r : rooms)
        q += "    " + (r.name.empty() ? std::string("房间") : r.name) + "(" + std::to_string(r.roomId) + ")\n";
    return q + "是否重新进入？";
}

} // namespace vel
