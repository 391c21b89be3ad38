#pragma once
// The community without sockets: the demo site in memory, a FakeClock, and an outbox that
// records every record sent (reliable or once) with its receiver. For rules that need no
// wire: hostile senders, tickets, chat cutting, tourists, throttles.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "core/codecs.h"
#include "core/gbk.h"
#include "proto/hall.h"
#include "proto/room.h"
#include "server/community.h"

namespace vel::server::testing {

inline std::string demoSiteSql() {
    std::ifstream in(DEMO_SEED_PATH, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Sent {
    uint16_t localPort;
    Peer to;
    Bytes record;
    bool once;
    int32_t code() const { return loadLE<int32_t>(record.data() + 4); }
};

class InProcess {
public:
    // The password hash at a low cost: these tests are about the rules, not the hash.
    explicit InProcess(ServerConfig cfg = {}, const std::string& dbPath = ":memory:")
        : store(dbPath, PasswordHashCost{1, size_t(1) << 20}) {
        store.loadSeed(demoSiteSql());
        if (!cfg.address) cfg.address = 0x0100007F;
        if (!cfg.randomSeed) cfg.randomSeed = 11;
        community = std::make_unique<Community>(
            cfg, store, clock, [this](uint16_t p, Peer to, const Bytes& r) { sent.push_back({p, to, r, false}); },
            [this](uint16_t p, Peer to, const Bytes& r) { sent.push_back({p, to, r, true}); });
    }

    void feed(uint16_t port, Peer from, const Bytes& record) { community->handleDatagram(port, from, record); }

    // The last record with this code sent to `to`, decoded; clears nothing.
    template <class T>
    std::optional<T> last(Peer to) const {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->to == to && it->code() == T::kCode) return T::decode(it->record);
        return std::nullopt;
    }
    size_t count(Peer to, int32_t code) const {
        size_t n = 0;
        for (const Sent& s : sent) n += s.to == to && s.code() == code;
        return n;
    }

    std::optional<proto::SignInAnswer> signIn(Peer from, int32_t id, std::string_view password) {
        proto::SignInRequest r;
        r.userId = id;
        r.password = password.empty() ? "" : md5Hex(password);
        sent.clear();
        feed(kHallPort, from, r.encode());
        return last<proto::SignInAnswer>(from);
    }

    // Signs in at hallPeer, enters and joins the room from roomPeer. Returns the member's
    // identity and ticket as the join answer gave them.
    struct Joined {
        proto::SignedInUser me;
        proto::RoomConnection conn;
        Peer hall, room;
        Ticket ticket;
        proto::RoomHeader header(int32_t roomId) const {
            proto::RoomHeader h;
            h.id = {conn.userId, roomId, conn.loginKey};
            h.ticketFirst = ticket.first;
            h.ticketSecond = ticket.second;
            return h;
        }
    };
    std::optional<Joined> join(Peer hall, Peer room, int32_t id, std::string_view password, int32_t roomId) {
        Joined j{{}, {}, hall, room, {}};
        auto a = signIn(hall, id, password);
        if (!a || !a->errorText.empty()) return std::nullopt;
        j.me = a->user;
        proto::RoomEntryRequest e;
        e.userId = j.me.userId;
        e.roomId = roomId;
        e.sessionValue = j.me.sessionValue;
        e.password = j.me.password;
        feed(kEntryPorts[0], hall, e.encode());
        auto ea = last<proto::RoomEntryAnswer>(hall);
        if (!ea || !ea->errorText.empty()) return std::nullopt;
        j.conn = ea->connection;
        proto::JoinRequest jr;
        jr.id = {j.conn.userId, roomId, j.conn.loginKey};
        feed(Context::roomPort(ea->info.portSelector), room, jr.encode());
        auto ja = last<proto::JoinAnswer>(room);
        if (!ja) return std::nullopt;
        j.ticket = {ja->ticketFirst, ja->ticketSecond};
        return j;
    }

    FakeClock clock{5000};
    Store store;
    std::unique_ptr<Community> community;
    std::vector<Sent> sent;
};

inline Peer peerAt(uint8_t c, uint8_t d, uint16_t port) {
    return Peer{uint32_t(127) | uint32_t(221) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24, port};
}

} // namespace vel::server::testing
