// links: communityd_lib room_proto room_net room_core
// Sequences of microphone commands from four members of one room into communityd (no
// sockets), with arbitrary members, kinds, moves and indices, time passing, members
// leaving and coming back and the owner changing the microphone flags. After every step
// the room must still make sense: a public microphone is held by a member present, nobody
// holds two, and the queue names only present members who hold no public microphone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "proto/mic.h"
#include "server/community.h"
#include "server/rights_text.h"

namespace {

using namespace vel;
using namespace vel::server;

// The rest of the harness depends on these rows. Room 1001 is the one every step uses, its owner
// is account 1 (the first entry of kIds), and the level and role kinds are the numbers that
// place() assigns. Only ID 1 gets an account row; the other three exist only as room members.
constexpr const char* kSeed = R"SQL(
INSERT INTO levels (kind, code, name, rights) VALUES (15, 15, 'member', 'mics=66'), (16, 16, 'tourist', 'mics=64'),
  (20, 20, 'vip', 'video mics=126');
INSERT INTO roles (kind, code, name, rights) VALUES (5, 5, 'owner', 'queue mictime video invite=* mics=126');
INSERT INTO accounts (id, nickname, password_md5, level_kind) VALUES (1, 'a', '', 15);
INSERT INTO rooms (id, name, owner, selector, chat_bits, chat_interval) VALUES (1001, 'one', 1, 1, 15, 0);
INSERT INTO settings (key, value) VALUES ('auto_queue_rooms', '1001');
INSERT INTO friends (user_id, friend_id) VALUES (1, 2);
)SQL";

// kIds, kRights and kLevels are parallel tables indexed by member number 0 to 3. The same index
// also fixes the source port, login key and ticket, so a change to one table has to be carried
// through the others.
constexpr int32_t kIds[] = {1, 2, 3, 4};
const char* const kRights[] = {"queue mictime video invite=* mics=126", "video mics=126", "mics=66", "mics=64"};
const uint8_t kLevels[] = {15, 20, 15, 16};

// A cursor over the fuzz input. Reading past the end yields zeros instead of failing, so a record
// cut short still produces a complete command.
struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    // The first byte is the most significant: 00 00 03 E9 gives 1001. The value is assembled
    // unsigned, so a high first byte gives a negative ID without shifting a signed number.
    int32_t i32() {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v = (v << 8) | byte();
        return int32_t(v);
    }
    // A member ID: mostly the four members, sometimes anything.
    int32_t member() {
        const uint8_t b = byte();
        // Values 0 to 199 fall evenly on the four members, so 6 gives kIds[2], which is ID 3. From
        // 200 up, four more input bytes form the ID.
        return b < 200 ? kIds[b % 4] : i32();
    }
};

// Built anew for each input, so a finding replays from its own bytes alone. The clock and store
// are declared before community and are therefore destroyed after it.
struct Harness {
    FakeClock clock{5000};
    Store store{":memory:"};
    std::unique_ptr<Community> community;

    Harness() {
        store.loadSeed(kSeed);
        ServerConfig cfg;
        cfg.address = 0x0100007F;
        cfg.randomSeed = 5;
        cfg.micMinuteMs = 1000;
        community = std::make_unique<Community>(cfg, store, clock, [](uint16_t, Peer, const Bytes&) {});
        for (int i = 0; i < 4; ++i) place(i);
    }
    Room& room() { return *community->rooms().room(1001); }
    // Adds a member directly, without sign-in or a join command. The early return keeps a member
    // from being listed twice when a step places one who is already there.
    void place(int i) {
        if (room().member(kIds[i])) return;
        Member m;
        m.user.userId = kIds[i];
        m.user.levelKind = kLevels[i];
        m.user.roleKind = i == 0 ? 5 : 0;
        m.peer = Peer{0x0100007F, uint16_t(4000 + i)};
        m.loginKey = 77 + i;
        m.lastKeepAlive = clock.tickMs();
        m.rights = *parseRights(kRights[i]);
        m.ticket.renew({1000 + i, uint16_t(i)}); // as a join hands out
        room().members.push_back(m);
    }
    // Must repeat what place() stored. Index 2, for example, gives user 3, login key 79 and ticket
    // 1002 with 2.
    proto::RoomHeader header(int i) {
        proto::RoomHeader h;
        h.id = {kIds[i], 1001, 77 + i};
        h.ticketFirst = 1000 + i;
        h.ticketSecond = uint16_t(i);
        return h;
    }
    void feed(int i, const Bytes& b) { community->handleDatagram(room().port, Peer{0x0100007F, uint16_t(4000 + i)}, b); }

    void check() {
        MicServer& mics = community->rooms().mics();
        std::set<int32_t> holders;
        for (int k = 0; k < MicServer::kMaxPublic; ++k) {
            const int32_t h = mics.holder(1001, k);
            // Zero marks a free microphone.
            if (!h) continue;
            if (!room().member(h) || !holders.insert(h).second) abort();
        }
        std::set<int32_t> queued;
        // Runs after the holders are complete, because it compares every queued ID against them. A
        // failed insert means the same member is queued twice.
        for (int32_t q : mics.queue(1001))
            if (!room().member(q) || holders.count(q) || !queued.insert(q).second) abort();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Harness h;
    Input in{data, size};
    // The low two bits of op pick the member and the next four the action. 0x16 is member index 2
    // with action 5, a queue move. The cap of 64 steps bounds the length of a run.
    for (int step = 0; step < 64 && in.n; ++step) {
        const uint8_t op = in.byte();
        const int who = op & 3;
        // An absent member can only come back (action 12). Other actions are skipped along with
        // the tick and the check.
        if (!h.room().member(kIds[who]) && (op >> 2) % 16 != 12) continue;
        switch ((op >> 2) % 16) {
        case 0: {
            proto::TakeMic t;
            t.header = h.header(who);
            t.kind = in.byte() % 8;
            h.feed(who, t.encode());
            break;
        }
        case 1: h.feed(who, proto::LeaveMic{h.header(who)}.encode()); break;
        case 2: {
            proto::PullOnMic m;
            m.header = h.header(who);
            m.memberId = in.member();
            h.feed(who, m.encode());
            break;
        }
        case 3: {
            proto::PullOffMic m;
            m.header = h.header(who);
            m.memberId = in.member();
            h.feed(who, m.encode());
            break;
        }
        case 4: {
            proto::AddMicTime m;
            m.header = h.header(who);
            m.memberId = in.member();
            h.feed(who, m.encode());
            break;
        }
        case 5: {
            proto::MoveInQueue m;
            m.header = h.header(who);
            m.memberId = in.member();
            // Any 32-bit index is passed on, negative ones included.
            m.queueIndex = in.i32();
            m.move = in.byte();
            h.feed(who, m.encode());
            break;
        }
        case 6: {
            proto::MicDetailsRequest m;
            m.id = h.header(who).id;
            m.ticketFirst = h.header(who).ticketFirst;
            m.ticketSecond = h.header(who).ticketSecond;
            m.memberId = in.member();
            h.feed(who, m.encode());
            break;
        }
        case 7: {
            proto::VideoRequest m;
            m.header = h.header(who);
            m.ownerId = in.member();
            h.feed(who, m.encode());
            break;
        }
        case 8: {
            proto::VideoAnswer m;
            m.id = h.header(who).id;
            m.requesterId = in.member();
            m.accept = in.byte();
            h.feed(who, m.encode());
            break;
        }
        case 9: {
            proto::StopWatching m;
            m.id = h.header(who).id;
            m.ownerId = in.member();
            h.feed(who, m.encode());
            break;
        }
        case 10: {
            proto::ForbidViewer m;
            m.id = h.header(who).id;
            m.viewerId = in.member();
            h.feed(who, m.encode());
            break;
        }
        case 11: h.feed(who, proto::LeaveRoom{h.header(who)}.encode()); break;
        case 12: h.place(who); break;
        case 13: {
            std::string error;
            const uint8_t b = in.byte();
            // One byte sets two values: 0xC5 gives micflags 5 and mics 3. The call bypasses the
            // datagram path, and the error text is not read.
            h.community->rooms().changeInfo(
                1001, {{"micflags", std::to_string(b % 64)}, {"mics", std::to_string((b >> 6) % 4)}, {"freemic", "1"}},
                error);
            break;
        }
        case 14: {
            // Raw bytes behind a valid header of one of the microphone codes.
            static const int32_t kCodes[] = {30001, 30021, 30031, 30011, 30033, 30035, 20120, 20091, 20092, 21098, 21099};
            // At least 8 bytes, since the magic and the code are written unconditionally; the
            // largest size is 71.
            Bytes b(8 + in.byte() % 64);
            for (auto& c : b) c = in.byte();
            storeLE<int32_t>(b.data(), proto::kMagic);
            // The modulus must equal the number of entries in kCodes.
            storeLE<int32_t>(b.data() + 4, kCodes[in.byte() % 11]);
            // The fields below end at byte 26, so a shorter body keeps its raw bytes.
            if (b.size() >= 26) {
                storeLE<int32_t>(b.data() + 8, kIds[who]);
                storeLE<int32_t>(b.data() + 12, 1001);
                storeLE<int32_t>(b.data() + 16, 77 + who);
                storeLE<int32_t>(b.data() + 20, 0);
                storeLE<uint16_t>(b.data() + 24, 0);
            }
            h.feed(who, b);
            break;
        }
        // Only action 15 lands here, moving the clock by 0 to 51000 ms.
        default: h.clock.advance(200u * in.byte()); break;
        }
        h.community->onTick();
        h.check();
        // All sixteen pairs are asked, including a member with himself and members who have left.
        // The answers are dropped; the calls only have to return.
        for (int32_t viewer : kIds)
            for (int32_t member : kIds) (void)h.community->rooms().mayView(viewer, member);
    }
    return 0;
}
