#pragma once
// Hall commands: discovery, sign-in, keep-alive, sign-out, pushed hall data, room entry
// and registration. Offsets are those of the whole command.
#include "proto/codes.h"
#include "proto/records.h"

namespace vel::proto {

// 10008, server-information request (78 bytes), sent to every listed hall server.
struct ServerInfoRequest {
    static constexpr int32_t kCode = code::kServerInfoRequest;
    static constexpr size_t kSize = 78;
    int32_t sessionValue = 0;    // 8 (0 before sign-in)
    int32_t userId = 0;          // 12
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(8, r.sessionValue);
        io.num(12, r.userId);
    }
    VEL_PROTO_RECORD(ServerInfoRequest)
};

// 10009, server-information answer. The server fills nothing the client reads; the
// client's receive routine stamps the datagram's source address and port into it.
struct ServerInfoAnswer {
    static constexpr int32_t kCode = code::kServerInfoAnswer;
    static constexpr size_t kSize = 28;
    static constexpr Extent kExtent = Extent::AtLeast;
    uint32_t sourceAddress = 0;  // 22, network byte order
    uint16_t sourcePort = 0;     // 26
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(22, r.sourceAddress);
        io.num(26, r.sourcePort);
    }
    VEL_PROTO_RECORD(ServerInfoAnswer)
};

// 11000, sign-in request (78 bytes).
struct SignInRequest {
    static constexpr int32_t kCode = code::kSignInRequest;
    static constexpr size_t kSize = 78;
    int32_t nonce = 0;           // 8
    int32_t userId = 0;          // 12 (0 = tourist)
    std::string password;        // 16, text[32]: MD5 hex digest
    std::string adapterAddress;  // 49, text[12]: 12 hex digits
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(8, r.nonce);
        io.num(12, r.userId);
        io.text(16, 32, r.password);
        io.text(49, 12, r.adapterAddress);
    }
    VEL_PROTO_RECORD(SignInRequest)
};

// 11001, sign-in answer (792 + L bytes).
struct SignInAnswer {
    static constexpr int32_t kCode = code::kSignInAnswer;
    static constexpr size_t kSize = 792;
    static constexpr Extent kExtent = Extent::AtLeast;
    std::string errorText;       // 8, text[64]; empty = success
    int32_t mediaSession = 0;    // 73
    std::string hallPage;        // 77, text[100]
    std::string webAddress;      // 178, text[100]
    SignedInUser user;           // 279
    std::string filterText;      // 784 int32 L, 792 L bytes
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.text(8, 64, r.errorText);
        io.num(73, r.mediaSession);
        io.text(77, 100, r.hallPage);
        io.text(178, 100, r.webAddress);
        io.rec(279, r.user);
        io.blob(784, 792, r.filterText);
    }
    VEL_PROTO_RECORD(SignInAnswer)
};

// 10021, hall keep-alive (32 bytes).
struct HallKeepAlive {
    static constexpr int32_t kCode = code::kKeepAlive;
    static constexpr size_t kSize = 32;
    int32_t userId = 0;          // 8
    int32_t sessionValue = 0;    // 16
    int32_t keepAliveA = 0;      // 20
    uint16_t keepAliveB = 0;     // 24
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(8, r.userId);
        io.num(16, r.sessionValue);
        io.num(20, r.keepAliveA);
        io.num(24, r.keepAliveB);
    }
    VEL_PROTO_RECORD(HallKeepAlive)
};

// 10022, keep-alive answer, hall and room alike (26 bytes): the hall's keep-alive
// values A and B, the room's ticket.
struct KeepAliveAnswer {
    static constexpr int32_t kCode = code::kKeepAliveAnswer;
    static constexpr size_t kSize = 26;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t ticketFirst = 0;     // 20
    uint16_t ticketSecond = 0;   // 24
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(20, r.ticketFirst);
        io.num(24, r.ticketSecond);
    }
    VEL_PROTO_RECORD(KeepAliveAnswer)
};

// 11002, sign-out (28 bytes).
struct SignOut {
    static constexpr int32_t kCode = code::kSignOut;
    static constexpr size_t kSize = 28;
    int32_t sessionValue = 0;    // 8
    int32_t userId = 0;          // 12
    int32_t keepAliveA = 0;      // 16
    uint16_t keepAliveB = 0;     // 20
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(8, r.sessionValue);
        io.num(12, r.userId);
        io.num(16, r.keepAliveA);
        io.num(20, r.keepAliveB);
    }
    VEL_PROTO_RECORD(SignOut)
};

// 8020, game request from the hall page (92 bytes).
struct GameRequest {
    static constexpr int32_t kCode = code::kGameRequest;
    static constexpr size_t kSize = 92;
    int32_t userId = 0;          // 8
    std::string nickname;        // 16, text[30]
    std::string gameName;        // 47, text[30]
    int32_t firstNumber = 0;     // 78
    int32_t secondNumber = 0;    // 82
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(8, r.userId);
        io.text(16, 30, r.nickname);
        io.text(47, 30, r.gameName);
        io.num(78, r.firstNumber);
        io.num(82, r.secondNumber);
    }
    VEL_PROTO_RECORD(GameRequest)
};

// 11003, signed in elsewhere.
struct SignedInElsewhere {
    static constexpr int32_t kCode = code::kSignedInElsewhere;
    static constexpr size_t kSize = 12;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t userId = 0;          // 8
    template <class IO, class R>
    static void fields(IO& io, R& r) { io.num(8, r.userId); }
    VEL_PROTO_RECORD(SignedInElsewhere)
};

// 11011 / 11012, week-star and month-star lists: count at 8, pairs from 18.
template <int32_t Code>
struct StarList {
    static constexpr int32_t kCode = Code;
    static constexpr size_t kSize = 18;
    static constexpr Extent kExtent = Extent::AtLeast;
    std::vector<UserGiftPair> pairs;
    template <class IO, class R>
    static void fields(IO& io, R& r) { io.list(8, 18, r.pairs); }
    VEL_PROTO_RECORD(StarList)
};
using WeekStarList = StarList<code::kWeekStarList>;
using MonthStarList = StarList<code::kMonthStarList>;

// 11020, castle event (123 bytes).
struct CastleEvent {
    static constexpr int32_t kCode = code::kCastleEvent;
    static constexpr size_t kSize = 123;
    static constexpr Extent kExtent = Extent::AtLeast;
    uint8_t eventType = 0;       // 14: 0 refresh, 1 term expired, 2 castle taken, 3 reinforcement
    double serverTime = 0;       // 15
    int32_t troopsAdded = 0;     // 23
    CastleRecord castle;         // 27
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(14, r.eventType);
        io.num(15, r.serverTime);
        io.num(23, r.troopsAdded);
        io.rec(27, r.castle);
    }
    VEL_PROTO_RECORD(CastleEvent)
};

// 12020, the castle lord's and lady's extra rights (750 bytes).
struct CastleRights {
    static constexpr int32_t kCode = code::kCastleRights;
    static constexpr size_t kSize = 750;
    static constexpr Extent kExtent = Extent::AtLeast;
    RightsRecord lord;           // 14
    RightsRecord lady;           // 382
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.rec(14, r.lord);
        io.rec(382, r.lady);
    }
    VEL_PROTO_RECORD(CastleRights)
};

// 19022, personal-information change answer.
struct PersonalInfoAnswer {
    static constexpr int32_t kCode = code::kPersonalInfoAnswer;
    static constexpr size_t kSize = 20;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t result = 0;          // 16 (0 = success)
    template <class IO, class R>
    static void fields(IO& io, R& r) { io.num(16, r.result); }
    VEL_PROTO_RECORD(PersonalInfoAnswer)
};

// ---- Room entry ----

// 20007, room server request (34 bytes).
struct RoomServerRequest {
    static constexpr int32_t kCode = code::kRoomServerRequest;
    static constexpr size_t kSize = 34;
    int32_t sessionValue = 0;    // 8
    int32_t userId = 0;          // 12
    int32_t roomId = 0;          // 16
    int32_t keepAliveA = 0;      // 20
    uint16_t keepAliveB = 0;     // 24
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(8, r.sessionValue);
        io.num(12, r.userId);
        io.num(16, r.roomId);
        io.num(20, r.keepAliveA);
        io.num(24, r.keepAliveB);
    }
    VEL_PROTO_RECORD(RoomServerRequest)
};

// 20008, room server answer.
struct RoomServerAnswer {
    static constexpr int32_t kCode = code::kRoomServerAnswer;
    static constexpr size_t kSize = 24;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t roomId = 0;          // 12
    int32_t status = 0;          // 16: 0 ok, 1 no room, 2 server closed, 3 not signed in, 4 popular rooms only
    int32_t entryType = 0;       // 20: 1, 2, 3 -> room-entry port 20011, 20022, 20033
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(12, r.roomId);
        io.num(16, r.status);
        io.num(20, r.entryType);
    }
    VEL_PROTO_RECORD(RoomServerAnswer)
};

// 20010, room entry request (92 bytes), to the room-entry server.
struct RoomEntryRequest {
    static constexpr int32_t kCode = code::kRoomEntryRequest;
    static constexpr size_t kSize = 92;
    int32_t userId = 0;          // 8
    int32_t roomId = 0;          // 12
    int32_t sessionValue = 0;    // 16
    std::string password;        // 24, text[32]: MD5 hex digest
    std::string roomPassword;    // 57, text[20]
    uint8_t cameraPresent = 0;   // 78
    uint8_t entryMode = 0;       // 79
    uint32_t entryAddress = 0;   // 86, the room-entry server this is sent to
    uint16_t entryPort = 0;      // 90
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(8, r.userId);
        io.num(12, r.roomId);
        io.num(16, r.sessionValue);
        io.text(24, 32, r.password);
        io.text(57, 20, r.roomPassword);
        io.num(78, r.cameraPresent);
        io.num(79, r.entryMode);
        io.num(86, r.entryAddress);
        io.num(90, r.entryPort);
    }
    VEL_PROTO_RECORD(RoomEntryRequest)
};

// 20011, room entry answer (2210 bytes).
struct RoomEntryAnswer {
    static constexpr int32_t kCode = code::kRoomEntryAnswer;
    static constexpr size_t kSize = 2210;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t roomId = 0;          // 12
    std::string errorText;       // 20, text[50]; empty = admitted
    RoomConnection connection;   // 71
    RoomInfo info;               // 952
    uint32_t entryAddress = 0;   // 2204, the room-entry server that answered
    uint16_t entryPort = 0;      // 2208
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(12, r.roomId);
        io.text(20, 50, r.errorText);
        io.rec(71, r.connection);
        io.rec(952, r.info);
        io.num(2204, r.entryAddress);
        io.num(2208, r.entryPort);
    }
    VEL_PROTO_RECORD(RoomEntryAnswer)
};

// ---- Registration ----

// 10001, registration request (586 bytes).
struct RegistrationRequest {
    static constexpr int32_t kCode = code::kRegistrationRequest;
    static constexpr size_t kSize = 586;
    RegistrationRecord record;   // 20
    template <class IO, class R>
    static void fields(IO& io, R& r) { io.rec(20, r.record); }
    VEL_PROTO_RECORD(RegistrationRequest)
};

// 10002, registration answer.
struct RegistrationAnswer {
    static constexpr int32_t kCode = code::kRegistrationAnswer;
    static constexpr size_t kSize = 586;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t newUserId = 0;       // 20
    int16_t result = 0;          // 584 (0 = registered)
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(20, r.newUserId);
        io.num(584, r.result);
    }
    VEL_PROTO_RECORD(RegistrationAnswer)
};

} // namespace vel::proto

namespace vel {
// The result of a registration answer (10002): 0 registered; the server's refusals.
namespace registration_result {
inline constexpr int16_t kRegistered = 0;
inline constexpr int16_t kError = -1;       // the server could not make the account
inline constexpr int16_t kHourlyLimit = -2; // too many registrations from this address this hour
inline constexpr int16_t kBadRecord = -3;   // empty nickname or a password that is not a digest
} // namespace registration_result
} // namespace vel
