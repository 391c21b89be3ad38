/*
 * Keeps the hall sessions: it signs members and tourists in, renews their tickets, ends sessions
 * and tells clients which entry port serves a room. signIn creates a session under a random value;
 * keep-alive, sign-out and room server requests must then pass sessionFor and show an accepted
 * ticket. Sessions end by sign-out, by a newer sign-in of the same ID or by silence found in
 * onTick. All three go through endSession, which keeps the tourist numbers and per-address counts
 * in step with the session table.
 */
#include "server/hall_server.h"

#include "core/gbk.h"
#include "server/room_server.h"

namespace vel::server {

// True means the code belongs to the hall, even if the request was then refused or dropped; false
// leaves the command to the caller.
bool HallServer::handle(const Datagram& d) {
    switch (d.code()) {
    case proto::code::kServerInfoRequest: serverInfo(d); return true;
    case proto::code::kSignInRequest: signIn(d); return true;
    case proto::code::kKeepAlive: keepAlive(d); return true;
    case proto::code::kSignOut: signOut(d); return true;
    case proto::code::kRoomServerRequest: roomServer(d); return true;
    case proto::code::kGameRequest: return true; // the demo site runs no games
    default: return false;
    }
}

// Session value, sender endpoint and user ID must all agree, except that a tourist may send 0 as
// his ID. The pointer leads into the session table and is good only until that session ends.
HallSession* HallServer::sessionFor(int32_t sessionValue, int32_t userId, Peer from) {
    auto it = sessions_.find(sessionValue);
    if (it == sessions_.end()) return nullptr;
    HallSession& s = it->second;
    if (!(s.peer == from)) return nullptr;
    if (userId != s.userId && !(userId == 0 && s.tourist)) return nullptr;
    return &s;
}

bool HallServer::isSignedIn(int32_t userId) const {
    // Sessions are keyed by session value, so finding a user takes a walk through all of them.
    for (const auto& [value, s] : sessions_)
        if (s.userId == userId) return true;
    return false;
}

void HallServer::broadcast(const Bytes& record) {
    for (const auto& [value, s] : sessions_) ctx_.send(kHallPort, s.peer, record);
}

void HallServer::setCastle(const proto::CastleEvent& event, const proto::CastleRights& rights) {
    // signIn tests only castle_ before it reads castleRights_, so the two must be set together.
    castle_ = event;
    castleRights_ = rights;
    broadcast(event.encode());
    broadcast(rights.encode());
}

void HallServer::endSession(std::map<int32_t, HallSession>::iterator it) {
    if (it->second.tourist) {
        touristNumbers_.erase(it->second.userId);
        auto at = touristsAt_.find(it->second.peer.addr);
        // The entry goes with the last tourist, so the map holds only addresses that have live
        // ones.
        if (at != touristsAt_.end() && --at->second == 0) touristsAt_.erase(at);
    }
    // Comes last because the lines above still read the session through the iterator.
    sessions_.erase(it);
}

void HallServer::onTick() {
    uint32_t now = ctx_.now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        // Taken first, because endSession may erase the current element; iterators to the others
        // stay valid.
        auto next = std::next(it);
        // With the default settings a tourist ends after 90000 ms and a member after 300000; a
        // shorter hall timeout applies to tourists too.
        const uint32_t limit = it->second.tourist ? std::min(ctx_.config.touristIdleMs, ctx_.config.hallTimeoutMs)
                                                  : ctx_.config.hallTimeoutMs;
        if (tickDiff(now, it->second.lastSeen) > limit) endSession(it);
        it = next;
    }
}

// The rooms are searched as well because a tourist can still be a room member after his hall
// session ended. The store is asked last, so that no number of an existing account is given out.
bool HallServer::touristNumberFree(int32_t n) {
    if (touristNumbers_.count(n)) return false;
    for (const auto& [id, room] : rooms_.rooms())
        for (const Member& m : room.members)
            if (m.user.userId == n) return false;
    return !ctx_.store.account(n);
}

int32_t HallServer::freeTouristNumber() {
    // Handed out in turn through the range, skipping numbers still in use, so a number
    // comes back only long after its session ended.
    for (int32_t tries = 0; tries <= kLastTourist - kFirstTourist; ++tries) {
        const int32_t n = nextTourist_;
        // Moves on even if n turns out to be taken, so one full round tries each number once;
        // after that the result is 0, which signIn turns into a refusal.
        nextTourist_ = n >= kLastTourist ? kFirstTourist : n + 1;
        if (touristNumberFree(n)) return n;
    }
    return 0;
}

void HallServer::serverInfo(const Datagram& d) {
    // The client stamps the source address and port into the answer itself. Discovery
    // comes before any session and the client repeats it, so it is answered once.
    ctx_.answerStranger(d, proto::ServerInfoAnswer{}.encode(), "server information answer too long");
}

void HallServer::answerSignInError(const Datagram& d, std::string_view utf8Text) {
    proto::SignInAnswer a;
    a.errorText = gbk(utf8Text);
    ctx_.send(d.localPort, d.from, a.encode());
}

void HallServer::signIn(const Datagram& d) {
    auto req = proto::SignInRequest::decode(d.data);
    if (!req) return ctx_.drops.note("malformed sign-in", d.from);

    HallSession s;
    s.peer = d.from;
    // ID 0 asks for a tourist session, which needs no password. Its digest stays empty, and room
    // entry therefore does not compare it.
    if (req->userId == 0) {
        auto at = touristsAt_.find(d.from.addr);
        // With a limit of 20 the twenty-first live session is refused. The count rises only when a
        // session is stored, so refused attempts do not add to it.
        if (at != touristsAt_.end() && at->second >= ctx_.config.touristsPerAddress)
            return answerSignInError(d, "本地址的游客过多，请稍后再试！");
        s.userId = freeTouristNumber();
        if (!s.userId) return answerSignInError(d, "游客人数已满，请稍后再试！");
        s.tourist = true;
        s.nickname = gbk("游客" + std::to_string(s.userId));
        s.levelKind = 16;
        s.coins = std::atoi(ctx_.store.setting("tourist_coins", "0").c_str());
    } else {
        // Failed checks are throttled: during a wait the attempt is refused unchecked,
        // and told so at most once a second per address.
        const uint32_t now = ctx_.now();
        if (uint32_t wait = ctx_.signIns.waitMs(req->userId, d.from.addr, now)) {
            ctx_.drops.note("sign-in while failures are held back", d.from);
            if (!ctx_.signIns.mayTellRefusal(d.from.addr, now)) return;
            // Rounded up, so a wait is not announced as 0 seconds: 1 ms gives 1 and 1500 ms gives
            // 2.
            return answerSignInError(d, "登录失败次数过多，请" + std::to_string((wait + 999) / 1000) + "秒后再试！");
        }
        // A negative ID is not looked up, but it still counts as a failed attempt below.
        auto account = req->userId > 0 ? ctx_.store.account(req->userId) : std::nullopt;
        if (!account || !ctx_.store.checkPassword(account->id, req->password)) {
            ctx_.signIns.failed(req->userId, d.from.addr, now);
            return answerSignInError(d, account ? "密码错误" : "用户不存在");
        }
        ctx_.signIns.succeeded(account->id, d.from.addr, now);
        s.userId = account->id;
        s.digest = req->password;
        // Cut after the conversion, since the limit is in GBK bytes: 30 hold fifteen two-byte
        // characters.
        s.nickname = cutGbk(gbk(account->nickname), 30);
        s.levelKind = account->levelKind;
        s.head = account->head;
        s.memberClass = account->memberClass;
        s.coins = account->coins;
        s.points = account->points;
        // One sign-in per ID: the earlier hall window is told and its session ends.
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            if (it->second.userId != s.userId) continue;
            // A client that signs in again from the same endpoint replaces its own session and is
            // not told.
            if (!(it->second.peer == d.from)) {
                proto::SignedInElsewhere note;
                note.userId = s.userId;
                ctx_.send(kHallPort, it->second.peer, note.encode());
            }
            endSession(it);
            // Needed after endSession, which has erased the element the loop would step on from.
            break;
        }
    }
    // Drawn again while taken, as a repeated value would overwrite another user's session.
    do s.sessionValue = ctx_.random.nonZero();
    while (sessions_.count(s.sessionValue));
    // Issues the first ticket; until then accepts refuses every pair.
    s.keepAlive.renew(ctx_.random.ticket());
    s.lastSeen = ctx_.now();

    proto::SignInAnswer a;
    // The relays receive the number as salted text of at most 20 hex digits, i.e. nine
    // decimal characters: keep it within 1..999999999 so the relay can match it exactly.
    a.mediaSession = ctx_.random.between(1, 999999999);
    std::string site = "http://" + ctx_.config.addressText + ":" + std::to_string(ctx_.config.httpPort);
    a.hallPage = site + "/hall";
    a.webAddress = site + "/";
    a.user.userId = s.userId;
    a.user.password = s.digest;
    a.user.nickname = s.nickname;
    a.user.maxRooms = std::atoi(ctx_.store.setting("max_rooms", "5").c_str());
    a.user.sessionValue = s.sessionValue;
    a.user.keepAliveA = s.keepAlive.current().first;
    a.user.keepAliveB = s.keepAlive.current().second;
    a.filterText = gbk(ctx_.store.setting("filter_text"));
    // Stored before the answer is sent, so the client's next request finds its session.
    sessions_[s.sessionValue] = s;
    if (s.tourist) {
        // These two entries are what endSession takes back; they must be made exactly once per
        // stored tourist.
        touristNumbers_.insert(s.userId);
        ++touristsAt_[d.from.addr];
    }
    ctx_.send(d.localPort, d.from, a.encode());
    if (castle_) {
        // Works on a copy, so the stored event keeps its own type while the newcomer gets it with
        // type 0.
        proto::CastleEvent refresh = *castle_;
        refresh.eventType = 0;
        ctx_.send(d.localPort, d.from, refresh.encode());
        ctx_.send(d.localPort, d.from, castleRights_->encode());
    }
}

void HallServer::keepAlive(const Datagram& d) {
    auto req = proto::HallKeepAlive::decode(d.data);
    if (!req) return ctx_.drops.note("malformed hall keep-alive", d.from);
    HallSession* s = sessionFor(req->sessionValue, req->userId, d.from);
    if (!s || !s->keepAlive.accepts({req->keepAliveA, req->keepAliveB}))
        return ctx_.drops.note("hall keep-alive without a session", d.from);
    // Must precede reading current() below: the answer then carries the new ticket, or repeats the
    // current one to a client that showed the previous one.
    s->keepAlive.renewOnKeepAlive({req->keepAliveA, req->keepAliveB}, ctx_.random.ticket());
    s->lastSeen = ctx_.now();
    proto::KeepAliveAnswer a;
    a.ticketFirst = s->keepAlive.current().first;
    a.ticketSecond = s->keepAlive.current().second;
    ctx_.send(d.localPort, d.from, a.encode());
}

void HallServer::signOut(const Datagram& d) {
    auto req = proto::SignOut::decode(d.data);
    if (!req) return ctx_.drops.note("malformed sign-out", d.from);
    HallSession* s = sessionFor(req->sessionValue, req->userId, d.from);
    if (!s || !s->keepAlive.accepts({req->keepAliveA, req->keepAliveB}))
        return ctx_.drops.note("sign-out without a session", d.from);
    // endSession needs an iterator; the lookup cannot fail because sessionFor has just found this
    // entry.
    endSession(sessions_.find(s->sessionValue));
}

void HallServer::roomServer(const Datagram& d) {
    auto req = proto::RoomServerRequest::decode(d.data);
    if (!req) return ctx_.drops.note("malformed room server request", d.from);
    proto::RoomServerAnswer a;
    a.roomId = req->roomId;
    HallSession* s = sessionFor(req->sessionValue, req->userId, d.from);
    Room* room = rooms_.room(req->roomId);
    // Comes before the room test, so a sender without a session gets the same status whether or
    // not the room exists.
    if (!s || !s->keepAlive.accepts({req->keepAliveA, req->keepAliveB})) {
        a.status = 3; // not signed in to the hall
        return ctx_.answerStranger(d, a.encode(), "room server answer to a stranger too long");
    } else if (!room) {
        a.status = 1;
    } else {
        // Rooms with entry rules (members only, administrators only, password, full) are the
        // room-entry server's to refuse: its answer names the reason.
        s->lastSeen = ctx_.now();
        // Selectors outside 1..3 become 1, in line with Context::roomPort: 2 leads to port 20022,
        // while 7 leads to 20011.
        int16_t sel = room->info.portSelector;
        a.entryType = (sel >= 1 && sel <= 3) ? sel : 1;
    }
    ctx_.send(d.localPort, d.from, a.encode());
}

} // namespace vel::server
