/*
 * Combines two rights records into one and tests kind sets, in which bit k stands for kind k.
 * Merging widens: a flag or set bit held by either input is held by the result, and the one number
 * takes the larger. The membership test tries the level kind first and falls back on the role
 * kind. The last function picks which descriptor supplies colour and order.
 */
#include "room/rights.h"

#include <algorithm>

namespace vel {

namespace {
proto::KindSet unite(const proto::KindSet& a, const proto::KindSet& b) {
    proto::KindSet r{};
    for (size_t i = 0; i < r.size(); ++i) r[i] = a[i] | b[i];
    return r;
}
uint8_t orFlag(uint8_t a, uint8_t b) { return (a || b) ? 1 : 0; }
} // namespace

proto::RightsRecord mergeRights(const proto::RightsRecord& a, const proto::RightsRecord& b) {
    proto::RightsRecord r;
    r.editSettings = orFlag(a.editSettings, b.editSettings);
    r.publishNotice = orFlag(a.publishNotice, b.publishNotice);
    r.manageAdmins = unite(a.manageAdmins, b.manageAdmins);
    r.manageTempAdmins = unite(a.manageTempAdmins, b.manageTempAdmins);
    r.blacklist = unite(a.blacklist, b.blacklist);
    r.blockIp = unite(a.blockIp, b.blockIp);
    r.kick = unite(a.kick, b.kick);
    r.set162 = unite(a.set162, b.set162);
    r.inviteMic = unite(a.inviteMic, b.inviteMic);
    r.set226 = unite(a.set226, b.set226);
    r.arrangeQueue = orFlag(a.arrangeQueue, b.arrangeQueue);
    r.addMicTime = orFlag(a.addMicTime, b.addMicTime);
    r.mute = unite(a.mute, b.mute);
    r.flag292 = orFlag(a.flag292, b.flag292);
    r.seeHidden = unite(a.seeHidden, b.seeHidden);
    r.lookUpIp = unite(a.lookUpIp, b.lookUpIp);
    r.value357 = std::max(a.value357, b.value357);
    r.micKinds = a.micKinds | b.micKinds;
    r.exchangeGifts = orFlag(a.exchangeGifts, b.exchangeGifts);
    r.oneToOneVideo = orFlag(a.oneToOneVideo, b.oneToOneVideo);
    for (size_t i = 0; i < r.flags364.size(); ++i) r.flags364[i] = orFlag(a.flags364[i], b.flags364[i]);
    return r;
}

// An all-zero set counts as held, because byte 0 is not 1; {1, 0, 0, ...} does not, and {1, 4, 0,
// ...} does through its second byte.
bool HasRight(const proto::KindSet& set) {
    if (set[0] != 1) return true;
    return std::any_of(set.begin() + 1, set.end(), [](uint8_t b) { return b != 0; });
}

bool kindBit(const proto::KindSet& set, int kind) {
    // Kind 10 reads bit 2 of byte 1. The range check must stay ahead of the index.
    if (kind < 0 || kind > 255) return false;
    return (set[size_t(kind) / 8] >> (kind % 8)) & 1;
}

bool isMemberOf(const proto::KindSet& set, int levelKind, int roleKind) {
    bool r;
    if (levelKind <= 0) r = true;
    else if (levelKind > 255) r = false;
    else r = kindBit(set, levelKind);
    // A role can rescue a level that fails but not take away what the level gives: with bit 13
    // alone set, level 15 and role 13 pass.
    if (!r && roleKind >= 1) r = kindBit(set, roleKind);
    return r;
}

DisplayRole displayRole(const proto::UserRecord& user) {
    if (user.role.code >= 5 && user.role.code <= 12) return {user.role.colour, user.role.order, true};
    return {user.level.colour, user.level.order, false};
}

} // namespace vel
