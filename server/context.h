#pragma once
// What every server role of communityd shares: the configuration, the site database, the
// clock, the way out (one reliable channel per local port), random numbers and the
// rate-limited log of refused datagrams.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/clock.h"
#include "server/store.h"
#include "server/throttle.h"

namespace vel::server {

inline constexpr uint16_t kHallPort = 23456;
inline constexpr std::array<uint16_t, 3> kEntryPorts = {20011, 20022, 20033};

struct ServerConfig {
    uint32_t address = 0;          // network byte order; every port is bound here
    std::string addressText = "127.0.0.1";
    uint16_t httpPort = 8080;      // written into the hall page address of the sign-in answer
    uint32_t randomSeed = 0;       // 0: seeded from the system
    uint32_t roomTimeoutMs = 300000;
    uint32_t hallTimeoutMs = 300000;
    uint32_t admissionLifetimeMs = 120000;
    // Tourists: a session that sends no keep-alive (the client sends one every 30 s) for
    // this long ends; at most this many live tourist sessions per source address.
    uint32_t touristIdleMs = 90000;
    uint32_t touristsPerAddress = 20;
    ThrottleSettings signInThrottle; // failed password checks
    uint32_t micMinuteMs = 60000;  // one minute of microphone time (tests shorten it)
};

// A client endpoint: address in network order, port in host order.
struct Peer {
    uint32_t addr = 0;
    uint16_t port = 0;
    bool operator==(const Peer&) const = default;
};
std::string peerText(Peer p);

// One received command (deciphered, envelope checked) and the local port it came in on.
struct Datagram {
    uint16_t localPort = 0;
    Peer from;
    std::span<const uint8_t> data;
    int32_t code() const { return loadLE<int32_t>(data.data() + 4); }
};

// Sends one plain record from a local port (the transport enciphers it).
using Outbox = std::function<void(uint16_t localPort, Peer to, const Bytes& record)>;
// The same, as one unacknowledged datagram that is never resent.
using OutboxOnce = Outbox;

// A pair (int32, uint16) handed out by the server and echoed by the client: the room
// ticket and the hall keep-alive values. The one handed out before the current one is
// still accepted, so that a command crossing a refresh on the wire is not lost. Only
// values actually handed out are accepted: never the empty pair before the first one.
struct Ticket {
    int32_t first = 0;
    uint16_t second = 0;
    bool operator==(const Ticket&) const = default;
};
class TicketPair {
public:
    const Ticket& current() const { return current_; }
    void renew(Ticket t) {
        if (issued_) {
            previous_ = current_;
            hasPrevious_ = true;
        }
        current_ = t;
        issued_ = true;
    }
    bool accepts(Ticket t) const { return issued_ && (t == current_ || (hasPrevious_ && t == previous_)); }
    // A keep-alive that shows `shown` (accepted): a fresh ticket only when it shows the
    // current one. One that shows the previous ticket comes from a member who has not taken
    // the last answer yet (it may wait behind a backlog of his own); renewing again would
    // leave the ticket he holds two renewals behind and refuse everything he sends until
    // that answer is handed up. He gets the current ticket again instead.
    void renewOnKeepAlive(Ticket shown, Ticket fresh) {
        if (shown == current_) renew(fresh);
    }

private:
    Ticket current_;
    Ticket previous_;
    bool issued_ = false;
    bool hasPrevious_ = false;
};

class Random {
public:
    explicit Random(uint32_t seed) : gen_(seed ? seed : std::random_device{}()) {}
    int32_t nonZero() {
        int32_t v = 0;
        while (v == 0) v = static_cast<int32_t>(gen_());
        return v;
    }
    int32_t between(int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(gen_); }
    Ticket ticket() { return {nonZero(), static_cast<uint16_t>(gen_())}; }

private:
    std::mt19937 gen_;
};

// Logs a refused or dropped datagram once per reason every 10 s, with how many were
// dropped silently since. Never logs record contents.
class DropLog {
public:
    explicit DropLog(Clock& clock) : clock_(clock) {}
    // The reason is the rate-limit key; detail (a command code) is only printed.
    void note(std::string_view reason, Peer from, std::string_view detail = {});
    uint64_t total() const { return total_; }
    // "reason N, reason N ..." over everything noted so far (empty when nothing was).
    std::string summary() const;

private:
    struct Entry {
        uint32_t lastLogged = 0;
        uint64_t suppressed = 0;
        uint64_t count = 0;
    };
    Clock& clock_;
    std::map<std::string, Entry, std::less<>> entries_;
    uint64_t total_ = 0;
};

// GBK text cut to at most maxBytes without splitting a two-byte character.
inline std::string cutGbk(std::string_view gbkText, size_t maxBytes) {
    size_t i = 0;
    while (i < gbkText.size()) {
        size_t w = (uint8_t(gbkText[i]) >= 0x81 && i + 1 < gbkText.size()) ? 2 : 1;
        if (i + w > maxBytes) break;
        i += w;
    }
    return std::string(gbkText.substr(0, i));
}

struct Context {
    ServerConfig config;
    Store& store;
    Clock& clock;
    Outbox outbox;
    OutboxOnce outboxOnce;       // empty: sendOnce falls back to the reliable outbox
    Random random;
    DropLog drops;
    SignInThrottle signIns;      // the hall's sign-in and the hall page's password check

    Context(ServerConfig cfg, Store& s, Clock& c, Outbox out, OutboxOnce once = {})
        : config(std::move(cfg)), store(s), clock(c), outbox(std::move(out)), outboxOnce(std::move(once)),
          random(config.randomSeed), drops(c), signIns(config.signInThrottle) {}

    void send(uint16_t localPort, Peer to, const Bytes& record) {
        if (outbox) outbox(localPort, to, record);
    }
    void sendOnce(uint16_t localPort, Peer to, const Bytes& record) {
        if (outboxOnce) outboxOnce(localPort, to, record);
        else send(localPort, to, record);
    }
    // The answer to a request from a sender without a session: its address may be forged,
    // so the server never sends it more than it received. The answer leaves once, without
    // resends, and only when it is no longer than the request; otherwise it is dropped.
    void answerStranger(const Datagram& d, const Bytes& record, std::string_view what) {
        if (record.size() > d.data.size()) return drops.note(what, d.from);
        sendOnce(d.localPort, d.from, record);
    }
    uint32_t now() const { return clock.tickMs(); }
    // The port that serves a room whose selector is 1, 2 or 3 (others: the first).
    static uint16_t roomPort(int16_t selector) {
        return selector >= 1 && selector <= 3 ? kEntryPorts[size_t(selector - 1)] : kEntryPorts[0];
    }
};

} // namespace vel::server
