#pragma once
// The shared records carried inside hall and room commands: rights, user record, room
// connection and room information records, signed-in user record, runway entry, castle
// record, microphone entry and the registration record.
//
// Records whose bytes are partly unnamed keep those bytes in `opaque` (same size as the
// record, named ranges zero) so that a record handed on is carried unchanged.
#include "proto/layout.h"

namespace vel::proto {

// Rights record (368 bytes). A set "holds" its right unless it is exactly {0}.
struct RightsRecord {
    static constexpr size_t kSize = 368;
    uint8_t editSettings = 0;     // 0
    uint8_t publishNotice = 0;    // 1
    KindSet manageAdmins{};       // 2
    KindSet manageTempAdmins{};   // 34
    KindSet blacklist{};          // 66
    KindSet blockIp{};            // 98
    KindSet kick{};               // 130
    KindSet set162{};             // 162, not used by the client
    KindSet inviteMic{};          // 194
    KindSet set226{};             // 226, not used by the client
    uint8_t arrangeQueue = 0;     // 258
    uint8_t addMicTime = 0;       // 259
    KindSet mute{};               // 260
    uint8_t flag292 = 0;          // 292, not used by the client
    KindSet seeHidden{};          // 293
    KindSet lookUpIp{};           // 325
    int32_t value357 = 0;         // 357, merged by maximum
    uint8_t micKinds = 0;         // 361, bit k: microphone kind k may be taken
    uint8_t exchangeGifts = 0;    // 362
    uint8_t oneToOneVideo = 0;    // 363
    std::array<uint8_t, 4> flags364{}; // 364..367, merged by or

    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(0, r.editSettings);
        io.num(1, r.publishNotice);
        io.raw(2, r.manageAdmins);
        io.raw(34, r.manageTempAdmins);
        io.raw(66, r.blacklist);
        io.raw(98, r.blockIp);
        io.raw(130, r.kick);
        io.raw(162, r.set162);
        io.raw(194, r.inviteMic);
        io.raw(226, r.set226);
        io.num(258, r.arrangeQueue);
        io.num(259, r.addMicTime);
        io.raw(260, r.mute);
        io.num(292, r.flag292);
        io.raw(293, r.seeHidden);
        io.raw(325, r.lookUpIp);
        io.num(357, r.value357);
        io.num(361, r.micKinds);
        io.num(362, r.exchangeGifts);
        io.num(363, r.oneToOneVideo);
        io.raw(364, r.flags364);
    }
    VEL_PROTO_RECORD(RightsRecord)
};

// Level or role descriptor (32 bytes): code, name, name colour, sort order.
struct Rank {
    static constexpr size_t kSize = 32;
    uint32_t code = 0;     // 0
    std::string name;      // 4, text[21]
    uint32_t colour = 0;   // 26, a system colour value
    int16_t order = 0;     // 30
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(0, r.code);
        io.text(4, 21, r.name);
        io.num(26, r.colour);
        io.num(30, r.order);
    }
    VEL_PROTO_RECORD(Rank)
};

// User record (157 bytes): one member present in a room.
struct UserRecord {
    static constexpr size_t kSize = 157;
    std::array<uint8_t, kSize> opaque{}; // 4..7, 43..54, 56..57, 151..156
    int32_t userId = 0;          // 0
    std::string nickname;        // 8, text[30]
    int32_t headIndex = 0;       // 39
    uint8_t idleMicIcon = 0;     // 55
    uint8_t levelKind = 0;       // 58
    Rank level;                  // 59
    int16_t memberClass = 0;     // 91: 1 member, 2 guest of honour
    uint8_t roleKind = 0;        // 93
    Rank role;                   // 94
    int16_t roleExtra = 0;       // 126, carried with the role
    uint8_t micKind = 0;         // 128
    int32_t micTimeUsed = 0;     // 129, ms
    int32_t micTimeLimit = 0;    // 133, ms
    uint8_t hidden = 0;          // 137
    uint8_t muted = 0;           // 138
    int32_t sealId = 0;          // 139
    double sealExpiry = 0;       // 143, server clock, days since 1899-12-30

    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.opaque(r.opaque);
        io.num(0, r.userId);
        io.text(8, 30, r.nickname);
        io.num(39, r.headIndex);
        io.num(55, r.idleMicIcon);
        io.num(58, r.levelKind);
        io.rec(59, r.level);
        io.num(91, r.memberClass);
        io.num(93, r.roleKind);
        io.rec(94, r.role);
        io.num(126, r.roleExtra);
        io.num(128, r.micKind);
        io.num(129, r.micTimeUsed);
        io.num(133, r.micTimeLimit);
        io.num(137, r.hidden);
        io.num(138, r.muted);
        io.num(139, r.sealId);
        io.num(143, r.sealExpiry);
    }
    VEL_PROTO_RECORD(UserRecord)
};

// Room connection record (881 bytes): the member's own record for one room.
struct RoomConnection {
    static constexpr size_t kSize = 881;
    std::array<uint8_t, kSize> opaque{};
    int32_t userId = 0;          // 0
    int32_t loginKey = 0;        // 4, echoed at offset 16 of room commands
    std::string nickname;        // 8, text[30]
    int32_t coins = 0;           // 47
    int32_t points = 0;          // 51
    uint8_t levelKind = 0;       // 58
    RightsRecord levelRights;    // 93
    uint8_t roleKind = 0;        // 461
    Rank role;                   // 462
    int16_t roleExtra = 0;       // 494
    RightsRecord roleRights;     // 496
    uint8_t micKind = 0;         // 864
    uint8_t muted = 0;           // 874

    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.opaque(r.opaque);
        io.num(0, r.userId);
        io.num(4, r.loginKey);
        io.text(8, 30, r.nickname);
        io.num(47, r.coins);
        io.num(51, r.points);
        io.num(58, r.levelKind);
        io.rec(93, r.levelRights);
        io.num(461, r.roleKind);
        io.rec(462, r.role);
        io.num(494, r.roleExtra);
        io.rec(496, r.roleRights);
        io.num(864, r.micKind);
        io.num(874, r.muted);
    }
    VEL_PROTO_RECORD(RoomConnection)
};

// Room information record (1246 bytes).
struct RoomInfo {
    static constexpr size_t kSize = 1246;
    std::array<uint8_t, kSize> opaque{};
    int32_t roomId = 0;                    // 0
    std::string name;                      // 4, text[50]
    int16_t roomType = 0;                  // 55: 0 normal, 1 member, 2 administrators', 3 paying
    int32_t ownerId = 0;                   // 57
    std::array<int32_t, 3> deputyIds{};    // 61, 65, 69
    std::string password;                  // 73, text[20]
    int16_t portSelector = 0;              // 94: 1, 2, 3 -> 20011, 20022, 20033
    std::string notice;                    // 96, text[250]
    std::string welcome;                   // 347, text[250]
    int16_t micCount = 0;                  // 598
    int16_t maxUsers = 0;                  // 600
    int32_t minCoins = 0;                  // 602
    int32_t giftInterval = 0;              // 630, ms
    int32_t giftPictures = 0;              // 634
    int32_t chatPermissions = 0;           // 646
    int32_t micFlags = 0;                  // 655
    int32_t freeMicMinutes = 0;            // 659
    int16_t unmuteMinutes = 0;             // 663
    std::array<std::string, 4> adNames;    // 665 + 13k, text[12]
    std::array<std::string, 4> adAddresses;// 717 + 101k, text[100]
    int32_t chatInterval = 0;              // 1121, s
    std::string welcomeStyle;              // 1134, text[100]
    uint8_t giftCode7OpensMic = 0;         // 1235
    uint32_t serverAddress = 0;            // 1240, network byte order
    uint16_t serverPort = 0;               // 1244

    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.opaque(r.opaque);
        io.num(0, r.roomId);
        io.text(4, 50, r.name);
        io.num(55, r.roomType);
        io.num(57, r.ownerId);
        for (size_t k = 0; k < 3; ++k) io.num(61 + 4 * k, r.deputyIds[k]);
        io.text(73, 20, r.password);
        io.num(94, r.portSelector);
        io.text(96, 250, r.notice);
        io.text(347, 250, r.welcome);
        io.num(598, r.micCount);
        io.num(600, r.maxUsers);
        io.num(602, r.minCoins);
        io.num(630, r.giftInterval);
        io.num(634, r.giftPictures);
        io.num(646, r.chatPermissions);
        io.num(655, r.micFlags);
        io.num(659, r.freeMicMinutes);
        io.num(663, r.unmuteMinutes);
        for (size_t k = 0; k < 4; ++k) io.text(665 + 13 * k, 12, r.adNames[k]);
        for (size_t k = 0; k < 4; ++k) io.text(717 + 101 * k, 100, r.adAddresses[k]);
        io.num(1121, r.chatInterval);
        io.text(1134, 100, r.welcomeStyle);
        io.num(1235, r.giftCode7OpensMic);
        io.num(1240, r.serverAddress);
        io.num(1244, r.serverPort);
    }
    VEL_PROTO_RECORD(RoomInfo)
};

// Signed-in user record (505 bytes), kept for the whole run.
struct SignedInUser {
    static constexpr size_t kSize = 505;
    std::array<uint8_t, kSize> opaque{};
    int32_t userId = 0;          // 0 (0 = tourist)
    std::string password;        // 4, text[32]: MD5 hex digest
    std::string nickname;        // 70, text[30]
    uint8_t cameraPresent = 0;   // 117
    uint8_t hidden = 0;          // 413, passed to the hall page as IsHide
    int32_t maxRooms = 0;        // 478
    int32_t sessionValue = 0;    // 489
    int32_t keepAliveA = 0;      // 493
    uint16_t keepAliveB = 0;     // 497

    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.opaque(r.opaque);
        io.num(0, r.userId);
        io.text(4, 32, r.password);
        io.text(70, 30, r.nickname);
        io.num(117, r.cameraPresent);
        io.num(413, r.hidden);
        io.num(478, r.maxRooms);
        io.num(489, r.sessionValue);
        io.num(493, r.keepAliveA);
        io.num(497, r.keepAliveB);
    }
    VEL_PROTO_RECORD(SignedInUser)
};

// Runway entry (152 bytes).
struct RunwayEntry {
    static constexpr size_t kSize = 152;
    std::array<uint8_t, kSize> opaque{}; // 80..95, 104..105
    int32_t giverId = 0;         // 0
    std::string giverName;       // 4, text[31]
    int32_t receiverId = 0;      // 36
    std::string receiverName;    // 40, text[31]
    int32_t giftId = 0;          // 72
    int32_t count = 0;           // 76
    double givenAt = 0;          // 96
    std::string message;         // 106, text[40]
    uint8_t anonymous = 0;       // 147
    int32_t roomId = 0;          // 148 (0 = none)

    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.opaque(r.opaque);
        io.num(0, r.giverId);
        io.text(4, 31, r.giverName);
        io.num(36, r.receiverId);
        io.text(40, 31, r.receiverName);
        io.num(72, r.giftId);
        io.num(76, r.count);
        io.num(96, r.givenAt);
        io.text(106, 40, r.message);
        io.num(147, r.anonymous);
        io.num(148, r.roomId);
    }
    VEL_PROTO_RECORD(RunwayEntry)
};

// Castle record (96 bytes).
struct CastleRecord {
    static constexpr size_t kSize = 96;
    std::array<uint8_t, kSize> opaque{}; // 76..79
    int32_t lordId = 0;          // 0 (0 = the castle stands empty)
    std::string lordName;        // 4, text[31]
    int32_t ladyId = 0;          // 36
    std::string ladyName;        // 40, text[31]
    int32_t troops = 0;          // 72
    double takenAt = 0;          // 80
    double secondTime = 0;       // 88, shifted together with takenAt

    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.opaque(r.opaque);
        io.num(0, r.lordId);
        io.text(4, 31, r.lordName);
        io.num(36, r.ladyId);
        io.text(40, 31, r.ladyName);
        io.num(72, r.troops);
        io.num(80, r.takenAt);
        io.num(88, r.secondTime);
    }
    VEL_PROTO_RECORD(CastleRecord)
};

// Microphone entry (21 bytes, in 8000 and 20122).
struct MicEntry {
    static constexpr size_t kSize = 21;
    int32_t userId = 0;          // 0
    int16_t publicIndex = 0;     // 4 (-1 none)
    uint8_t kind = 0;            // 6
    uint32_t relayAddress = 0;   // 7
    uint16_t relayPort = 0;      // 11
    int32_t timeUsed = 0;        // 13, ms
    int32_t timeLimit = 0;       // 17, ms
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(0, r.userId);
        io.num(4, r.publicIndex);
        io.num(6, r.kind);
        io.num(7, r.relayAddress);
        io.num(11, r.relayPort);
        io.num(13, r.timeUsed);
        io.num(17, r.timeLimit);
    }
    VEL_PROTO_RECORD(MicEntry)
};

// (user ID, gift ID) pair of the week-star and month-star lists.
struct UserGiftPair {
    static constexpr size_t kSize = 8;
    int32_t userId = 0;
    int32_t giftId = 0;
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(0, r.userId);
        io.num(4, r.giftId);
    }
    VEL_PROTO_RECORD(UserGiftPair)
};

// Registration record (564 bytes).
struct RegistrationRecord {
    static constexpr size_t kSize = 564;
    std::string nickname;        // 4, text[30]
    std::string password;        // 35, text[32]: MD5 hex digest
    uint16_t headIndex = 0;      // 68
    uint16_t sex = 0;            // 70
    uint16_t age = 0;            // 72
    std::string country;         // 74, text[50]
    std::string province;        // 125, text[50]
    std::string telephone;       // 176, text[30]
    std::string mobile;          // 207, text[30]
    std::string email;           // 238, text[30]
    std::string messenger;       // 269, text[30]
    std::string note;            // 300, text[250]
    std::string adapterAddress;  // 551, text[12]

    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.text(4, 30, r.nickname);
        io.text(35, 32, r.password);
        io.num(68, r.headIndex);
        io.num(70, r.sex);
        io.num(72, r.age);
        io.text(74, 50, r.country);
        io.text(125, 50, r.province);
        io.text(176, 30, r.telephone);
        io.text(207, 30, r.mobile);
        io.text(238, 30, r.email);
        io.text(269, 30, r.messenger);
        io.text(300, 250, r.note);
        io.text(551, 12, r.adapterAddress);
    }
    VEL_PROTO_RECORD(RegistrationRecord)
};

} // namespace vel::proto
