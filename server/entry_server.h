#pragma once
// The room-entry servers (UDP 20011, 20022, 20033) and registration (on the hall port):
// 20010 admits a signed-in user to a room and hands out the room connection record with
// a fresh login key; 10001 makes a new account.
#include <deque>
#include <map>

#include "server/context.h"

namespace vel::server {

class HallServer;
class RoomServer;

class EntryServer {
public:
    static constexpr size_t kMaxRoomMembers = 2000; // the user list goes out in parts

    EntryServer(Context& ctx, HallServer& hall, RoomServer& rooms) : ctx_(ctx), hall_(hall), rooms_(rooms) {}

    void enterRoom(const Datagram& d);     // 20010 -> 20011
    void registration(const Datagram& d);  // 10001 -> 10002

private:
    bool registrationAllowed(uint32_t addr);

    Context& ctx_;
    HallServer& hall_;
    RoomServer& rooms_;
    // Registrations per source address in the last hour.
    std::map<uint32_t, std::deque<uint32_t>> registrations_;
};

} // namespace vel::server
