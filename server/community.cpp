/*
 * Routes two kinds of input to the hall, entry and room servers. handleDatagram() checks a binary
 * command's envelope, port, code and length before a handler sees it, and counts what it refuses
 * by reason. adminCommand() parses an operator's line and calls the room or hall server directly.
 * The servers share ctx_, which carries the store, the drop counts and the outboxes for their
 * answers.
 */
#include "server/community.h"

#include <charconv>
#include <sstream>

#include "core/datetime.h"
#include "core/gbk.h"
#include "core/text.h"
#include "proto/codes.h"

namespace vel::server {
namespace {

bool isEntryPort(uint16_t port) {
    for (uint16_t p : kEntryPorts)
        if (p == port) return true;
    return false;
}

// Splits off the first word; the rest keeps its inner spaces.
std::string_view nextWord(std::string_view& rest) {
    // With "  announce 1001 hi  there" the word is "announce" and rest becomes "1001 hi  there". A
    // blank or empty input gives an empty word and an empty rest, which is how callers see the
    // end.
    size_t i = rest.find_first_not_of(" \t");
    if (i == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(i);
    size_t j = rest.find_first_of(" \t");
    std::string_view word = rest.substr(0, j);
    // The npos case is kept apart because substr(npos) would throw.
    rest = j == std::string_view::npos ? std::string_view{} : rest.substr(j);
    size_t k = rest.find_first_not_of(" \t");
    rest = k == std::string_view::npos ? std::string_view{} : rest.substr(k);
    return word;
}

} // namespace

// Members are built in the order the class declares them: ctx_, rooms_, hall_, entry_. Each server
// is handed the ones before it, so reordering the declarations would pass on objects not yet
// built.
Community::Community(ServerConfig config, Store& store, Clock& clock, Outbox outbox, OutboxOnce once)
    : ctx_(std::move(config), store, clock, std::move(outbox), std::move(once)), rooms_(ctx_), hall_(ctx_, rooms_),
      entry_(ctx_, hall_, rooms_) {
    rooms_.load();
}

void Community::handleDatagram(uint16_t localPort, Peer from, std::span<const uint8_t> data) {
    // The size is tested first, so the magic number is not read from a datagram shorter than the
    // envelope.
    if (data.size() < proto::kEnvelopeSize || loadLE<int32_t>(data.data()) != proto::kMagic)
        return ctx_.drops.note("no command envelope", from);
    Datagram d{localPort, from, data};
    const int32_t code = d.code();
    const bool hallPort = localPort == kHallPort;
    if (!hallPort && !isEntryPort(localPort)) return ctx_.drops.note("datagram on an unknown port", from);

    // Hall port: hall commands and registration. Entry ports: room entry (a hall-channel
    // record) and the room commands of the rooms served there.
    const bool hallChannel = hallPort || code == proto::code::kRoomEntryRequest;
    const auto channel = hallChannel ? proto::Channel::Hall : proto::Channel::Room;
    // The same code may be judged by a different table depending on the channel, so the channel
    // must be settled first. A handler is reached only with a length its rule accepts.
    auto rule = proto::lengthRule(channel, proto::Sender::Client, code);
    if (!rule) return ctx_.drops.note("unknown command code", from, std::to_string(code));
    if (!rule->accepts(data.size())) return ctx_.drops.note("wrong length", from, std::to_string(code));

    // Registration and room entry count as served whatever their outcome; the hall and room
    // servers report themselves whether they took the command.
    bool served = false;
    if (hallPort) {
        if (code == proto::code::kRegistrationRequest) {
            entry_.registration(d);
            served = true;
        } else {
            served = hall_.handle(d);
        }
    } else if (code == proto::code::kRoomEntryRequest) {
        entry_.enterRoom(d);
        served = true;
    } else {
        served = rooms_.handle(d);
    }
    if (!served) ctx_.drops.note("command not served", from, std::to_string(code));
}

void Community::onTick() {
    hall_.onTick();
    rooms_.onTick();
}

std::string Community::adminCommand(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    // rest and cmd are views into the caller's line and are valid only during this call.
    std::string_view rest = line;
    std::string_view cmd = nextWord(rest);
    long roomId = 0;
    if (cmd.empty()) return "";
    if (cmd == "quit") {
        // Only a flag, so the reply can still go out; Communityd::loop() looks at it on its next
        // pass.
        quit_ = true;
        return "ok bye";
    }
    if (cmd == "list") {
        std::ostringstream out;
        for (const auto& [id, room] : rooms_.rooms()) {
            out << "room " << id << " " << gbkToUtf8(room.info.name) << " port " << room.port << " members "
                << room.members.size() << ":";
            for (const Member& m : room.members) out << " " << m.user.userId;
            out << "\n";
        }
        out << "hall sessions " << hall_.sessions().size() << ":";
        for (const auto& [value, s] : hall_.sessions()) out << " " << s.userId;
        out << "\nok";
        return out.str();
    }
    if (cmd == "announce" || cmd == "restart") {
        // Taking the ID also moves rest on to the text: "announce 1001 see  you" gives room 1001
        // and "see  you", inner spaces kept.
        if (!parseDecimal(nextWord(rest), roomId)) return "error: room ID expected";
        bool ok = cmd == "announce" ? rooms_.announce(int32_t(roomId), rest) : rooms_.restart(int32_t(roomId), rest);
        return ok ? "ok" : "error: no such room";
    }
    if (cmd == "roominfo") {
        if (!parseDecimal(nextWord(rest), roomId)) return "error: room ID expected";
        // The pairs are collected in order, duplicates included, and applied after the whole line
        // has parsed, so a syntax error near the end changes nothing.
        std::vector<std::pair<std::string, std::string>> pairs;
        // key=value words; a value may be quoted with "..." to hold spaces.
        while (!rest.empty()) {
            size_t eq = rest.find('=');
            if (eq == std::string_view::npos) return "error: key=value expected";
            std::string key(rest.substr(0, eq));
            rest.remove_prefix(eq + 1);
            std::string value;
            if (!rest.empty() && rest.front() == '"') {
                // There is no escape for a quote inside a value. For "a b" with its quotes, close
                // is 4: the value is the 3 characters from index 1, and 5 are removed from rest.
                size_t close = rest.find('"', 1);
                if (close == std::string_view::npos) return "error: unterminated quote";
                value = rest.substr(1, close - 1);
                rest.remove_prefix(close + 1);
            } else {
                size_t sp = rest.find_first_of(" \t");
                value = rest.substr(0, sp);
                rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp);
            }
            // Without this skip, trailing blanks would keep the loop going and end in an error.
            size_t k = rest.find_first_not_of(" \t");
            rest = k == std::string_view::npos ? std::string_view{} : rest.substr(k);
            pairs.emplace_back(std::move(key), std::move(value));
        }
        std::string error;
        return rooms_.changeInfo(int32_t(roomId), pairs, error) ? "ok" : "error: " + error;
    }
    if (cmd == "castle") {
        // castle lord=ID lady=ID troops=N event=0..3 added=N
        proto::CastleEvent ev;
        // One reading serves all three times, so they agree exactly.
        ev.serverTime = delphiNow();
        ev.castle.takenAt = ev.serverTime;
        ev.castle.secondTime = ev.serverTime;
        while (!rest.empty()) {
            std::string_view word = nextWord(rest);
            size_t eq = word.find('=');
            long n = 0;
            // The test for '=' must come first: npos + 1 wraps to 0, and a bare "5" would then
            // parse as a number.
            if (eq == std::string_view::npos || !parseDecimal(word.substr(eq + 1), n)) return "error: key=number expected";
            std::string_view key = word.substr(0, eq);
            if (key == "lord" || key == "lady") {
                // 0 leaves the post empty: no lookup, ID 0 and an empty name. A negative number is
                // not looked up either and is refused on the next line.
                auto account = n > 0 ? ctx_.store.account(int32_t(n)) : std::nullopt;
                if (n != 0 && !account) return "error: no account " + std::to_string(n);
                std::string name = account ? cutGbk(gbk(account->nickname), 31) : std::string();
                if (key == "lord") { ev.castle.lordId = int32_t(n); ev.castle.lordName = name; }
                else { ev.castle.ladyId = int32_t(n); ev.castle.ladyName = name; }
            } else if (key == "troops") {
                ev.castle.troops = int32_t(n);
            } else if (key == "event") {
                // Checked before the cast to uint8_t, which would turn 256 into 0.
                if (n < 0 || n > 3) return "error: event is 0..3";
                ev.eventType = uint8_t(n);
            } else if (key == "added") {
                ev.troopsAdded = int32_t(n);
            } else {
                return "error: unknown field " + std::string(key);
            }
        }
        // Reached only when every word was accepted, so a refused line leaves the castle as it
        // was. The rights come from the store's settings, not from the line.
        proto::CastleRights rights;
        rights.lord = ctx_.store.rightsSetting("castle_lord_rights");
        rights.lady = ctx_.store.rightsSetting("castle_lady_rights");
        hall_.setCastle(ev, rights);
        return "ok";
    }
    return "error: commands are announce, restart, roominfo, castle, list, quit";
}

} // namespace vel::server
