// links: communityd_lib room_proto room_net room_core
// Arbitrary datagram contents into communityd's receive routine and dispatcher, with no
// sockets and an in-memory site. One member is signed in and joined beforehand; a flag
// lets the input borrow that member's identity, login key and ticket, so that the room
// command handlers themselves are reached.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/codecs.h"
#include "net/tea.h"
#include "proto/room.h"
#include "server/community.h"
#include "server/transport.h"

namespace {

using namespace vel;
using namespace vel::server;

constexpr const char* kSeed = R"SQL(
INSERT INTO levels (kind, code, name, rights) VALUES (15, 15, 'member', 'mics=66'), (16, 16, 'tourist', 'mics=64');
INSERT INTO roles (kind, code, name, rights) VALUES (5, 5, 'owner', 'settings notice kick=*');
INSERT INTO accounts (id, nickname, password_md5, level_kind) VALUES
  (10000, 'owner', '5be057accb25758101fa5eadbbd79503', 15),
  (10003, 'member', '32250170a0dca92d53ec9624f336ca24', 15);
INSERT INTO rooms (id, name, owner, selector, chat_bits, chat_interval) VALUES
  (1001, 'one', 10000, 1, 15, 0), (1004, 'four', 10000, 1, 13, 5), (1003, 'three', 10000, 3, 15, 0);
UPDATE rooms SET password = '8888' WHERE id = 1003;
)SQL";

struct Harness {
    FakeClock clock;
    Store store{":memory:"};
    TEncrypt cipher;
    std::unique_ptr<Community> community;
    Peer hallPeer{0x0100007F, 4000};
    Peer roomPeer{0x0100007F, 4001};
    proto::SignedInUser me;
    int32_t loginKey = 0;
    vel::server::Ticket ticket;
    bool joined = false;

    Harness() {
        store.loadSeed(kSeed);
        ServerConfig cfg;
        cfg.address = 0x0100007F;
        cfg.randomSeed = 7;
        community = std::make_unique<Community>(cfg, store, clock, [this](uint16_t, Peer to, const Bytes& r) {
            capture(to, r);
        });
        proto::SignInRequest s;
        s.userId = 10003;
        s.password = md5Hex("pass123");
        feed(kHallPort, hallPeer, s.encode());
    }

    void capture(Peer to, const Bytes& r) {
        if (r.size() < 8) return;
        int32_t code = loadLE<int32_t>(r.data() + 4);
        if (code == proto::code::kSignInAnswer) {
            if (auto a = proto::SignInAnswer::decode(r)) me = a->user;
        } else if (code == proto::code::kRoomEntryAnswer) {
            if (auto a = proto::RoomEntryAnswer::decode(r)) loginKey = a->connection.loginKey;
        } else if ((code == proto::code::kJoinAnswer || code == proto::code::kKeepAliveAnswer) && to == roomPeer) {
            if (auto a = proto::KeepAliveAnswer::decode(r)) ticket = {a->ticketFirst, a->ticketSecond};
        }
    }

    void feed(uint16_t port, Peer from, const Bytes& b) { community->handleDatagram(port, from, b); }

    // Puts the member back in room 1001 when an input made him leave.
    void ensureJoined() {
        Room* room = community->rooms().room(1001);
        if (room && room->member(10003)) return;
        proto::RoomEntryRequest e;
        e.userId = 10003;
        e.roomId = 1001;
        e.sessionValue = me.sessionValue;
        e.password = me.password;
        feed(kEntryPorts[0], hallPeer, e.encode());
        proto::JoinRequest j;
        j.id = {10003, 1001, loginKey};
        feed(kEntryPorts[0], roomPeer, j.encode());
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness h;
    if (size < 2) return 0;
    const uint8_t portSel = data[0] & 3;
    const uint8_t flags = data[1];
    const uint16_t ports[] = {kHallPort, kEntryPorts[0], kEntryPorts[1], kEntryPorts[2]};
    Bytes body(data + 2, data + size);

    h.ensureJoined();
    Peer from = (flags & 2) ? h.hallPeer : h.roomPeer;
    if ((flags & 1) && body.size() >= 26) { // borrow the member's identity and ticket
        storeLE<int32_t>(body.data() + 8, 10003);
        storeLE<int32_t>(body.data() + 12, 1001);
        storeLE<int32_t>(body.data() + 16, h.loginKey);
        storeLE<int32_t>(body.data() + 20, h.ticket.first);
        storeLE<uint16_t>(body.data() + 24, h.ticket.second);
    }
    if ((flags & 4) && body.size() >= 8) { // a well-formed envelope around the rest
        storeLE<int32_t>(body.data(), 824156);
    }
    if (flags & 8) { // through the receive routine: the bytes as they come off the wire
        if (auto plain = decodeCommand(h.cipher, body.data(), body.size())) h.feed(ports[portSel], from, *plain);
    } else {
        h.feed(ports[portSel], from, body);
    }
    if (flags & 16) h.clock.advance(1000u * (flags >> 5));
    h.community->onTick();
    return 0;
}
