#pragma once
// The room servers behind the three room-entry ports: each room is served on the port
// its selector names (1 -> 20011, 2 -> 20022, 3 -> 20033). Holds the rooms, the members
// present, the admissions handed out by room entry, and runs the room commands, the
// 300-second member time-out and the operator's room commands.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "proto/room.h"
#include "server/context.h"
#include "server/mic_server.h"

namespace vel::server {

// Handed out by room entry (20011) and used up by the join (20013).
struct Admission {
    int32_t userId = 0;
    int32_t roomId = 0;
    int32_t loginKey = 0;
    Peer hallPeer;               // the join must come from this address
    uint32_t created = 0;
    proto::UserRecord user;      // the member's record in this room
    proto::RightsRecord rights;  // level rights merged with role rights
};

struct Member {
    proto::UserRecord user;
    Peer peer;                   // the room window's channel
    int32_t loginKey = 0;
    TicketPair ticket;
    uint32_t lastKeepAlive = 0;
    uint32_t lastChat = 0;
    uint32_t lastDice = 0;
    bool diced = false;
    proto::RightsRecord rights;
    // Registered member or tourist without a room role: the chat rules apply.
    bool plain() const { return (user.levelKind == 15 || user.levelKind == 16) && user.roleKind == 0; }
};

struct Room {
    proto::RoomInfo info;                 // as stored; the password field stays empty
    std::string passwordHash;             // empty: no room password
    std::map<int32_t, uint8_t> staff;     // user ID -> role kind
    std::set<int32_t> blacklist;
    std::vector<Member> members;          // in order of joining
    uint16_t port = 0;

    Member* member(int32_t userId);
};

// Room types: 0 normal, 1 members' room, 2 administrators' room, 3 paying room.
enum RoomType : int16_t { kNormalRoom = 0, kMemberRoom = 1, kAdminRoom = 2, kPayingRoom = 3 };

class RoomServer {
public:
    explicit RoomServer(Context& ctx) : ctx_(ctx), mics_(ctx) {}
    void load();

    Room* room(int32_t roomId);
    const std::map<int32_t, Room>& rooms() const { return rooms_; }

    // The member's room role kind: 5 the owner, else the staff entry, else 0.
    uint8_t roleIn(const Room& room, int32_t userId) const;
    // Whether members of these kinds may enter a room of this type.
    static bool typeAdmits(int16_t roomType, uint8_t levelKind, uint8_t roleKind);
    // The room information record as members get it: password blanked, this server's
    // address and the room's port written at 1240 and 1244.
    proto::RoomInfo publicInfo(const Room& room) const;

    void addAdmission(const Admission& a);
    MicServer& mics() { return mics_; }
    // Whether the relay may give the viewer the member's stream.
    bool mayView(int32_t viewer, int32_t member) const { return mics_.mayView(rooms_, viewer, member); }

    // One room command that passed the length rule; false when the code is not served.
    bool handle(const Datagram& d);
    // Member time-outs, admission expiry.
    void onTick();

    // Operator commands. Room ID 0 means every room. false: no such room / bad field.
    bool announce(int32_t roomId, std::string_view textUtf8);
    bool restart(int32_t roomId, std::string_view reasonUtf8);
    // key=value pairs: name notice welcome style password type chatbits interval maxusers
    // mics mincoins. error names the first bad pair.
    bool changeInfo(int32_t roomId, const std::vector<std::pair<std::string, std::string>>& pairs,
                    std::string& error);

private:
    struct Route {
        int32_t code;
        bool ticket;             // the command carries the room ticket at 20 and 24
        void (RoomServer::*fn)(Room&, Member&, const Datagram&);
    };
    static const Route kRoutes[];

    void join(const Datagram& d);
    void keepAlive(Room& room, Member& m, const Datagram& d);
    void leave(Room& room, Member& m, const Datagram& d);
    void chat(Room& room, Member& m, const Datagram& d);
    void funWord(Room& room, Member& m, const Datagram& d);
    void dice(Room& room, Member& m, const Datagram& d);
    void publishNotice(Room& room, Member& m, const Datagram& d);
    void collect(Room& room, Member& m, const Datagram& d);

    void removeMember(Room& room, int32_t userId);
    void toAll(const Room& room, const Bytes& record, int32_t exceptUserId = 0);
    void toMember(const Room& room, const Member& m, const Bytes& record);

    Context& ctx_;
    std::map<int32_t, Room> rooms_;
    std::map<std::pair<int32_t, int32_t>, Admission> admissions_; // (room, user)
    uint32_t lastSweep_ = 0;
    MicServer mics_;
};

} // namespace vel::server
