#pragma once
// Rights records: merging, the "held" test, the kind membership test, and the display
// role (colour and sort order) of a member.
#include <cstdint>

#include "proto/records.h"

namespace vel {

// Flags are or-ed, sets united, 357 takes the larger (signed), 361 is or-ed bit by bit.
proto::RightsRecord mergeRights(const proto::RightsRecord& a, const proto::RightsRecord& b);

// A set holds its right unless it is exactly {0} (byte 0 = 1, every other byte 0).
bool HasRight(const proto::KindSet& set);

// Bit k of the set (false outside 0..255).
bool kindBit(const proto::KindSet& set, int kind);

// Level kind a <= 0: true; a > 255: false; else bit a. When that is false and role kind
// b >= 1, bit b decides.
bool isMemberOf(const proto::KindSet& set, int levelKind, int roleKind);

// Plain member: level kind 15 (registered) or 16 (tourist) without a room role.
inline constexpr uint8_t kLevelRegistered = 15;
inline constexpr uint8_t kLevelTourist = 16;
inline constexpr uint8_t kRoleAdmin = 13;
inline constexpr uint8_t kRoleTempAdmin = 14;
inline bool isPlainMember(uint8_t levelKind, uint8_t roleKind) {
    return (levelKind == kLevelRegistered || levelKind == kLevelTourist) && roleKind == 0;
}

struct DisplayRole {
    uint32_t colour = 0;
    int16_t order = 0;
    bool fromRole = false;
};
// Role codes 5..12 (owner grades) take colour and order from the role descriptor, every
// other member from the level descriptor.
DisplayRole displayRole(const proto::UserRecord& user);

} // namespace vel
