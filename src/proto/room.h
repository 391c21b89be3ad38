#pragma once
// Room commands: join, keep-alive, member list and changes, room information, roles,
// chat, notices, fun words, dice, microphone list refreshes and the requests whose
// answers the time-out list waits for. Offsets are those of the whole command.
#include "proto/hall.h"

namespace vel::proto {

// Own user ID, room ID and login key (offsets 8, 12, 16) that begin every client room
// command; the room ticket follows in most of them.
struct RoomIdentity {
    static constexpr size_t kSize = 20;
    int32_t userId = 0;          // 8
    int32_t roomId = 0;          // 12
    int32_t loginKey = 0;        // 16, room connection record offset 4
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(8, r.userId);
        io.num(12, r.roomId);
        io.num(16, r.loginKey);
    }
    bool operator==(const RoomIdentity&) const = default;
};

// The full 26-byte room command header: identity plus the room ticket.
struct RoomHeader {
    static constexpr size_t kSize = 26;
    RoomIdentity id;             // 8..19
    int32_t ticketFirst = 0;     // 20
    uint16_t ticketSecond = 0;   // 24
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.rec(0, r.id);
        io.num(20, r.ticketFirst);
        io.num(24, r.ticketSecond);
    }
    bool operator==(const RoomHeader&) const = default;
};

// Client commands that are the header alone plus, at most, one member's user ID at 26.
template <int32_t Code, size_t Size>
struct HeaderCommand {
    static constexpr int32_t kCode = Code;
    static constexpr size_t kSize = Size;
    RoomHeader header;
    template <class IO, class R>
    static void fields(IO& io, R& r) { io.rec(0, r.header); }
    VEL_PROTO_RECORD(HeaderCommand)
};
using RoomKeepAlive = HeaderCommand<code::kKeepAlive, 32>;   // 10021
using LeaveRoom = HeaderCommand<code::kLeaveRoom, 26>;       // 20015
using LeaveMic = HeaderCommand<code::kLeaveMic, 26>;         // 30021

template <int32_t Code>
struct MemberCommand {
    static constexpr int32_t kCode = Code;
    static constexpr size_t kSize = 30;
    RoomHeader header;
    int32_t memberId = 0;        // 26
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.rec(0, r.header);
        io.num(26, r.memberId);
    }
    VEL_PROTO_RECORD(MemberCommand)
};
using UserInfoRequest = MemberCommand<code::kUserInfoRequest>;   // 19001
using AddTempAdmin = MemberCommand<code::kAddTempAdmin>;         // 19017
using PullOffMic = MemberCommand<code::kPullOff>;                // 30011
using RemoveTempAdmin = MemberCommand<code::kRemoveTempAdmin>;   // 80027
using AddAdmin = MemberCommand<code::kAddAdmin>;                 // 80101
using RemoveAdmin = MemberCommand<code::kRemoveAdmin>;           // 80103
using AddBlacklist = MemberCommand<code::kAddBlacklist>;         // 80105
using RemoveBlacklist = MemberCommand<code::kRemoveBlacklist>;   // 80107

// 20013, join (43 bytes); the ticket is not known yet, so 20..25 stay zero.
struct JoinRequest {
    static constexpr int32_t kCode = code::kJoin;
    static constexpr size_t kSize = 43;
    RoomIdentity id;
    int32_t clientId = 0;        // 26, the ClientID setting
    std::string adapterAddress;  // 30, text[12]
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.rec(0, r.id);
        io.num(26, r.clientId);
        io.text(30, 12, r.adapterAddress);
    }
    VEL_PROTO_RECORD(JoinRequest)
};

// 20111, join answer (34 + 152 n).
struct JoinAnswer {
    static constexpr int32_t kCode = code::kJoinAnswer;
    static constexpr size_t kSize = 34;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t ticketFirst = 0;     // 20
    uint16_t ticketSecond = 0;   // 24
    std::vector<RunwayEntry> runway; // 26 count, 34 entries
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(20, r.ticketFirst);
        io.num(24, r.ticketSecond);
        io.list(26, 34, r.runway);
    }
    VEL_PROTO_RECORD(JoinAnswer)
};

// 20121, user list (32 + 157 n).
struct UserList {
    static constexpr int32_t kCode = code::kUserList;
    static constexpr size_t kSize = 32;
    static constexpr Extent kExtent = Extent::AtLeast;
    double serverTime = 0;       // 24
    std::vector<UserRecord> users; // 20 count, 32 records
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.list(20, 32, r.users);
        io.num(24, r.serverTime);
    }
    VEL_PROTO_RECORD(UserList)
};

// 8041, member entered (177 bytes).
struct MemberEntered {
    static constexpr int32_t kCode = code::kMemberEntered;
    static constexpr size_t kSize = 177;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t userId = 0;          // 8
    UserRecord user;             // 20
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(8, r.userId);
        io.rec(20, r.user);
    }
    VEL_PROTO_RECORD(MemberEntered)
};

// 8016, member left.
struct MemberLeft {
    static constexpr int32_t kCode = code::kMemberLeft;
    static constexpr size_t kSize = 12;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t userId = 0;          // 8
    template <class IO, class R>
    static void fields(IO& io, R& r) { io.num(8, r.userId); }
    VEL_PROTO_RECORD(MemberLeft)
};

// 8013, room information changed (16 + 1246).
struct RoomInfoChanged {
    static constexpr int32_t kCode = code::kRoomInfoChanged;
    static constexpr size_t kSize = 16 + RoomInfo::kSize;
    static constexpr Extent kExtent = Extent::AtLeast;
    RoomInfo info;               // 16
    template <class IO, class R>
    static void fields(IO& io, R& r) { io.rec(16, r.info); }
    VEL_PROTO_RECORD(RoomInfoChanged)
};

// 8005, room restart notice: the reason as a length byte at 16 and that many bytes.
struct RestartNotice {
    static constexpr int32_t kCode = code::kRestartNotice;
    static constexpr size_t kSize = 17;
    static constexpr Extent kExtent = Extent::AtLeast;
    std::string reason;          // 16
    template <class IO, class R>
    static void fields(IO& io, R& r) { io.shortBlob(16, r.reason); }
    VEL_PROTO_RECORD(RestartNotice)
};

// 9018 / 9019 / 9020, temporary administrator added, administrator added or removed
// (422 bytes).
template <int32_t Code>
struct RoleChange {
    static constexpr int32_t kCode = Code;
    static constexpr size_t kSize = 422;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t actorId = 0;         // 8
    int32_t memberId = 0;        // 16
    Rank role;                   // 20
    int16_t roleExtra = 0;       // 52
    RightsRecord rights;         // 54
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(8, r.actorId);
        io.num(16, r.memberId);
        io.rec(20, r.role);
        io.num(52, r.roleExtra);
        io.rec(54, r.rights);
    }
    VEL_PROTO_RECORD(RoleChange)
};
using TempAdminAdded = RoleChange<code::kTempAdminAdded>;
using AdminAdded = RoleChange<code::kAdminAdded>;
using AdminRemoved = RoleChange<code::kAdminRemoved>;

// 8028, temporary administrator removed (204 bytes).
struct TempAdminRemoved {
    static constexpr int32_t kCode = code::kTempAdminRemoved;
    static constexpr size_t kSize = 204;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t actorId = 0;         // 8
    int32_t memberId = 0;        // 16
    UserRecord user;             // 47
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(8, r.actorId);
        io.num(16, r.memberId);
        io.rec(47, r.user);
    }
    VEL_PROTO_RECORD(TempAdminRemoved)
};

// ---- Chat ----

// Font of a chat line.
struct ChatFont {
    std::string name;            // text[15]
    int32_t size = 0;
    int32_t colour = 0;
    uint8_t styles = 0;          // bit 0 bold, 1 italic, 2 underline, 3 strike-out
    bool operator==(const ChatFont&) const = default;
};

inline constexpr size_t kMaxChatText = 1000;

// 19012, chat line from the client (75 + L bytes, L at most 1000).
struct ChatSend {
    static constexpr int32_t kCode = code::kChat;
    static constexpr size_t kSize = 75;
    RoomHeader header;
    int32_t receiverId = 0;      // 26 (0 = everybody)
    std::string time;            // 30, text[8] "H:mm:ss"
    uint8_t whisper = 0;         // 39
    uint8_t autoReply = 0;       // 40
    ChatFont font;               // 46 name, 62 size, 66 colour, 70 styles
    std::string message;         // 71 L, 75 L bytes
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.rec(0, r.header);
        io.num(26, r.receiverId);
        io.text(30, 8, r.time);
        io.num(39, r.whisper);
        io.num(40, r.autoReply);
        io.text(46, 15, r.font.name);
        io.num(62, r.font.size);
        io.num(66, r.font.colour);
        io.num(70, r.font.styles);
        io.blob(71, 75, r.message, kMaxChatText);
    }
    VEL_PROTO_RECORD(ChatSend)
};

// 9013, chat line from the server (61 + L bytes).
struct ChatLine {
    static constexpr int32_t kCode = code::kChatLine;
    static constexpr size_t kSize = 61;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t senderId = 0;        // 8
    int32_t receiverId = 0;      // 16
    std::string time;            // 20, text[8]
    uint8_t whisper = 0;         // 29
    uint8_t autoReply = 0;       // 30
    uint8_t passed = 0;          // 31, handed to the chat line unchanged
    ChatFont font;               // 32 name, 48 size, 52 colour, 56 styles
    std::string message;         // 57 L, 61 L bytes
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(8, r.senderId);
        io.num(16, r.receiverId);
        io.text(20, 8, r.time);
        io.num(29, r.whisper);
        io.num(30, r.autoReply);
        io.num(31, r.passed);
        io.text(32, 15, r.font.name);
        io.num(48, r.font.size);
        io.num(52, r.font.colour);
        io.num(56, r.font.styles);
        io.blob(57, 61, r.message);
    }
    VEL_PROTO_RECORD(ChatLine)
};

// 19014, whisper line (65 + L bytes): the fields of 9013 four bytes further on.
struct WhisperLine {
    static constexpr int32_t kCode = code::kWhisperLine;
    static constexpr size_t kSize = 65;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t senderId = 0;        // 16
    int32_t receiverId = 0;      // 20
    std::string time;            // 24, text[8]
    uint8_t whisper = 0;         // 33
    uint8_t autoReply = 0;       // 34
    uint8_t passed = 0;          // 35
    ChatFont font;               // 36 name, 52 size, 56 colour, 60 styles
    std::string message;         // 61 L, 65 L bytes
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(16, r.senderId);
        io.num(20, r.receiverId);
        io.text(24, 8, r.time);
        io.num(33, r.whisper);
        io.num(34, r.autoReply);
        io.num(35, r.passed);
        io.text(36, 15, r.font.name);
        io.num(52, r.font.size);
        io.num(56, r.font.colour);
        io.num(60, r.font.styles);
        io.blob(61, 65, r.message);
    }
    VEL_PROTO_RECORD(WhisperLine)
};

// 19015, chat refused: 1 public level too low, 2 private level too low, 3 patrol number.
struct ChatRefusal {
    static constexpr int32_t kCode = code::kChatRefusal;
    static constexpr size_t kSize = 24;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t reason = 0;          // 20
    template <class IO, class R>
    static void fields(IO& io, R& r) { io.num(20, r.reason); }
    VEL_PROTO_RECORD(ChatRefusal)
};

// 8001, system announcement (221 + L bytes).
struct Announcement {
    static constexpr int32_t kCode = code::kAnnouncement;
    static constexpr size_t kSize = 221;
    static constexpr Extent kExtent = Extent::AtLeast;
    std::string text;            // 217 L, 221 L bytes
    template <class IO, class R>
    static void fields(IO& io, R& r) { io.blob(217, 221, r.text); }
    VEL_PROTO_RECORD(Announcement)
};

// 10187, publish the room notice (34 + L bytes).
struct PublishNotice {
    static constexpr int32_t kCode = code::kPublishNotice;
    static constexpr size_t kSize = 34;
    RoomHeader header;
    std::string html;            // 30 L, 34 L bytes
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.rec(0, r.header);
        io.blob(30, 34, r.html);
    }
    VEL_PROTO_RECORD(PublishNotice)
};

// 8888, room notice published (55 + L bytes).
struct NoticePublished {
    static constexpr int32_t kCode = code::kNoticePublished;
    static constexpr size_t kSize = 55;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t publisherId = 0;     // 8
    std::string publisherName;   // 20, text[30]
    std::string text;            // 51 L, 55 L bytes
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(8, r.publisherId);
        io.text(20, 30, r.publisherName);
        io.blob(51, 55, r.text);
    }
    VEL_PROTO_RECORD(NoticePublished)
};

// 20022, send a fun word (81 bytes).
struct FunWordSend {
    static constexpr int32_t kCode = code::kFunWord;
    static constexpr size_t kSize = 81;
    RoomHeader header;
    int32_t receiverId = 0;      // 26
    int32_t number = 0;          // 30
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.rec(0, r.header);
        io.num(26, r.receiverId);
        io.num(30, r.number);
    }
    VEL_PROTO_RECORD(FunWordSend)
};

// 20023, fun-word answer: 1 to oneself, 2 receiver left.
struct FunWordAnswer {
    static constexpr int32_t kCode = code::kFunWordAnswer;
    static constexpr size_t kSize = 24;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t result = 0;          // 16
    int32_t receiverId = 0;      // 20
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(16, r.result);
        io.num(20, r.receiverId);
    }
    VEL_PROTO_RECORD(FunWordAnswer)
};

// 9084, fun word from a member (33 bytes); the client writes its local time into `time`.
struct FunWordLine {
    static constexpr int32_t kCode = code::kFunWordLine;
    static constexpr size_t kSize = 33;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t senderId = 0;        // 8
    int32_t receiverId = 0;      // 16
    int32_t number = 0;          // 20 (up to 4000 phrases, above animations)
    std::string time;            // 24, text[8]
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(8, r.senderId);
        io.num(16, r.receiverId);
        io.num(20, r.number);
        io.text(24, 8, r.time);
    }
    VEL_PROTO_RECORD(FunWordLine)
};

// 81041, roll the dice (32 bytes): the ticket goes out as zeros.
struct DiceRoll {
    static constexpr int32_t kCode = code::kRollDice;
    static constexpr size_t kSize = 32;
    RoomIdentity id;
    template <class IO, class R>
    static void fields(IO& io, R& r) { io.rec(0, r.id); }
    VEL_PROTO_RECORD(DiceRoll)
};

// 8006, dice result.
struct DiceResult {
    static constexpr int32_t kCode = code::kDiceResult;
    static constexpr size_t kSize = 24;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t userId = 0;          // 8
    int32_t first = 0;           // 16
    int32_t second = 0;          // 20
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(8, r.userId);
        io.num(16, r.first);
        io.num(20, r.second);
    }
    VEL_PROTO_RECORD(DiceResult)
};

// ---- Lists the server sends to a joining member ----

// 8000, microphone status refresh (20 + 21 n).
struct MicStatusRefresh {
    static constexpr int32_t kCode = code::kMicStatusRefresh;
    static constexpr size_t kSize = 20;
    static constexpr Extent kExtent = Extent::AtLeast;
    std::vector<MicEntry> entries; // 16 count, 20 entries
    template <class IO, class R>
    static void fields(IO& io, R& r) { io.list(16, 20, r.entries); }
    VEL_PROTO_RECORD(MicStatusRefresh)
};

// 8011 / 18011, microphone queue replaced (20 + 4 n): user IDs in queue order.
template <int32_t Code>
struct MicQueue {
    static constexpr int32_t kCode = Code;
    static constexpr size_t kSize = 20;
    static constexpr Extent kExtent = Extent::AtLeast;
    std::vector<int32_t> userIds; // 16 count, 20 IDs
    template <class IO, class R>
    static void fields(IO& io, R& r) { io.list(16, 20, r.userIds); }
    VEL_PROTO_RECORD(MicQueue)
};
using MicQueueList = MicQueue<code::kMicQueue>;
using MicQueueList2 = MicQueue<code::kMicQueue2>;

// 8002, runway replaced (20 + 152 (N + 1)): N at 16, N = -1 for no entries.
struct RunwayUpdate {
    static constexpr int32_t kCode = code::kRunwayUpdate;
    static constexpr size_t kSize = 20;
    static constexpr Extent kExtent = Extent::AtLeast;
    std::vector<RunwayEntry> entries;
    template <class IO, class R>
    static void fields(IO& io, R& r) { io.list(16, 20, r.entries, 1); }
    VEL_PROTO_RECORD(RunwayUpdate)
};

// ---- Requests with an answer awaited by the time-out list ----

// 19003, kick (31 bytes): 1 kick, 2 kick and blacklist, 3 kick and block IP.
struct KickRequest {
    static constexpr int32_t kCode = code::kKick;
    static constexpr size_t kSize = 31;
    RoomHeader header;
    uint8_t kind = 0;            // 26
    int32_t memberId = 0;        // 27
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.rec(0, r.header);
        io.num(26, r.kind);
        io.num(27, r.memberId);
    }
    VEL_PROTO_RECORD(KickRequest)
};

// 19004, kick answer; also logged in elsewhere and room closed.
struct KickAnswer {
    static constexpr int32_t kCode = code::kKickAnswer;
    static constexpr size_t kSize = 25;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t result = 0;          // 16
    uint8_t reason = 0;          // 20
    int32_t memberId = 0;        // 21
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(16, r.result);
        io.num(20, r.reason);
        io.num(21, r.memberId);
    }
    VEL_PROTO_RECORD(KickAnswer)
};

// 19019, add the room to the member's favourites: the header alone.
using CollectRoom = HeaderCommand<code::kCollectRoom, 26>;

// 19020, the answer: 0 when the room is now among the favourites.
struct RoomCollected {
    static constexpr int32_t kCode = code::kRoomCollected;
    static constexpr size_t kSize = 20;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t roomId = 0;          // 12
    int32_t result = 0;          // 16
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(12, r.roomId);
        io.num(16, r.result);
    }
    VEL_PROTO_RECORD(RoomCollected)
};

// 19009, ask for a member's IP address (32 bytes; no ticket).
struct IpLookupRequest {
    static constexpr int32_t kCode = code::kIpLookup;
    static constexpr size_t kSize = 32;
    RoomIdentity id;
    int32_t memberId = 0;        // 20
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.rec(0, r.id);
        io.num(20, r.memberId);
    }
    VEL_PROTO_RECORD(IpLookupRequest)
};

// 19010, a member's IP address.
struct IpLookupAnswer {
    static constexpr int32_t kCode = code::kIpLookupAnswer;
    static constexpr size_t kSize = 32;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t memberId = 0;        // 20
    uint32_t address = 0;        // 24
    int32_t result = 0;          // 28
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(20, r.memberId);
        io.num(24, r.address);
        io.num(28, r.result);
    }
    VEL_PROTO_RECORD(IpLookupAnswer)
};

// 19111, mute (current flag 0) or unmute (1) a member (31 bytes).
struct MuteRequest {
    static constexpr int32_t kCode = code::kMute;
    static constexpr size_t kSize = 31;
    RoomHeader header;
    uint8_t currentlyMuted = 0;  // 26
    int32_t memberId = 0;        // 27
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.rec(0, r.header);
        io.num(26, r.currentlyMuted);
        io.num(27, r.memberId);
    }
    VEL_PROTO_RECORD(MuteRequest)
};

// 19112, mute answer.
struct MuteAnswer {
    static constexpr int32_t kCode = code::kMuteAnswer;
    static constexpr size_t kSize = 25;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t result = 0;          // 16
    uint8_t unmute = 0;          // 20
    int32_t memberId = 0;        // 21
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(16, r.result);
        io.num(20, r.unmute);
        io.num(21, r.memberId);
    }
    VEL_PROTO_RECORD(MuteAnswer)
};

// User information record (531 bytes, in 19002).
struct UserInfoRecord {
    static constexpr size_t kSize = 531;
    int32_t userId = 0;          // 0
    std::string nickname;        // 4, text[30]
    int16_t sex = 0;             // 39: 0 male, else female
    int16_t age = 0;             // 41
    std::string country;         // 54, text[50]
    std::string province;        // 105, text[50]
    std::string telephone;       // 156, text[30]
    std::string mobile;          // 187, text[30]
    std::string email;           // 218, text[30]
    std::string messenger;       // 249, text[30]
    std::string note;            // 280, text[250]
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(0, r.userId);
        io.text(4, 30, r.nickname);
        io.num(39, r.sex);
        io.num(41, r.age);
        io.text(54, 50, r.country);
        io.text(105, 50, r.province);
        io.text(156, 30, r.telephone);
        io.text(187, 30, r.mobile);
        io.text(218, 30, r.email);
        io.text(249, 30, r.messenger);
        io.text(280, 250, r.note);
    }
    VEL_PROTO_RECORD(UserInfoRecord)
};

// 19002, user information (20 + 531).
struct UserInfo {
    static constexpr int32_t kCode = code::kUserInfo;
    static constexpr size_t kSize = 20 + UserInfoRecord::kSize;
    static constexpr Extent kExtent = Extent::AtLeast;
    UserInfoRecord info;         // 20
    template <class IO, class R>
    static void fields(IO& io, R& r) { io.rec(20, r.info); }
    VEL_PROTO_RECORD(UserInfo)
};

// 30001, take a microphone (31 bytes); gift fields for kind 5 only.
struct TakeMic {
    static constexpr int32_t kCode = code::kTakeMic;
    static constexpr size_t kSize = 31;
    RoomHeader header;
    uint8_t kind = 0;            // 26, 1 to 6
    int16_t giftId = 0;          // 27
    int16_t giftCount = 0;       // 29
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.rec(0, r.header);
        io.num(26, r.kind);
        io.num(27, r.giftId);
        io.num(29, r.giftCount);
    }
    VEL_PROTO_RECORD(TakeMic)
};

// 11107, own microphone granted: the media relay for sending (43 bytes).
struct MicGranted {
    static constexpr int32_t kCode = code::kMicGranted;
    static constexpr size_t kSize = 43;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t userId = 0;          // 32, the member granted (the time-out key)
    uint8_t kind = 0;            // 36
    uint32_t relayAddress = 0;   // 37
    uint16_t relayPort = 0;      // 41
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(32, r.userId);
        io.num(36, r.kind);
        io.num(37, r.relayAddress);
        io.num(41, r.relayPort);
    }
    VEL_PROTO_RECORD(MicGranted)
};

} // namespace vel::proto
