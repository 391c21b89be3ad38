/*
 * Admits hall users to rooms and makes new accounts. enterRoom goes from the hall session through
 * the room's rules to an admission left with the room server, and its answer carries the same
 * login key. registration checks the record, then the per-address limit, and only then asks the
 * store for an account. Refused registrations and senders without a session are answered through
 * answerStranger, which may drop the answer for its size; the other answers go by the reliable
 * send.
 */
#include "server/entry_server.h"

#include "core/gbk.h"
#include "server/hall_server.h"
#include "server/rights_text.h"
#include "server/room_server.h"

namespace vel::server {
namespace {

constexpr uint32_t kRegistrationWindowMs = 3600000;
constexpr size_t kRegistrationsPerWindow = 10;

bool isDigest(std::string_view s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

} // namespace

void EntryServer::enterRoom(const Datagram& d) {
    auto req = proto::RoomEntryRequest::decode(d.data);
    if (!req) return ctx_.drops.note("malformed room entry", d.from);

    proto::RoomEntryAnswer a;
    a.roomId = req->roomId;
    a.entryAddress = ctx_.config.address;
    a.entryPort = d.localPort;
    // For use only once sessionFor has matched the sender's address and port, since the text goes
    // out reliably and without a size limit.
    auto refuse = [&](std::string_view text) {
        a.errorText = gbk(text);
        ctx_.send(d.localPort, d.from, a.encode());
    };

    HallSession* s = hall_.sessionFor(req->sessionValue, req->userId, d.from);
    if (!s) {
        // The refusal is far longer than the request: a forged sender gets nothing.
        a.errorText = gbk("用户未登陆大厅！");
        return ctx_.answerStranger(d, a.encode(), "room entry without a hall session");
    }
    // The comparison is with the digest kept at sign-in, so the store is not asked again. A
    // tourist's session has no digest, hence the exception.
    if (!s->tourist && req->password != s->digest) return refuse("密码错误");
    Room* room = rooms_.room(req->roomId);
    if (!room) return refuse("房间不存在！");
    // Set before the checks below, so their refusals carry the room's public record too.
    a.info = rooms_.publicInfo(*room);

    const uint8_t role = rooms_.roleIn(*room, s->userId);
    const proto::RoomInfo& info = room->info;
    // Tested before the type rule, so a role in the room does not let a listed user in.
    if (room->blacklist.count(s->userId)) return refuse("您已被列入本房间黑名单！");
    if (!RoomServer::typeAdmits(info.roomType, s->levelKind, role)) {
        if (info.roomType == kAdminRoom) return refuse("本房间为管理员房间，只有管理员才能进入！");
        return refuse("本房间为会员房间，游客和注册用户不能进入！");
    }
    if (info.roomType == kPayingRoom && s->coins < info.minCoins) return refuse("您的金币不足，不能进入本房间！");
    if (!room->passwordHash.empty() && !ctx_.store.checkSecret(room->passwordHash, req->roomPassword))
        return refuse("房间密码错误");
    // A maxUsers of 50 gives 50, 5000 gives 2000, and 0 or less also gives 2000.
    size_t cap = info.maxUsers > 0 ? std::min<size_t>(size_t(info.maxUsers), kMaxRoomMembers) : kMaxRoomMembers;
    // Someone already on the member list takes no new place, so he can enter again when the room
    // is full.
    bool present = room->member(s->userId) != nullptr;
    if (!present && room->members.size() >= cap) return refuse("房间人数已满！");

    auto level = ctx_.store.level(s->levelKind);
    auto roleDef = role ? ctx_.store.role(role) : std::nullopt;
    proto::RightsRecord levelRights = level ? level->rights : noRights();
    proto::RightsRecord roleRights = roleDef ? roleDef->rights : noRights();

    Admission adm;
    adm.userId = s->userId;
    adm.roomId = info.roomId;
    adm.loginKey = ctx_.random.nonZero();
    adm.hallPeer = d.from;
    adm.created = ctx_.now();
    // The admission holds the merged rights, while the answer below carries level and role rights
    // separately.
    adm.rights = mergeRights(levelRights, roleRights);
    proto::UserRecord& u = adm.user;
    u.userId = s->userId;
    u.nickname = s->nickname;
    u.headIndex = s->head;
    u.levelKind = s->levelKind;
    if (level) u.level = level->rank;
    u.memberClass = s->memberClass;
    u.roleKind = role;
    if (roleDef) u.role = roleDef->rank;
    // Stored before the answer leaves, so the admission exists by the time the client holds its
    // key.
    rooms_.addAdmission(adm);

    proto::RoomConnection& c = a.connection;
    c.userId = s->userId;
    c.loginKey = adm.loginKey;
    c.nickname = s->nickname;
    c.coins = s->coins;
    c.points = s->points;
    c.levelKind = s->levelKind;
    c.levelRights = levelRights;
    c.roleKind = role;
    if (roleDef) c.role = roleDef->rank;
    c.roleRights = roleRights;
    s->lastSeen = ctx_.now();
    ctx_.send(d.localPort, d.from, a.encode());
}

// Sliding window: times are appended in order, so only the front can be the oldest. After ten
// entries the next is refused until the first is more than 3600000 ms old. A refused attempt is
// not recorded and does not lengthen the wait.
bool EntryServer::registrationAllowed(uint32_t addr) {
    const uint32_t now = ctx_.now();
    auto& times = registrations_[addr];
    while (!times.empty() && tickDiff(now, times.front()) > kRegistrationWindowMs) times.pop_front();
    if (times.size() >= kRegistrationsPerWindow) return false;
    times.push_back(now);
    return true;
}

void EntryServer::registration(const Datagram& d) {
    auto req = proto::RegistrationRequest::decode(d.data);
    if (!req) return ctx_.drops.note("malformed registration", d.from);
    namespace result = registration_result;
    proto::RegistrationAnswer a;
    const proto::RegistrationRecord& r = req->record;
    // A refusal names its reason; it goes out once (the sender may be forged and gets no
    // more than it sent). Only a new account's number is sent reliably.
    if (r.nickname.empty() || !isDigest(r.password)) {
        a.result = result::kBadRecord;
        return ctx_.answerStranger(d, a.encode(), "registration with an empty nickname or password");
    }
    // This uses up a place even if the store then fails; records refused above use none.
    if (!registrationAllowed(d.from.addr)) {
        ctx_.drops.note("registrations from one address too often", d.from);
        a.result = result::kHourlyLimit;
        return ctx_.answerStranger(d, a.encode(), "registration answer too long");
    }
    int32_t id = ctx_.store.registerAccount(gbkToUtf8(r.nickname), r.password, r.headIndex,
                                            gbkToUtf8(r.adapterAddress), peerText(d.from));
    if (id <= 0) {
        a.result = result::kError;
        return ctx_.answerStranger(d, a.encode(), "registration answer too long");
    }
    a.newUserId = id;
    a.result = result::kRegistered;
    ctx_.send(d.localPort, d.from, a.encode());
}

} // namespace vel::server
