/*
 * Serves the rooms: it loads them from the store, lets admitted users join, routes the commands of
 * members present and pushes the results to the others in the room. A join uses up an admission
 * left earlier by addAdmission and creates the Member, whose address, login key and ticket handle
 * then checks before a command reaches its handler. Microphone commands pass the same checks and
 * go on to MicServer, which is also told of members joining and leaving. onTick ends members whose
 * keep-alives have stopped and drops admissions nobody used. Members live in a vector inside their
 * room, so a Member reference does not outlive a join or a removal in that room.
 */
#include "server/room_server.h"

#include <algorithm>
#include <charconv>

#include "core/datetime.h"
#include "core/gbk.h"
#include "server/entry_server.h"
#include "core/text.h"

namespace vel::server {
namespace {

constexpr uint32_t kSweepMs = 1000;
constexpr uint32_t kDiceIntervalMs = 5000;
constexpr size_t kMaxNoticeBytes = 1000;
constexpr size_t kMaxAnnouncementBytes = 4000;
constexpr size_t kUserListPart = 200; // records per 20121: 31,432 bytes, 40 fragments

// A client cuts a chat line to 1,000 bytes before it sends it. A longer line from a
// hostile or broken client is cut here the same way (never inside a two-byte character)
// and passed on, rather than passed on whole or lost.
std::optional<proto::ChatSend> decodeChatCut(std::span<const uint8_t> data) {
    constexpr size_t kLengthAt = 71, kTextAt = proto::ChatSend::kSize;
    // A line that decodes as it stands is passed on untouched; the rest handles only a line
    // refused for its length.
    if (auto whole = proto::ChatSend::decode(data)) return whole;
    if (data.size() < kTextAt) return std::nullopt;
    const int32_t len = loadLE<int32_t>(data.data() + kLengthAt);
    // A length within the limit means the decoding failed for another reason, so the line stays
    // refused. This test also stops a negative length before the cast to size_t, and the second
    // one keeps the read inside the datagram.
    if (len <= int32_t(proto::kMaxChatText) || size_t(len) > data.size() - kTextAt) return std::nullopt;
    const std::string cut =
        cutGbk(std::string_view(reinterpret_cast<const char*>(data.data() + kTextAt), size_t(len)), proto::kMaxChatText);
    Bytes shorter(data.begin(), data.begin() + kTextAt);
    // The length field has to match the cut text, which can be a byte under the limit when a
    // two-byte character straddles it.
    storeLE<int32_t>(shorter.data() + kLengthAt, int32_t(cut.size()));
    shorter.insert(shorter.end(), cut.begin(), cut.end());
    return proto::ChatSend::decode(shorter);
}

} // namespace

// The pointer goes into the members vector and is good only until someone joins or leaves this
// room.
Member* Room::member(int32_t userId) {
    for (Member& m : members)
        if (m.user.userId == userId) return &m;
    return nullptr;
}

// Room commands served, with whether each carries the room ticket. The join (20013) is
// handled before this table: its sender is not a member yet.
const RoomServer::Route RoomServer::kRoutes[] = {
    {proto::code::kKeepAlive, true, &RoomServer::keepAlive},
    {proto::code::kLeaveRoom, true, &RoomServer::leave},
    {proto::code::kChat, true, &RoomServer::chat},
    {proto::code::kFunWord, true, &RoomServer::funWord},
    {proto::code::kRollDice, false, &RoomServer::dice},
    {proto::code::kPublishNotice, true, &RoomServer::publishNotice},
    {proto::code::kCollectRoom, false, &RoomServer::collect},
};

void RoomServer::load() {
    // Starts from nothing: members present are dropped with the old rooms, and Room pointers taken
    // before the call are dead afterwards.
    rooms_.clear();
    for (RoomRow& row : ctx_.store.rooms()) {
        Room r;
        r.info = std::move(row.info);
        r.passwordHash = std::move(row.passwordHash);
        r.staff = std::move(row.staff);
        r.blacklist.insert(row.blacklist.begin(), row.blacklist.end());
        // The port is worked out once here; handle and join compare it with the port a datagram
        // came in on.
        r.port = Context::roomPort(r.info.portSelector);
        int32_t id = r.info.roomId;
        rooms_[id] = std::move(r);
    }
}

Room* RoomServer::room(int32_t roomId) {
    auto it = rooms_.find(roomId);
    return it == rooms_.end() ? nullptr : &it->second;
}

uint8_t RoomServer::roleIn(const Room& room, int32_t userId) const {
    // An owner ID of 0 means the room has no owner, so without the first test user ID 0 would
    // count as the owner of such a room. The owner's 5 also wins over a staff entry for the same
    // user.
    if (userId != 0 && userId == room.info.ownerId) return 5;
    auto it = room.staff.find(userId);
    return it == room.staff.end() ? 0 : it->second;
}

// Decides by kind alone. A members' room turns away level kinds 15 and 16 unless they hold a role
// there, so 16 with role kind 6 gets in. An administrators' room wants level kind 1 to 4 or role
// kind 5 to 14. Normal and paying rooms admit everyone at this point.
bool RoomServer::typeAdmits(int16_t roomType, uint8_t levelKind, uint8_t roleKind) {
    bool staffLevel = levelKind >= 1 && levelKind <= 4;
    switch (roomType) {
    case kMemberRoom: return !((levelKind == 15 || levelKind == 16) && roleKind == 0);
    case kAdminRoom: return staffLevel || (roleKind >= 5 && roleKind <= 14);
    default: return true;
    }
}

proto::RoomInfo RoomServer::publicInfo(const Room& room) const {
    // Works on a copy, so the address and port written here never reach the stored record.
    proto::RoomInfo info = room.info;
    info.password.clear(); // members learn only whether a password is asked, by being asked
    info.serverAddress = ctx_.config.address;
    info.serverPort = room.port;
    return info;
}

// A second entry to the same room replaces the first admission, so only the newest login key can
// join.
void RoomServer::addAdmission(const Admission& a) { admissions_[{a.roomId, a.userId}] = a; }

void RoomServer::toMember(const Room& room, const Member& m, const Bytes& record) {
    ctx_.send(room.port, m.peer, record);
}

// With the default exceptUserId of 0 the record goes to every member whose ID is not 0. join
// passes the newcomer's ID, since he already has himself in the user list.
void RoomServer::toAll(const Room& room, const Bytes& record, int32_t exceptUserId) {
    for (const Member& m : room.members)
        if (m.user.userId != exceptUserId) toMember(room, m, record);
}

// Does nothing for a user who is not present, which lets join call it without asking first. The ID
// is taken by value because the Member it came from is erased on the way.
void RoomServer::removeMember(Room& room, int32_t userId) {
    auto it = std::find_if(room.members.begin(), room.members.end(),
                           [&](const Member& m) { return m.user.userId == userId; });
    if (it == room.members.end()) return;
    // The microphones are released while the member is still in the list; the others hear of his
    // leaving only after he is gone from it.
    mics_.memberLeaving(room, userId);
    // Looked up again because the call above is handed the room, and an iterator would not survive
    // a change to the vector.
    it = std::find_if(room.members.begin(), room.members.end(),
                      [&](const Member& m) { return m.user.userId == userId; });
    room.members.erase(it);
    proto::MemberLeft left;
    left.userId = userId;
    toAll(room, left.encode());
}

// The result tells only whether the code is served. A command dropped by one of the checks still
// returns true, as it was recognised and dealt with.
bool RoomServer::handle(const Datagram& d) {
    const int32_t code = d.code();
    if (code == proto::code::kJoin) {
        join(d);
        return true;
    }
    const Route* route = nullptr;
    for (const Route& r : kRoutes)
        if (r.code == code) route = &r;
    bool micTicket = false;
    // Stands in for a table entry so that microphone commands run through the same checks. Its
    // null fn sends them to MicServer at the end, and micTicket carries whether they need the
    // ticket.
    const Route micRoute{code, false, nullptr};
    if (!route && MicServer::serves(code, micTicket)) route = &micRoute;
    if (!route) return false;

    // Every served command is at least 26 bytes long (checked by the length rule).
    ByteReader rd(d.data);
    // User ID, room ID and login key sit at the same offsets in every served command; the ticket,
    // where there is one, takes bytes 20 to 25.
    const int32_t userId = rd.at<int32_t>(8);
    const int32_t roomId = rd.at<int32_t>(12);
    const int32_t loginKey = rd.at<int32_t>(16);
    Room* room = this->room(roomId);
    if (!room) return ctx_.drops.note("room command for an unknown room", d.from), true;
    if (d.localPort != room->port) return ctx_.drops.note("room command on another room's port", d.from), true;
    Member* m = room->member(userId);
    if (!m) return ctx_.drops.note("room command from a non-member", d.from), true;
    // The IDs are only claims in the datagram. The sender has to use the very address and port he
    // joined from, with the login key of his admission.
    if (!(m->peer == d.from) || m->loginKey != loginKey)
        return ctx_.drops.note("room command with a foreign identity", d.from), true;
    if ((route->ticket || micTicket) && !m->ticket.accepts({rd.at<int32_t>(20), rd.at<uint16_t>(24)}))
        return ctx_.drops.note("room command with a stale ticket", d.from, std::to_string(code)), true;
    if (!route->fn) return mics_.handle(*room, *m, d), true;
    (this->*route->fn)(*room, *m, d);
    return true;
}

// Trades an admission for a place in the room. The order counts: the admission is used up, an old
// place is cleared, the new member is stored, he gets his ticket and the user list, and only then
// do the others and MicServer learn of him.
void RoomServer::join(const Datagram& d) {
    auto req = proto::JoinRequest::decode(d.data);
    if (!req) return ctx_.drops.note("malformed join", d.from);
    Room* room = this->room(req->id.roomId);
    if (!room) return ctx_.drops.note("join of an unknown room", d.from);
    if (d.localPort != room->port) return ctx_.drops.note("join on another room's port", d.from);
    auto it = admissions_.find({req->id.roomId, req->id.userId});
    // Only the address is compared with the hall's, not the port, because the room window talks
    // over its own channel. A failed attempt leaves the admission in place.
    if (it == admissions_.end() || it->second.loginKey != req->id.loginKey || it->second.hallPeer.addr != d.from.addr)
        return ctx_.drops.note("join without an admission", d.from);
    // Copied first, because erasing the entry ends the iterator. With the entry gone, a repeated
    // join datagram finds no admission.
    Admission adm = it->second;
    admissions_.erase(it);

    // A member who enters again (a new window, a sign-in elsewhere) replaces his old place.
    removeMember(*room, adm.userId);

    Member m;
    m.user = adm.user;
    m.peer = d.from;
    m.loginKey = adm.loginKey;
    m.ticket.renew(ctx_.random.ticket());
    // lastChat starts at the time of joining, so a plain member waits out the room's interval
    // before his first line too.
    m.lastKeepAlive = m.lastChat = ctx_.now();
    m.rights = adm.rights;
    // Stored before the list is built, so the newcomer finds himself in it. The local m stays a
    // separate copy and serves only for sending.
    room->members.push_back(m);

    proto::JoinAnswer answer;
    answer.ticketFirst = m.ticket.current().first;
    answer.ticketSecond = m.ticket.current().second;
    toMember(*room, m, answer.encode());

    // The user list in parts of at most kUserListPart records (the client adds the
    // records of every 20121), so a room is not limited by what one message can carry.
    for (size_t first = 0; first < room->members.size(); first += kUserListPart) {
        proto::UserList list;
        list.serverTime = delphiNow();
        const size_t end = std::min(room->members.size(), first + kUserListPart);
        for (size_t i = first; i < end; ++i) list.users.push_back(room->members[i].user);
        toMember(*room, m, list.encode());
    }

    proto::MemberEntered entered;
    entered.userId = m.user.userId;
    entered.user = m.user;
    toAll(*room, entered.encode(), m.user.userId);
    // MicServer needs the stored member, not the local copy, hence the new lookup.
    if (Member* joined = room->member(m.user.userId)) mics_.memberJoined(*room, *joined);
}

void RoomServer::keepAlive(Room& room, Member& m, const Datagram& d) {
    ByteReader rd(d.data); // the ticket was checked on the way in
    // The ticket the client showed goes in together with a fresh random one; the answer carries
    // whichever is current afterwards, for the client's next commands.
    m.ticket.renewOnKeepAlive({rd.at<int32_t>(20), rd.at<uint16_t>(24)}, ctx_.random.ticket());
    // This is the time onTick measures silence from. Chat and the other commands here do not move
    // it, so a member who only chats still times out.
    m.lastKeepAlive = ctx_.now();
    proto::KeepAliveAnswer a;
    a.ticketFirst = m.ticket.current().first;
    a.ticketSecond = m.ticket.current().second;
    toMember(room, m, a.encode());
}

// The member reference is dead once this returns; handle does not touch it again.
void RoomServer::leave(Room& room, Member& m, const Datagram&) { removeMember(room, m.user.userId); }

void RoomServer::chat(Room& room, Member& m, const Datagram& d) {
    // A text longer than its length field says is refused; one over 1,000 bytes is cut.
    auto req = decodeChatCut(d.data);
    if (!req) return ctx_.drops.note("malformed chat line", d.from);
    const bool whisper = req->whisper != 0;
    Member* receiver = req->receiverId ? room.member(req->receiverId) : nullptr;
    // Receiver 0 means the whole room, which makes no sense for a whisper, so that is dropped as
    // well.
    if ((req->receiverId && !receiver) || (whisper && !receiver))
        return ctx_.drops.note("chat line to a member not present", d.from);
    if (m.user.muted) return ctx_.drops.note("chat line from a muted member", d.from);

    // The room's chat permission bits: 0 registered public, 1 registered private,
    // 2 tourist public, 3 tourist private. Refused lines get 19015 (1 public, 2 private).
    const int32_t bits = room.info.chatPermissions;
    bool allowed = true;
    // Bits of 5 let registered members and tourists talk in public and refuse whispers from both.
    // A registered member with a room role is not bound by the bits, while a tourist is, whatever
    // his role; other level kinds always pass.
    if (m.user.levelKind == 15 && m.user.roleKind == 0) allowed = bits & (whisper ? 2 : 1);
    else if (m.user.levelKind == 16) allowed = bits & (whisper ? 8 : 4);
    if (!allowed) {
        proto::ChatRefusal refusal;
        refusal.reason = whisper ? 2 : 1;
        return toMember(room, m, refusal.encode());
    }
    // The interval between lines of a plain member; a line too early is dropped (the
    // client holds it back itself, so only a hostile or broken client gets here).
    const uint32_t now = ctx_.now();
    if (m.plain() && room.info.chatInterval > 0 &&
        tickDiff(now, m.lastChat) < uint32_t(room.info.chatInterval) * 1000u)
        return ctx_.drops.note("chat line before the room's interval", d.from);
    // Only a line that got this far moves the time, so lines sent too early do not lengthen the
    // wait.
    m.lastChat = now;

    proto::ChatLine line;
    // The sender is taken from the stored member, never from the datagram, so nobody can speak
    // under another's ID.
    line.senderId = m.user.userId;
    line.receiverId = req->receiverId;
    line.time = req->time;
    line.whisper = req->whisper;
    line.autoReply = req->autoReply;
    line.font = req->font;
    line.message = std::move(req->message);
    Bytes record = line.encode();
    if (!whisper) return toAll(room, record);
    toMember(room, *receiver, record);
    // The sender sees his whisper through this echo; one addressed to himself is sent once.
    if (receiver != &m) toMember(room, m, record);
}

// The sender always gets an answer: 1 for a word sent to himself, 2 for a receiver not present.
// Otherwise the line goes to the whole room first, also when it names one receiver, and receiver 0
// names nobody.
void RoomServer::funWord(Room& room, Member& m, const Datagram& d) {
    auto req = proto::FunWordSend::decode(d.data);
    if (!req) return ctx_.drops.note("malformed fun word", d.from);
    proto::FunWordAnswer answer;
    answer.receiverId = req->receiverId;
    if (req->receiverId == m.user.userId) {
        answer.result = 1;
    } else if (req->receiverId != 0 && !room.member(req->receiverId)) {
        answer.result = 2;
    } else {
        proto::FunWordLine line;
        line.senderId = m.user.userId;
        line.receiverId = req->receiverId;
        line.number = req->number;
        toAll(room, line.encode());
    }
    toMember(room, m, answer.encode());
}

void RoomServer::dice(Room& room, Member& m, const Datagram& d) {
    if (!proto::DiceRoll::decode(d.data)) return ctx_.drops.note("malformed dice roll", d.from);
    if (m.plain()) return ctx_.drops.note("dice roll by a plain member", d.from);
    const uint32_t now = ctx_.now();
    // lastDice starts at 0, so without diced a first roll at tick 3000 would look like a second
    // one 3 seconds later and be dropped.
    if (m.diced && tickDiff(now, m.lastDice) < kDiceIntervalMs) return ctx_.drops.note("dice roll too soon", d.from);
    m.diced = true;
    m.lastDice = now;
    proto::DiceResult result;
    result.userId = m.user.userId;
    result.first = ctx_.random.between(1, 6);
    result.second = ctx_.random.between(1, 6);
    toAll(room, result.encode());
}

void RoomServer::publishNotice(Room& room, Member& m, const Datagram& d) {
    auto req = proto::PublishNotice::decode(d.data);
    if (!req || req->html.size() > kMaxNoticeBytes) return ctx_.drops.note("malformed room notice", d.from);
    // The right comes with the admission, level and role rights already merged.
    if (!m.rights.publishNotice) return ctx_.drops.note("room notice without the right", d.from);
    proto::NoticePublished note;
    note.publisherId = m.user.userId;
    note.publisherName = m.user.nickname;
    note.text = std::move(req->html);
    toAll(room, note.encode());
}

void RoomServer::collect(Room& room, Member& m, const Datagram& d) {
    if (!proto::CollectRoom::decode(d.data)) return ctx_.drops.note("malformed collect request", d.from);
    proto::RoomCollected answer;
    answer.roomId = room.info.roomId;
    // Failure is assumed until the store says otherwise, so a tourist, a full list and a store
    // error all answer 1. A room already among the favourites answers 0.
    answer.result = 1;
    // Tourists have no account to keep favourites in.
    if (m.user.levelKind != 16) {
        try {
            if (ctx_.store.addFavourite(m.user.userId, room.info.roomId)) answer.result = 0;
        } catch (const StoreError&) {
        }
    }
    toMember(room, m, answer.encode());
}

void RoomServer::onTick() {
    const uint32_t now = ctx_.now();
    // Runs on every tick; the sweep below runs at most once a second.
    mics_.onTick(rooms_);
    if (tickDiff(now, lastSweep_) < kSweepMs) return;
    lastSweep_ = now;
    for (auto& [id, room] : rooms_) {
        // Collected first, because removeMember erases from the vector being walked.
        std::vector<int32_t> silent;
        for (const Member& m : room.members)
            if (tickDiff(now, m.lastKeepAlive) > ctx_.config.roomTimeoutMs) silent.push_back(m.user.userId);
        for (int32_t uid : silent) {
            mics_.memberLeaving(room, uid, 2); // their microphones end for a lost connection
            removeMember(room, uid);
        }
    }
    for (auto it = admissions_.begin(); it != admissions_.end();) {
        if (tickDiff(now, it->second.created) > ctx_.config.admissionLifetimeMs) it = admissions_.erase(it);
        else ++it;
    }
}

bool RoomServer::announce(int32_t roomId, std::string_view textUtf8) {
    proto::Announcement a;
    // Converted before it is cut, as the limit counts GBK bytes: 4,000 bytes hold 2,000 two-byte
    // characters.
    a.text = cutGbk(gbk(textUtf8), kMaxAnnouncementBytes);
    Bytes record = a.encode();
    // Room 0 reports success even when no room is loaded; the record is encoded once and shared by
    // all.
    if (roomId == 0) {
        for (auto& [id, room] : rooms_) toAll(room, record);
        return true;
    }
    Room* room = this->room(roomId);
    if (!room) return false;
    toAll(*room, record);
    return true;
}

// Only sends the notice with its reason; members and room state stay as they are.
bool RoomServer::restart(int32_t roomId, std::string_view reasonUtf8) {
    proto::RestartNotice n;
    n.reason = cutGbk(gbk(reasonUtf8), 255);
    Bytes record = n.encode();
    if (roomId == 0) {
        for (auto& [id, room] : rooms_) toAll(room, record);
        return true;
    }
    Room* room = this->room(roomId);
    if (!room) return false;
    toAll(*room, record);
    return true;
}

bool RoomServer::changeInfo(int32_t roomId, const std::vector<std::pair<std::string, std::string>>& pairs,
                            std::string& error) {
    Room* room = this->room(roomId);
    if (!room) {
        error = "no room " + std::to_string(roomId);
        return false;
    }
    // All pairs are applied to this copy, so a bad one anywhere in the list leaves the room, the
    // store and the members as they were. If a key comes twice, the later value wins.
    proto::RoomInfo info = room->info;
    // Kept out of the record, whose password field stays empty; only the hash is stored.
    std::optional<std::string> newPassword;
    for (const auto& pair : pairs) {
        const std::string& key = pair.first;
        const std::string& value = pair.second;
        long n = 0;
        bool numeric = parseDecimal(value, n);
        auto bad = [&] {
            error = "bad value for " + key;
            return false;
        };
        if (key == "name") info.name = cutGbk(gbk(value), 50);
        else if (key == "notice") info.notice = cutGbk(gbk(value), 250);
        else if (key == "welcome") info.welcome = cutGbk(gbk(value), 250);
        else if (key == "style") info.welcomeStyle = cutGbk(gbk(value), 100);
        else if (key == "password") newPassword = cutGbk(gbk(value), 20);
        else if (key == "type") { if (!numeric || n < 0 || n > 3) return bad(); info.roomType = int16_t(n); }
        else if (key == "chatbits") { if (!numeric || n < 0 || n > 15) return bad(); info.chatPermissions = int32_t(n); }
        else if (key == "interval") { if (!numeric || n < 0 || n > 3600) return bad(); info.chatInterval = int32_t(n); }
        else if (key == "maxusers") { if (!numeric || n < 0 || n > long(EntryServer::kMaxRoomMembers)) return bad(); info.maxUsers = int16_t(n); }
        else if (key == "mics") { if (!numeric || n < 0 || n > 3) return bad(); info.micCount = int16_t(n); }
        else if (key == "mincoins") { if (!numeric || n < 0 || n > INT32_MAX) return bad(); info.minCoins = int32_t(n); }
        else if (key == "micflags") { if (!numeric || n < 0 || n > 63) return bad(); info.micFlags = int32_t(n); }
        else if (key == "freemic") { if (!numeric || n < 0 || n > 600) return bad(); info.freeMicMinutes = int32_t(n); }
        else {
            error = "unknown field " + key;
            return false;
        }
    }
    const int32_t oldFlags = room->info.micFlags;
    room->info = info;
    ctx_.store.saveRoom(info);
    // The store returns the new hash, so memory and database agree. An empty value gives an empty
    // hash, which means no room password.
    if (newPassword) room->passwordHash = ctx_.store.setRoomPassword(roomId, *newPassword);
    // Bit 2 * i says whether public microphone i is open. Going from 21 (010101) to 17 (010001)
    // differs in bit 2 alone, so only microphone 1 is told, and told to close. The odd bits are
    // saved but not handed to MicServer here.
    for (int i = 0; i < MicServer::kMaxPublic; ++i)
        if (((oldFlags ^ info.micFlags) >> (2 * i)) & 1) mics_.setPublicOpen(*room, i, (info.micFlags >> (2 * i)) & 1);
    proto::RoomInfoChanged changed;
    // Members get the blanked record with the address and port, not the stored one.
    changed.info = publicInfo(*room);
    toAll(*room, changed.encode());
    return true;
}

} // namespace vel::server
