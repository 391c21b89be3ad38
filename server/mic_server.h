#pragma once
// The microphones of communityd's rooms: per room the public microphones (count and open
// flags from the room record), their holders with time limits, the waiting queue, and the
// members' private microphones with their admitted viewers.
//
// Commands served (the room server has checked the sender, the identity and, where the
// command carries one, the ticket): 30001 take, 30021 leave, 30031 pull on, 30011 pull off,
// 30033 add time, 30035 queue move, 20120 details, 20091 one-to-one request, 20092 the
// owner's answer, 21098 stop watching, 21099 forbid a viewer.
// Sent: 8033, 9014, 9015, 8000, 8011, 8032, 8034, 8035, 8098, 11107, 20090-20097, 20122,
// 21098-21100 and the answers 30002, 30012, 30032, 30034, 30036.
//
// The relay asks mayView(viewer, member): a member's stream is open to a viewer while the
// member holds a public microphone in a room the viewer is in, or has admitted the viewer
// to his private microphone.
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "proto/mic.h"
#include "server/context.h"

namespace vel::server {

struct Room;
struct Member;

// Where viewers ask for streams (the relay directory) and where senders send (the relay).
struct RelayAddresses {
    uint32_t address = 0;      // network order
    uint16_t directoryPort = 8500;
    uint16_t relayPort = 8600;
};

class MicServer {
public:
    static constexpr size_t kMaxQueue = 50;
    static constexpr int kMaxPublic = 3;
    static constexpr uint32_t kStepMs = 200;

    explicit MicServer(Context& ctx);

    void setRelay(RelayAddresses r) { relay_ = r; }
    const RelayAddresses& relay() const { return relay_; }

    // Codes served by handle() and whether each carries the room ticket at 20 and 24.
    static bool serves(int32_t code, bool& ticketAt20);
    // One command of a checked member.
    void handle(Room& room, Member& m, const Datagram& d);
    // A member joined: his view of the microphones (8000, 8011).
    void memberJoined(Room& room, Member& m);
    // A member is leaving the room (leave, time-out, re-entry): every microphone released,
    // with this reason in the 9014s (2: the connection was lost).
    void memberLeaving(Room& room, int32_t userId, int16_t reason = 0);
    // Time limits; call often (paced to kStepMs).
    void onTick(std::map<int32_t, Room>& rooms);
    // An owner opened or closed public microphone `index` (the room record's flags are the
    // caller's): 9015 to everyone, a holder of a closed microphone is taken off (reason 13).
    void setPublicOpen(Room& room, int index, bool open);

    bool mayView(const std::map<int32_t, Room>& rooms, int32_t viewer, int32_t member) const;

    // State, for tests and the operator.
    int32_t holder(int32_t roomId, int index) const;
    std::vector<int32_t> queue(int32_t roomId) const;
    int privateKind(int32_t roomId, int32_t owner) const;

private:
    struct Holder {
        int32_t userId = 0;
        uint32_t since = 0;       // tick the microphone was taken (or the time last added)
        int32_t usedBefore = 0;   // ms used before `since`
        int32_t limit = 0;        // ms
    };
    struct PrivateMic {
        uint8_t kind = 0;
        std::set<int32_t> viewers;
        std::set<int32_t> asking;  // requests waiting for the owner's confirmation
    };
    struct Mics {
        std::vector<Holder> publics;
        std::deque<int32_t> queue;
        std::map<int32_t, PrivateMic> privates;  // by owner
    };

    Mics& mics(Room& room);
    const Mics* find(int32_t roomId) const;

    void take(Room& room, Member& m, const Datagram& d);
    void leave(Room& room, Member& m, const Datagram& d);
    void pullOn(Room& room, Member& m, const Datagram& d);
    void pullOff(Room& room, Member& m, const Datagram& d);
    void addTime(Room& room, Member& m, const Datagram& d);
    void moveInQueue(Room& room, Member& m, const Datagram& d);
    void details(Room& room, Member& m, const Datagram& d);
    void videoRequest(Room& room, Member& m, const Datagram& d);
    void videoAnswer(Room& room, Member& m, const Datagram& d);
    void stopWatching(Room& room, Member& m, const Datagram& d);
    void forbidViewer(Room& room, Member& m, const Datagram& d);

    bool isOpen(const Room& room, int index) const;
    int32_t limitFor(const Room& room, int index) const;
    int publicCount(const Room& room) const;
    int publicIndexOf(Mics& s, int32_t userId) const;
    int freePublic(const Room& room, Mics& s) const;
    bool autoQueue(const Room& room) const;
    int32_t used(const Holder& h) const;

    // Puts a member on public microphone i: 8033 (actor, member) to all, 11107 to him.
    void grantPublic(Room& room, Mics& s, int index, Member& member, int32_t actor, uint8_t oldKind);
    // Releases the public microphone i with a 9014 of this actor and reason, then promotes.
    void releasePublic(Room& room, Mics& s, int index, int32_t actor, int16_t reason, bool promote = true);
    void releasePrivate(Room& room, Mics& s, int32_t owner, int32_t actor, int16_t reason, bool notice = true);
    void leaveQueue(Room& room, Mics& s, int32_t userId, int32_t actor, int16_t reason, bool notice = true);
    void promote(Room& room, Mics& s);
    void setKind(Room& room, int32_t userId, uint8_t kind, int32_t usedMs, int32_t limit);
    void sendTaken(Room& room, int32_t actor, int32_t member, uint8_t oldKind, uint8_t newKind, int16_t index,
                   int32_t usedMs, int32_t limit);
    void sendLeft(Room& room, int32_t actor, int32_t member, int16_t index, int16_t reason);
    void sendGrant(Room& room, Member& m, uint8_t kind);
    // 20097: the viewer is admitted to the owner's private microphone.
    void sendConnected(Room& room, const Member& viewer, int32_t owner);
    proto::MicEntry entry(Room& room, int32_t userId);
    void toAll(const Room& room, const Bytes& record);
    void to(const Room& room, const Member& m, const Bytes& record);

    Context& ctx_;
    RelayAddresses relay_;
    std::map<int32_t, Mics> rooms_;
    uint32_t lastStep_ = 0;
};

} // namespace vel::server
