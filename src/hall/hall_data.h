#pragma once
// Hall-wide data the hall server pushes after sign-in, kept by the hall session for the
// whole run and read by every room.
#include <cstdint>
#include <optional>
#include <vector>

#include "proto/records.h"

namespace vel {

struct HallData {
    std::vector<proto::UserGiftPair> weekStars;   // 11011
    std::vector<proto::UserGiftPair> monthStars;  // 11012
    // 11020: the castle, its two date-time fields (80, 88) already moved to the local clock.
    std::optional<proto::CastleRecord> castle;
    // Whole seconds from the server's clock to the local one (local - server, negative when
    // the server is ahead), from the last 11020.
    int64_t clockOffsetSeconds = 0;
    // 12020: extra rights of the castle's lord and lady, merged by the rooms.
    std::optional<proto::RightsRecord> lordRights;
    std::optional<proto::RightsRecord> ladyRights;

    static bool isStar(const std::vector<proto::UserGiftPair>& list, int32_t userId) {
        for (const auto& p : list)
            if (p.userId == userId) return true;
        return false;
    }
};

} // namespace vel
