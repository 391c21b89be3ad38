/*
 * Keeps each room's public microphones, waiting queue and private microphones, and tells the
 * members about changes. A command enters through handle(), which picks one handler; the handler
 * fetches the room's state with mics(), checks the request, answers the sender and then changes
 * state through the transition methods. Those methods update the state, copy the result into the
 * member's record with setKind() and send the notices. Freeing a public microphone normally runs
 * promote(), so a member who is giving everything up has to be out of the queue first. onTick()
 * ends expired turns along the same path, and mayView() reads the same state.
 */
#include "server/mic_server.h"

#include <algorithm>
#include <sstream>

#include "server/room_server.h"

namespace vel::server {
namespace {

namespace code = proto::code;
namespace mic = proto::mic;

// Fills the actor field when no member caused the change: an expired turn, a closed or removed
// microphone, or an automatic move out of the queue.
constexpr int32_t kSystem = -3;
constexpr int32_t kAddedMinutes = 5;

// Whether a kind set of a right covers a member (level kind bit, else role kind bit); the
// set {0} alone grants nothing, an empty set everything.
bool covers(const proto::KindSet& set, uint8_t level, uint8_t role) {
    // Kind k is bit k % 8 of byte k / 8, so kind 10 is bit 2 of byte 1. A first byte of 1 with
    // zeros after it is therefore the set {0}, which has to be ruled out before the bit tests,
    // because a member of level 0 would match it.
    bool onlyZero = set[0] == 1 && std::all_of(set.begin() + 1, set.end(), [](uint8_t b) { return b == 0; });
    if (onlyZero) return false;
    auto bit = [&](int k) { return k >= 0 && k < 256 && (set[size_t(k / 8)] >> (k % 8)) & 1; };
    bool allZero = std::all_of(set.begin(), set.end(), [](uint8_t b) { return b == 0; });
    if (allZero) return true;
    if (bit(level)) return true;
    // Role 0 is not looked up, so bit 0 can match through the level but not through the role.
    return role >= 1 && bit(role);
}

// Who outranks whom when pulling: a role in the room beats none, a lower role kind (the
// owner 5) beats a higher one; a staff level (1..4) beats everything but another staff level.
int rank(const Member& m) {
    // Levels 1 to 4 give 99 to 96 and roles 5 to 14 give 45 to 36, so the two bands do not
    // overlap. The level is tested first, so a member with both is ranked by level.
    if (m.user.levelKind >= 1 && m.user.levelKind <= 4) return 100 - m.user.levelKind;
    if (m.user.roleKind >= 5 && m.user.roleKind <= 14) return 50 - m.user.roleKind;
    return 0;
}

} // namespace

// Only the address comes from the configuration here; the ports keep the defaults of
// RelayAddresses until setRelay() replaces all three.
MicServer::MicServer(Context& ctx) : ctx_(ctx) {
    relay_.address = ctx.config.address;
}

// The codes here have to match the cases in handle(), which silently ignores a code it does not
// know. For a code that is not served, ticketAt20 is left unchanged.
bool MicServer::serves(int32_t c, bool& ticketAt20) {
    switch (c) {
    case code::kTakeMic:
    case code::kLeaveMic:
    case code::kPullOn:
    case code::kPullOff:
    case code::kAddMicTime:
    case code::kMoveInQueue:
    case code::kVideoRequest:
        ticketAt20 = true;
        return true;
    case code::kMicDetailsRequest: // its ticket sits at 24 and 28
    case code::kVideoAnswer:
    case code::kStopWatching:
    case code::kForbidViewer:
        ticketAt20 = false;
        return true;
    default: return false;
    }
}

void MicServer::handle(Room& room, Member& m, const Datagram& d) {
    switch (d.code()) {
    case code::kTakeMic: return take(room, m, d);
    case code::kLeaveMic: return leave(room, m, d);
    case code::kPullOn: return pullOn(room, m, d);
    case code::kPullOff: return pullOff(room, m, d);
    case code::kAddMicTime: return addTime(room, m, d);
    case code::kMoveInQueue: return moveInQueue(room, m, d);
    case code::kMicDetailsRequest: return details(room, m, d);
    case code::kVideoRequest: return videoRequest(room, m, d);
    case code::kVideoAnswer: return videoAnswer(room, m, d);
    case code::kStopWatching: return stopWatching(room, m, d);
    case code::kForbidViewer: return forbidViewer(room, m, d);
    default: return;
    }
}

// ---- Room state ----

MicServer::Mics& MicServer::mics(Room& room) {
    Mics& s = rooms_[room.info.roomId];
    const size_t n = size_t(publicCount(room));
    if (s.publics.size() < n) s.publics.resize(n);
    // Microphones beyond a reduced count are given up.
    while (s.publics.size() > n) {
        // No promotion here: the microphone is still in the list until the next line, so promote()
        // could hand it to a waiting member just before it disappears.
        if (s.publics.back().userId) releasePublic(room, s, int(s.publics.size()) - 1, kSystem, 13, false);
        s.publics.pop_back();
    }
    return s;
}

const MicServer::Mics* MicServer::find(int32_t roomId) const {
    auto it = rooms_.find(roomId);
    return it == rooms_.end() ? nullptr : &it->second;
}

int MicServer::publicCount(const Room& room) const { return std::clamp<int>(room.info.micCount, 0, kMaxPublic); }

// Each microphone has two bits in micFlags: 2 * index for open and 2 * index + 1 for free. With
// flags 7 (binary 111), microphone 0 is open and free, 1 is open but not free, and 2 is closed.
bool MicServer::isOpen(const Room& room, int index) const { return (room.info.micFlags >> (2 * index)) & 1; }

// Only a microphone marked free, in a room with a positive minute count, gets a real limit. The
// others get kNotFreeLimitMs, which onTick() treats as no limit and addTime() refuses to extend.
int32_t MicServer::limitFor(const Room& room, int index) const {
    const bool free = (room.info.micFlags >> (2 * index + 1)) & 1;
    if (!free || room.info.freeMicMinutes <= 0) return mic::kNotFreeLimitMs;
    const int64_t ms = int64_t(room.info.freeMicMinutes) * ctx_.config.micMinuteMs;
    // Capped one below kNotFreeLimitMs so that a long real limit is not mistaken for the no-limit
    // mark. With a minute of 60000 ms, 10 minutes give 600000 unless the cap is lower.
    return int32_t(std::min<int64_t>(ms, mic::kNotFreeLimitMs - 1));
}

// The setting is read again on each call, so a change takes effect at the next decision. Items
// must equal the room number exactly: a space after a comma prevents a match, and 7 does not match
// 17.
bool MicServer::autoQueue(const Room& room) const {
    std::istringstream list(ctx_.store.setting("auto_queue_rooms"));
    std::string item;
    while (std::getline(list, item, ','))
        if (item == std::to_string(room.info.roomId)) return true;
    return false;
}

// Expects a real member: an id of 0 would match the first empty microphone, since 0 marks it as
// unheld.
int MicServer::publicIndexOf(Mics& s, int32_t userId) const {
    for (size_t i = 0; i < s.publics.size(); ++i)
        if (s.publics[i].userId == userId) return int(i);
    return -1;
}

// Takes the lowest index that is both unheld and open, or -1. A closed microphone is passed over
// even when nobody holds it.
int MicServer::freePublic(const Room& room, Mics& s) const {
    for (size_t i = 0; i < s.publics.size(); ++i)
        if (s.publics[i].userId == 0 && isOpen(room, int(i))) return int(i);
    return -1;
}

// Adds up in 64 bits and caps the sum, so a very long turn stays at INT32_MAX instead of turning
// negative.
int32_t MicServer::used(const Holder& h) const {
    return int32_t(std::min<int64_t>(int64_t(h.usedBefore) + tickDiff(ctx_.now(), h.since), INT32_MAX));
}

// Returns 0 alike for an unknown room, an index out of range and an unheld microphone.
int32_t MicServer::holder(int32_t roomId, int index) const {
    const Mics* s = find(roomId);
    return s && index >= 0 && size_t(index) < s->publics.size() ? s->publics[size_t(index)].userId : 0;
}

std::vector<int32_t> MicServer::queue(int32_t roomId) const {
    const Mics* s = find(roomId);
    return s ? std::vector<int32_t>(s->queue.begin(), s->queue.end()) : std::vector<int32_t>{};
}

int MicServer::privateKind(int32_t roomId, int32_t owner) const {
    const Mics* s = find(roomId);
    if (!s) return 0;
    auto it = s->privates.find(owner);
    return it == s->privates.end() ? 0 : it->second.kind;
}

// Both conditions must hold in the same room, so being admitted to a private microphone counts
// only while the viewer is in that room. A request still waiting in asking gives no access, and
// nobody is a viewer of himself.
bool MicServer::mayView(const std::map<int32_t, Room>& rooms, int32_t viewer, int32_t member) const {
    if (viewer == 0 || member == 0 || viewer == member) return false;
    for (const auto& [id, s] : rooms_) {
        auto r = rooms.find(id);
        if (r == rooms.end()) continue;
        const Room& room = r->second;
        bool viewerIn = false;
        for (const Member& m : room.members) viewerIn |= m.user.userId == viewer;
        if (!viewerIn) continue;
        for (const Holder& h : s.publics)
            if (h.userId == member) return true;
        auto p = s.privates.find(member);
        if (p != s.privates.end() && p->second.viewers.count(viewer)) return true;
    }
    return false;
}

// ---- Sending ----

void MicServer::to(const Room& room, const Member& m, const Bytes& record) { ctx_.send(room.port, m.peer, record); }

void MicServer::toAll(const Room& room, const Bytes& record) {
    for (const Member& m : room.members) to(room, m, record);
}

// Copies the state into the room's member record. It does nothing when the member is no longer
// there, so the transitions can also run for someone already gone.
void MicServer::setKind(Room& room, int32_t userId, uint8_t kind, int32_t usedMs, int32_t limit) {
    if (Member* m = room.member(userId)) {
        m->user.micKind = kind;
        m->user.micTimeUsed = usedMs;
        m->user.micTimeLimit = limit;
    }
}

void MicServer::sendTaken(Room& room, int32_t actor, int32_t member, uint8_t oldKind, uint8_t newKind, int16_t index,
                          int32_t usedMs, int32_t limit) {
    proto::MicTaken t;
    t.firstId = member; // (member, actor): receivers swap differing IDs
    t.secondId = actor;
    t.oldKind = oldKind;
    t.newKind = newKind;
    t.publicIndex = index;
    t.relayAddress = relay_.address;
    t.relayPort = relay_.directoryPort;
    t.timeUsed = usedMs;
    t.timeLimit = limit;
    toAll(room, t.encode());
}

void MicServer::sendLeft(Room& room, int32_t actor, int32_t member, int16_t index, int16_t reason) {
    proto::MicLeft l;
    l.actorId = actor;
    l.memberId = member;
    l.publicIndex = index;
    l.reason = reason;
    toAll(room, l.encode());
}

void MicServer::sendGrant(Room& room, Member& m, uint8_t kind) {
    proto::MicGranted g;
    g.userId = m.user.userId;
    g.kind = kind;
    g.relayAddress = relay_.address;
    // The member who was granted the microphone sends a stream, so he gets the relay port;
    // sendTaken() gives the others the directory port, where they ask for it.
    g.relayPort = relay_.relayPort;
    Bytes b = g.encode();
    // The fixed part of 11107 before offset 32 is the envelope and the member's identity.
    storeLE<int32_t>(b.data() + 8, m.user.userId);
    storeLE<int32_t>(b.data() + 12, room.info.roomId);
    to(room, m, b);
}

void MicServer::sendConnected(Room& room, const Member& viewer, int32_t owner) {
    proto::PrivateMicConnected ok;
    ok.ownId = viewer.user.userId;
    ok.ownerId = owner;
    ok.relayAddress = relay_.address;
    ok.relayPort = relay_.directoryPort;
    to(room, viewer, ok.encode());
}

// Looks in the public microphones first, then the private ones, then the queue, and reports the
// first match. Times are filled in only for a public microphone.
proto::MicEntry MicServer::entry(Room& room, int32_t userId) {
    Mics& s = mics(room);
    proto::MicEntry e;
    e.userId = userId;
    e.publicIndex = -1;
    e.relayAddress = relay_.address;
    e.relayPort = relay_.directoryPort;
    const int i = publicIndexOf(s, userId);
    if (i >= 0) {
        e.publicIndex = int16_t(i);
        e.kind = mic::kPublic;
        e.timeUsed = used(s.publics[size_t(i)]);
        e.timeLimit = s.publics[size_t(i)].limit;
    } else if (auto p = s.privates.find(userId); p != s.privates.end()) {
        e.kind = p->second.kind;
    } else if (std::find(s.queue.begin(), s.queue.end(), userId) != s.queue.end()) {
        e.kind = mic::kQueued;
    }
    return e;
}

// ---- Transitions ----

void MicServer::grantPublic(Room& room, Mics& s, int index, Member& member, int32_t actor, uint8_t oldKind) {
    Holder& h = s.publics[size_t(index)];
    h.userId = member.user.userId;
    h.since = ctx_.now();
    h.usedBefore = 0;
    h.limit = limitFor(room, index);
    setKind(room, h.userId, mic::kPublic, 0, h.limit);
    sendTaken(room, actor, h.userId, oldKind, mic::kPublic, int16_t(index), 0, h.limit);
    sendGrant(room, member, mic::kPublic);
}

void MicServer::releasePublic(Room& room, Mics& s, int index, int32_t actor, int16_t reason, bool promoteNext) {
    Holder& h = s.publics[size_t(index)];
    if (!h.userId) return;
    const int32_t member = h.userId;
    // Cleared before anything else, so that promote() below finds the microphone free and
    // setKind() has nothing stale to contend with. The member's id was copied first because this
    // wipes it.
    h = Holder{};
    sendLeft(room, actor, member, int16_t(index), reason);
    // A member still holding a private microphone keeps that kind.
    auto p = s.privates.find(member);
    setKind(room, member, p != s.privates.end() ? p->second.kind : 0, 0, 0);
    if (promoteNext) promote(room, s);
}

void MicServer::releasePrivate(Room& room, Mics& s, int32_t owner, int32_t actor, int16_t reason, bool notice) {
    auto p = s.privates.find(owner);
    if (p == s.privates.end()) return;
    // Moved out before the erase destroys the record, since the viewers still have to be told.
    // Requests waiting for an answer are dropped without a notice.
    const std::set<int32_t> viewers = std::move(p->second.viewers);
    s.privates.erase(p);
    if (notice) sendLeft(room, actor, owner, -1, reason);
    // The viewers' pictures end with it.
    if (const Member* o = room.member(owner)) {
        // The notice carries the owner's nickname, so it can be built only while he is still in
        // the room; otherwise the viewers get none.
        proto::VideoClosed closed;
        closed.memberId = owner;
        closed.nickname = o->user.nickname;
        const Bytes b = closed.encode();
        for (int32_t v : viewers)
            if (const Member* vm = room.member(v)) to(room, *vm, b);
    }
    setKind(room, owner, publicIndexOf(s, owner) >= 0 ? mic::kPublic : 0, 0, 0);
}

void MicServer::leaveQueue(Room& room, Mics& s, int32_t userId, int32_t actor, int16_t reason, bool notice) {
    auto it = std::find(s.queue.begin(), s.queue.end(), userId);
    if (it == s.queue.end()) return;
    s.queue.erase(it);
    if (notice) sendLeft(room, actor, userId, -1, reason);
    // Resets the kind to none, so a caller that moves the member onto a microphone has to set the
    // new kind after this call, as grantPublic() does.
    setKind(room, userId, 0, 0, 0);
}

// Fills free open microphones from the front of the queue until one or the other runs out. Each
// pass removes one waiting member, so the loop ends; an id no longer in the room is dropped
// without a notice.
void MicServer::promote(Room& room, Mics& s) {
    int i;
    while (!s.queue.empty() && (i = freePublic(room, s)) >= 0) {
        const int32_t next = s.queue.front();
        Member* m = room.member(next);
        if (!m) {
            s.queue.pop_front();
            continue;
        }
        // Where the room queues by itself the system moves the member up (reason 12);
        // elsewhere he leaves the queue for the public microphone (reason 11).
        const bool automatic = autoQueue(room);
        // Leaves the queue before the grant, or he would hold a microphone and still be waiting
        // for another. The index found above stays valid because leaving the queue does not touch
        // the public microphones.
        leaveQueue(room, s, next, automatic ? kSystem : next, automatic ? 12 : 11);
        grantPublic(room, s, i, *m, next, 0);
    }
}

// Result 0 goes out before the state changes, so the member reads his answer ahead of the notices
// it causes. The exception is the automatic queue, where the notice comes first and result 8 tells
// him he is waiting.
void MicServer::take(Room& room, Member& m, const Datagram& d) {
    auto req = proto::TakeMic::decode(d.data);
    if (!req) return ctx_.drops.note("malformed microphone request", d.from);
    Mics& s = mics(room);
    const int32_t uid = m.user.userId;
    const uint8_t kind = req->kind;
    auto answer = [&](int32_t result) {
        proto::TakeMicAnswer a;
        a.ownId = uid;
        a.result = result;
        to(room, m, a.encode());
    };
    // Must come before the rights test, which shifts 1 by the kind: an unchecked byte such as 200
    // would shift past the width of the mask. A member needs bit 3 (value 8) for kind 3.
    if (kind < mic::kPublic || kind > mic::kQueued) return ctx_.drops.note("microphone request of no kind", d.from);
    // Paid private microphones need the gift side, which this server does not run yet.
    if (kind == mic::kPrivatePaid || !(m.rights.micKinds & (1u << kind))) return answer(1);

    const int onPublic = publicIndexOf(s, uid);
    const bool queued = std::find(s.queue.begin(), s.queue.end(), uid) != s.queue.end();
    auto priv = s.privates.find(uid);
    const uint8_t current = onPublic >= 0 ? mic::kPublic : priv != s.privates.end() ? priv->second.kind
                                                       : queued ? mic::kQueued : mic::kNone;

    if (kind == mic::kPublic) {
        if (onPublic >= 0) return answer(7);
        const int i = freePublic(room, s);
        if (i < 0) {
            if (queued) return answer(2);
            // No microphone is free. Elsewhere he has to ask for the queue himself; a room that
            // queues by itself puts him in, unless kMaxQueue members already wait.
            if (!autoQueue(room) || s.queue.size() >= kMaxQueue) return answer(6);
            s.queue.push_back(uid);
            setKind(room, uid, mic::kQueued, 0, 0);
            sendTaken(room, uid, uid, current, mic::kQueued, -1, 0, 0);
            return answer(8);
        }
        answer(0);
        if (priv != s.privates.end()) releasePrivate(room, s, uid, uid, 8);
        // No queue notice here: the grant below names the queue as the old kind, which already
        // tells the room that he left it.
        leaveQueue(room, s, uid, uid, 11, false);
        grantPublic(room, s, i, m, uid, queued ? mic::kQueued : mic::kNone);
        return;
    }
    if (kind == mic::kQueued) {
        if (queued) return answer(2);
        if (s.queue.size() >= kMaxQueue) return answer(6);
        answer(0);
        // The microphone he leaves goes to those already waiting, before he joins them.
        if (onPublic >= 0) releasePublic(room, s, onPublic, uid, 5);
        // The release erases the record, so priv must not be used after this line.
        if (priv != s.privates.end()) releasePrivate(room, s, uid, uid, 6);
        s.queue.push_back(uid);
        setKind(room, uid, mic::kQueued, 0, 0);
        sendTaken(room, uid, uid, 0, mic::kQueued, -1, 0, 0);
        // Anyone ahead of him was considered when his old microphone was released. This call
        // covers the case where one is free now: with nobody waiting he can go straight back onto
        // an open microphone.
        promote(room, s);
        return;
    }
    // Private kinds 2 to 4.
    if (priv != s.privates.end()) {
        // The existing record is changed in place, so admitted viewers and waiting requests carry
        // over to the new kind, and no new grant is sent.
        if (priv->second.kind == kind) return answer(5);
        const uint8_t old = priv->second.kind;
        priv->second.kind = kind;
        answer(0);
        setKind(room, uid, onPublic >= 0 ? mic::kPublic : kind, 0, 0);
        sendTaken(room, uid, uid, old, kind, -1, 0, 0);
        return;
    }
    answer(0);
    if (onPublic >= 0) releasePublic(room, s, onPublic, uid, 9);
    leaveQueue(room, s, uid, uid, 10);
    s.privates[uid].kind = kind;
    // Has to follow the releases above, because they reset the member's kind to none.
    setKind(room, uid, kind, 0, 0);
    sendTaken(room, uid, uid, mic::kNone, kind, -1, 0, 0);
    sendGrant(room, m, kind);
}

void MicServer::leave(Room& room, Member& m, const Datagram&) {
    Mics& s = mics(room);
    const int32_t uid = m.user.userId;
    // These calls do nothing when the member holds no such place, so no check is needed. The
    // public microphone comes last: its release promotes from the queue, and if he still waited
    // there he could be given it back.
    releasePrivate(room, s, uid, uid, 0);
    leaveQueue(room, s, uid, uid, 0);
    const int i = publicIndexOf(s, uid);
    if (i >= 0) releasePublic(room, s, i, uid, 0);
}

void MicServer::memberLeaving(Room& room, int32_t userId, int16_t reason) {
    // Checks first, so that leaving a room where no microphone was used does not create state for
    // it.
    auto it = rooms_.find(room.info.roomId);
    if (it == rooms_.end()) return;
    Mics& s = mics(room);
    releasePrivate(room, s, userId, userId, reason);
    leaveQueue(room, s, userId, userId, reason);
    // He stops watching every private microphone.
    for (auto& [owner, p] : s.privates) {
        p.asking.erase(userId);
        // Owners hear only about viewers they had admitted; a request still waiting is withdrawn
        // silently in the line above.
        if (p.viewers.erase(userId))
            if (const Member* o = room.member(owner)) {
                Bytes b = proto::ViewerLeft{}.encode();
                storeLE<int32_t>(b.data() + 57, userId);
                to(room, *o, b);
            }
    }
    const int i = publicIndexOf(s, userId);
    if (i >= 0) releasePublic(room, s, i, userId, reason);
}

// The entries tell the newcomer who holds or awaits a microphone, but not in which order; the
// separate queue list gives the order. Either record is left out when it would be empty.
void MicServer::memberJoined(Room& room, Member& m) {
    Mics& s = mics(room);
    proto::MicStatusRefresh r;
    for (const Member& x : room.members) {
        proto::MicEntry e = entry(room, x.user.userId);
        if (e.kind != 0) r.entries.push_back(e);
    }
    if (!r.entries.empty()) to(room, m, r.encode());
    if (!s.queue.empty()) {
        proto::MicQueueList q;
        q.userIds.assign(s.queue.begin(), s.queue.end());
        to(room, m, q.encode());
    }
}

void MicServer::pullOn(Room& room, Member& m, const Datagram& d) {
    auto req = proto::PullOnMic::decode(d.data);
    if (!req) return ctx_.drops.note("malformed pull on", d.from);
    Mics& s = mics(room);
    auto answer = [&](int32_t result) {
        proto::PullOnAnswer a;
        a.result = result;
        to(room, m, a.encode());
    };
    Member* target = room.member(req->memberId);
    // Compared by address, so m has to be the room's own record and not a copy of it.
    if (!target || target == &m) return answer(4);
    if (target->user.levelKind == 16) return answer(-2);
    // Both the kind set and a strictly higher rank are required. Role 5 (45) can pull role 6 (44)
    // but not another role 5, and a member of rank 0 can pull nobody, even with an empty set that
    // covers everyone.
    if (!covers(m.rights.inviteMic, target->user.levelKind, target->user.roleKind) || rank(*target) >= rank(m))
        return answer(1);
    if (publicIndexOf(s, target->user.userId) >= 0) return answer(5);
    if (s.privates.count(target->user.userId)) return answer(6);
    const int i = freePublic(room, s);
    if (i < 0) return answer(3);
    answer(0);
    const bool queued = std::find(s.queue.begin(), s.queue.end(), target->user.userId) != s.queue.end();
    // Taken out before the grant, or promote() could later give him a second microphone.
    if (queued) leaveQueue(room, s, target->user.userId, m.user.userId, 12);
    grantPublic(room, s, i, *target, m.user.userId, 0);
}

void MicServer::pullOff(Room& room, Member& m, const Datagram& d) {
    auto req = proto::PullOffMic::decode(d.data);
    if (!req) return ctx_.drops.note("malformed pull off", d.from);
    Mics& s = mics(room);
    Member* target = room.member(req->memberId);
    // Uses the requested id rather than the target, because it also answers when no such member is
    // in the room.
    auto privateAnswer = [&](int32_t result) {
        proto::PrivateMicTakenOff r;
        r.actorId = m.user.userId;
        r.memberId = req->memberId;
        r.result = result;
        to(room, m, r.encode());
    };
    if (!target) return privateAnswer(2);
    const bool allowed = covers(m.rights.inviteMic, target->user.levelKind, target->user.roleKind) &&
                         rank(*target) < rank(m) && target != &m;
    // The public microphone is looked up first and has its own answer record. A target without one
    // is handled as a private case, with result 3 when he holds none of those either.
    const int i = publicIndexOf(s, target->user.userId);
    if (i >= 0) {
        proto::PullOffAnswer a;
        a.result = allowed ? 0 : 1;
        to(room, m, a.encode());
        if (allowed) releasePublic(room, s, i, m.user.userId, 3);
        return;
    }
    if (!s.privates.count(target->user.userId)) return privateAnswer(3);
    if (!allowed) return privateAnswer(4);
    proto::PrivateMicTakenOff r;
    r.actorId = m.user.userId;
    r.memberId = target->user.userId;
    r.result = 0;
    // Everyone gets this record, the actor included, so it doubles as his answer and the release
    // below sends no leaving notice.
    toAll(room, r.encode());
    releasePrivate(room, s, target->user.userId, m.user.userId, 0, false);
}

void MicServer::addTime(Room& room, Member& m, const Datagram& d) {
    auto req = proto::AddMicTime::decode(d.data);
    if (!req) return ctx_.drops.note("malformed add time", d.from);
    Mics& s = mics(room);
    auto answer = [&](uint8_t result) {
        proto::AddMicTimeAnswer a;
        a.result = result;
        to(room, m, a.encode());
    };
    if (!m.rights.addMicTime) return answer(2);
    Member* target = room.member(req->memberId);
    if (!target) return answer(1);
    const int i = publicIndexOf(s, target->user.userId);
    if (i < 0) return answer(3);
    Holder& h = s.publics[size_t(i)];
    if (h.limit >= mic::kNotFreeLimitMs) return answer(3);
    const int64_t more = int64_t(kAddedMinutes) * ctx_.config.micMinuteMs;
    // Only the limit grows; the start of the turn stays, so the used time runs on. With a minute
    // of 60000 ms, a limit of 600000 becomes 900000. The cap keeps it below the no-limit mark.
    h.limit = int32_t(std::min<int64_t>(int64_t(h.limit) + more, mic::kNotFreeLimitMs - 1));
    answer(0);
    proto::MicTimeAdded added;
    added.memberId = target->user.userId;
    added.memberName = target->user.nickname;
    added.actorId = m.user.userId;
    added.actorName = m.user.nickname;
    toAll(room, added.encode());
    setKind(room, h.userId, mic::kPublic, used(h), h.limit);
    proto::MicStatusRefresh r;
    r.entries.push_back(entry(room, h.userId));
    toAll(room, r.encode());
}

void MicServer::moveInQueue(Room& room, Member& m, const Datagram& d) {
    auto req = proto::MoveInQueue::decode(d.data);
    if (!req) return ctx_.drops.note("malformed queue move", d.from);
    Mics& s = mics(room);
    auto answer = [&](uint8_t result) {
        proto::QueueMoveAnswer a;
        a.result = result;
        to(room, m, a.encode());
    };
    if (!m.rights.arrangeQueue) return answer(1);
    auto it = std::find(s.queue.begin(), s.queue.end(), req->memberId);
    if (it == s.queue.end() || req->move > 3) return answer(2);
    // The position is saved first, because the erase makes the iterator invalid.
    const size_t at = size_t(it - s.queue.begin());
    s.queue.erase(it);
    // Worked out on the queue without the member. For B in A B C D (at 1), move 0 or 1 gives B A C
    // D, move 2 gives A C B D and move 3 gives A C D B. At either end a step outwards leaves him
    // in place, and the move is still announced.
    size_t dest = req->move == 0 ? 0 : req->move == 1 ? (at ? at - 1 : 0)
                : req->move == 2 ? std::min(at + 1, s.queue.size()) : s.queue.size();
    s.queue.insert(s.queue.begin() + long(dest), req->memberId);
    answer(0);
    proto::QueuePositionChanged moved;
    moved.actorId = m.user.userId;
    moved.memberId = req->memberId;
    moved.move = req->move;
    toAll(room, moved.encode());
}

void MicServer::details(Room& room, Member& m, const Datagram& d) {
    auto req = proto::MicDetailsRequest::decode(d.data);
    if (!req) return ctx_.drops.note("malformed microphone details request", d.from);
    // serves() reports that this command has no ticket at 20, so the ticket is checked here.
    if (!m.ticket.accepts({req->ticketFirst, req->ticketSecond}))
        return ctx_.drops.note("room command with a stale ticket", d.from);
    if (!room.member(req->memberId)) return;
    proto::MicDetails out;
    out.entry = entry(room, req->memberId);
    to(room, m, out.encode());
}

void MicServer::videoRequest(Room& room, Member& m, const Datagram& d) {
    auto req = proto::VideoRequest::decode(d.data);
    if (!req) return ctx_.drops.note("malformed private microphone request", d.from);
    Mics& s = mics(room);
    const int32_t uid = m.user.userId;
    auto fail = [&](int32_t reason) {
        proto::VideoRequestFailed f;
        f.ownerId = req->ownerId;
        f.reason = reason;
        Bytes b = f.encode();
        storeLE<int32_t>(b.data() + 8, uid);
        to(room, m, b);
    };
    Member* owner = room.member(req->ownerId);
    auto p = s.privates.find(req->ownerId);
    // Result 1 means there is nothing to watch: the owner is absent, has no private microphone or
    // is the requester himself. Result 2 means the requester is not allowed.
    if (!owner || p == s.privates.end() || owner == &m) return fail(1);
    if (!m.rights.oneToOneVideo) return fail(2);
    if (p->second.kind == mic::kPrivateFriends && !ctx_.store.isFriend(req->ownerId, uid)) return fail(2);
    // The request is only noted; videoAnswer() admits him once the owner agrees. Asking again adds
    // no second entry, but the owner is asked again.
    if (p->second.kind == mic::kPrivateConfirm) {
        p->second.asking.insert(uid);
        proto::VideoRequestFrom ask;
        ask.requesterId = uid;
        ask.confirm = 1;
        return to(room, *owner, ask.encode());
    }
    // Anyone (2) and friends (3): admitted at once.
    p->second.viewers.insert(uid);
    proto::VideoRequestFrom told;
    told.requesterId = uid;
    to(room, *owner, told.encode());
    proto::ViewerWatching watching;
    watching.flag = 1;
    watching.viewerId = uid;
    watching.viewerName = m.user.nickname;
    to(room, *owner, watching.encode());
    // Sent after the viewer has been recorded, so that mayView() already agrees when he turns to
    // the relay.
    sendConnected(room, m, req->ownerId);
}

void MicServer::videoAnswer(Room& room, Member& m, const Datagram& d) {
    auto req = proto::VideoAnswer::decode(d.data);
    if (!req) return ctx_.drops.note("malformed private microphone answer", d.from);
    Mics& s = mics(room);
    auto p = s.privates.find(m.user.userId);
    // Erasing uses the request up, so one request takes one answer, and an owner cannot admit
    // someone who has not asked.
    if (p == s.privates.end() || p->second.asking.erase(req->requesterId) == 0)
        return ctx_.drops.note("answer to no request", d.from);
    Member* requester = room.member(req->requesterId);
    if (!requester) return;
    proto::VideoAnswerFrom told;
    told.ownId = req->requesterId;
    told.ownerId = m.user.userId;
    told.accepted = req->accept ? 1 : 0;
    to(room, *requester, told.encode());
    if (!req->accept) return;
    // Recorded before the connection notice for the same reason as in videoRequest().
    p->second.viewers.insert(req->requesterId);
    sendConnected(room, *requester, m.user.userId);
}

void MicServer::stopWatching(Room& room, Member& m, const Datagram& d) {
    auto req = proto::StopWatching::decode(d.data);
    if (!req) return ctx_.drops.note("malformed stop watching", d.from);
    Mics& s = mics(room);
    auto p = s.privates.find(req->ownerId);
    // Erasing is also the test: a repeated stop, or one from someone who was not admitted, ends
    // here and the owner hears nothing.
    if (p == s.privates.end() || p->second.viewers.erase(m.user.userId) == 0) return;
    if (const Member* owner = room.member(req->ownerId)) {
        Bytes b = proto::ViewerLeft{}.encode();
        storeLE<int32_t>(b.data() + 57, m.user.userId);
        to(room, *owner, b);
    }
}

// Here the sender is the owner, so the record is looked up by his own id and he can remove viewers
// only from his own microphone. Just the current admission ends; a later request is judged afresh.
void MicServer::forbidViewer(Room& room, Member& m, const Datagram& d) {
    auto req = proto::ForbidViewer::decode(d.data);
    if (!req) return ctx_.drops.note("malformed forbid viewer", d.from);
    Mics& s = mics(room);
    auto p = s.privates.find(m.user.userId);
    if (p == s.privates.end() || p->second.viewers.erase(req->viewerId) == 0) return;
    if (const Member* viewer = room.member(req->viewerId)) {
        proto::WatchForbidden f;
        f.ownId = req->viewerId;
        f.ownerId = m.user.userId;
        to(room, *viewer, f.encode());
    }
}

void MicServer::setPublicOpen(Room& room, int index, bool open) {
    // Checked against the same count that mics() sizes the list to, so the index is valid below.
    if (index < 0 || index >= publicCount(room)) return;
    Mics& s = mics(room);
    proto::MicPanelEnabled e;
    e.open = open ? 1 : 0;
    e.publicIndex = int16_t(index);
    toAll(room, e.encode());
    // Closing frees no usable microphone, so nobody is promoted. Opening can, but promote() reads
    // the room's flags, so the caller must have updated them before this call.
    if (!open) releasePublic(room, s, index, kSystem, 13, false);
    else promote(room, s);
}

void MicServer::onTick(std::map<int32_t, Room>& rooms) {
    const uint32_t now = ctx_.now();
    // Calls within kStepMs of the last step return at once, so a turn may run slightly past its
    // limit.
    if (tickDiff(now, lastStep_) < kStepMs) return;
    lastStep_ = now;
    for (auto& [id, s] : rooms_) {
        auto r = rooms.find(id);
        if (r == rooms.end()) continue;
        for (size_t i = 0; i < s.publics.size(); ++i) {
            // The release can put the next waiting member on this same microphone. The list is not
            // resized, so the reference stays valid, and his turn starts at zero and is next
            // checked at a later step.
            const Holder& h = s.publics[i];
            if (h.userId && h.limit > 0 && h.limit < mic::kNotFreeLimitMs && used(h) >= h.limit)
                releasePublic(r->second, s, int(i), kSystem, 1);
        }
    }
}

} // namespace vel::server
