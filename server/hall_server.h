#pragma once
// The hall server (UDP 23456): discovery, sign-in with the single-session rule, hall
// keep-alive, sign-out, the room server request, and hall-wide pushes (castle events).
#include <map>
#include <optional>
#include <set>

#include "proto/hall.h"
#include "server/context.h"

namespace vel::server {

class RoomServer;

struct HallSession {
    int32_t userId = 0;
    bool tourist = false;
    std::string digest;          // the MD5 hex digest the client signed in with (not stored)
    std::string nickname;        // GBK
    uint8_t levelKind = 15;
    int32_t head = 0;
    int16_t memberClass = 0;
    int32_t coins = 0;
    int32_t points = 0;
    Peer peer;                   // the hall window's channel
    int32_t sessionValue = 0;
    TicketPair keepAlive;        // values A and B
    uint32_t lastSeen = 0;
};

class HallServer {
public:
    HallServer(Context& ctx, RoomServer& rooms) : ctx_(ctx), rooms_(rooms) {}

    // Handles one hall command that passed the length rule; false when the code is not
    // one of the hall's.
    bool handle(const Datagram& d);

    // The session of a signed-in user that the request names: session value, user ID and
    // the sender's endpoint must all match (tourists may name themselves by ID 0).
    HallSession* sessionFor(int32_t sessionValue, int32_t userId, Peer from);
    const std::map<int32_t, HallSession>& sessions() const { return sessions_; }
    bool isSignedIn(int32_t userId) const;

    // Sends a record to every signed-in hall window.
    void broadcast(const Bytes& record);
    // The castle as the operator last set it; pushed to every hall and to each new sign-in.
    void setCastle(const proto::CastleEvent& event, const proto::CastleRights& rights);

    // Drops sessions that sent nothing for the hall time-out.
    void onTick();

private:
    void serverInfo(const Datagram& d);
    void signIn(const Datagram& d);
    void keepAlive(const Datagram& d);
    void signOut(const Datagram& d);
    void roomServer(const Datagram& d);
    void answerSignInError(const Datagram& d, std::string_view utf8Text);
    // A tourist number that no live hall session, room member or account holds; 0 when
    // the whole range is taken.
    int32_t freeTouristNumber();
    bool touristNumberFree(int32_t n);
    void endSession(std::map<int32_t, HallSession>::iterator it);

    Context& ctx_;
    RoomServer& rooms_;
    std::map<int32_t, HallSession> sessions_; // by session value
    static constexpr int32_t kFirstTourist = 90000001;
    static constexpr int32_t kLastTourist = 99999999;
    int32_t nextTourist_ = kFirstTourist;
    std::set<int32_t> touristNumbers_; // held by live tourist sessions
    std::map<uint32_t, uint32_t> touristsAt_; // live tourist sessions per source address
    std::optional<proto::CastleEvent> castle_;
    std::optional<proto::CastleRights> castleRights_;

};

} // namespace vel::server
