#pragma once
// communityd in-process on its own loopback address with a FakeClock, and clients that
// speak to it through real command links (cipher + reliable channel + UDP).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "core/codecs.h"
#include "core/gbk.h"
#include "net/command_link.h"
#include "net/udp_socket.h"
#include "proto/room.h"
#include "server/communityd.h"

namespace vel::server::testing {

inline std::string demoSeed() {
    std::ifstream in(DEMO_SEED_PATH, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One test's server on 127.<block>.<net>.1.
struct TestServer {
    explicit TestServer(uint8_t net, uint8_t block = 77) : address(ipv4(127, block, net, 1)) {
        CommunitydOptions o;
        o.config.address = address;
        o.config.addressText = "127." + std::to_string(block) + "." + std::to_string(net) + ".1";
        o.seedSql = demoSeed();
        o.http = false;
        // The cheapest password hashing: sanitizer builds run Argon2id many times slower.
        o.passwordCost = PasswordHashCost{1, size_t(1) << 20};
        server = std::make_unique<Communityd>(o, clock);
        server->start();
    }
    ~TestServer() { server->stop(); }
    FakeClock clock{5000};
    uint32_t address;
    std::unique_ptr<Communityd> server;
};

// A command-link endpoint on the server's address with an ephemeral port.
class Client {
public:
    Client(TestServer& s) : server_(s), link_(cipher_, clock_) {
        link_.channel().setBindAddress(s.address);
        link_.channel().setActive(true);
    }
    uint16_t port() const { return const_cast<CommandLink&>(link_).channel().localPort(); }

    void send(uint16_t port, const Bytes& record) { link_.sendCommand(server_.address, port, record); }
    // Datagrams for the hostile tests: plain bytes, enciphered as a client would.
    void sendRaw(uint16_t port, Bytes record) { link_.sendCommand(server_.address, port, record); }

    // The first command with this code, taking it out of what has arrived; bounded wait.
    std::optional<Bytes> waitFor(int32_t code) {
        for (int i = 0; i < 2500; ++i) {
            pump();
            for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
                if (loadLE<int32_t>(it->data() + 4) == code) {
                    Bytes b = std::move(*it);
                    inbox_.erase(it);
                    return b;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return std::nullopt;
    }
    template <class T>
    std::optional<T> expect() {
        auto b = waitFor(T::kCode);
        if (!b) return std::nullopt;
        return T::decode(*b);
    }
    // Codes that have arrived and were not taken.
    std::vector<int32_t> pendingCodes() {
        pump();
        std::vector<int32_t> codes;
        for (auto& b : inbox_) codes.push_back(loadLE<int32_t>(b.data() + 4));
        return codes;
    }

private:
    void pump() {
        while (auto p = link_.takeOne()) inbox_.push_back(std::move(*p));
    }
    TestServer& server_;
    TEncrypt cipher_;
    SystemClock clock_;
    CommandLink link_;
    std::vector<Bytes> inbox_;
};

// A signed-in user with a hall window and, once joined, one room window.
struct User {
    explicit User(TestServer& s) : hall(s), room(s) {}
    Client hall;
    Client room;
    proto::SignedInUser me;
    proto::RoomConnection conn;
    proto::RoomInfo info;
    proto::RoomHeader header() const {
        proto::RoomHeader h;
        h.id = {conn.userId, info.roomId, conn.loginKey};
        h.ticketFirst = ticket.first;
        h.ticketSecond = ticket.second;
        return h;
    }
    uint16_t roomPort() const { return Context::roomPort(info.portSelector); }
    Ticket ticket;
};

inline std::optional<proto::SignInAnswer> signIn(Client& c, int32_t id, std::string_view password) {
    proto::SignInRequest r;
    r.userId = id;
    r.password = password.empty() ? "" : md5Hex(password);
    c.send(kHallPort, r.encode());
    return c.expect<proto::SignInAnswer>();
}

inline std::optional<proto::RoomEntryAnswer> requestEntry(User& u, int32_t roomId, std::string_view roomPassword = {},
                                                          uint16_t port = kEntryPorts[0]) {
    proto::RoomEntryRequest r;
    r.userId = u.me.userId;
    r.roomId = roomId;
    r.sessionValue = u.me.sessionValue;
    r.password = u.me.password;
    r.roomPassword = std::string(roomPassword);
    u.hall.send(port, r.encode());
    return u.hall.expect<proto::RoomEntryAnswer>();
}

inline proto::ChatSend chatLine(const User& u, int32_t to, bool whisper, std::string_view text) {
    proto::ChatSend c;
    c.header = u.header();
    c.receiverId = to;
    c.whisper = whisper ? 1 : 0;
    c.time = "9:30:00";
    c.font.name = "SimSun";
    c.font.size = 10;
    c.message = std::string(text);
    return c;
}

} // namespace vel::server::testing
