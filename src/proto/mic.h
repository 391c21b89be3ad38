#pragma once
// Microphone commands of the room: taking and leaving microphones, the queue, pulling
// members on and off, adding time, private microphones and their viewers. Offsets are
// those of the whole command. Server records are read with "at least" lengths (trailing
// bytes ignored); client records have exact sizes.
#include "proto/room.h"

namespace vel::proto {

// Microphone kinds (user record offset 128).
namespace mic {
inline constexpr uint8_t kNone = 0;
inline constexpr uint8_t kPublic = 1;
inline constexpr uint8_t kPrivateAnyone = 2;
inline constexpr uint8_t kPrivateFriends = 3;
inline constexpr uint8_t kPrivateConfirm = 4;
inline constexpr uint8_t kPrivatePaid = 5;
inline constexpr uint8_t kQueued = 6;
inline bool isPrivate(int kind) { return kind >= kPrivateAnyone && kind <= kPrivatePaid; }
// A time limit of this or more marks a microphone that is not a free microphone.
inline constexpr int32_t kNotFreeLimitMs = 60000000;
} // namespace mic

// ---- Client to server ----

// 30031, pull a member onto a microphone (37 bytes): member at 33.
struct PullOnMic {
    static constexpr int32_t kCode = code::kPullOn;
    static constexpr size_t kSize = 37;
    RoomHeader header;
    int32_t memberId = 0;        // 33
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.rec(0, r.header);
        io.num(33, r.memberId);
    }
    VEL_PROTO_RECORD(PullOnMic)
};

// 30033, add five minutes to a member's microphone time (31 bytes).
struct AddMicTime {
    static constexpr int32_t kCode = code::kAddMicTime;
    static constexpr size_t kSize = 31;
    RoomHeader header;
    int32_t memberId = 0;        // 26
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.rec(0, r.header);
        io.num(26, r.memberId);
    }
    VEL_PROTO_RECORD(AddMicTime)
};

// 30035, move a member in the queue (40 bytes). move: 0 top, 1 up, 2 down, 3 bottom.
struct MoveInQueue {
    static constexpr int32_t kCode = code::kMoveInQueue;
    static constexpr size_t kSize = 40;
    RoomHeader header;
    int32_t memberId = 0;        // 31
    int32_t queueIndex = 0;      // 35
    uint8_t move = 0;            // 39
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.rec(0, r.header);
        io.num(31, r.memberId);
        io.num(35, r.queueIndex);
        io.num(39, r.move);
    }
    VEL_PROTO_RECORD(MoveInQueue)
};

// 20120, a member's microphone details (30 bytes): member at 20, the ticket at 24 and 28.
struct MicDetailsRequest {
    static constexpr int32_t kCode = code::kMicDetailsRequest;
    static constexpr size_t kSize = 30;
    RoomIdentity id;
    int32_t memberId = 0;        // 20
    int32_t ticketFirst = 0;     // 24
    uint16_t ticketSecond = 0;   // 28
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.rec(0, r.id);
        io.num(20, r.memberId);
        io.num(24, r.ticketFirst);
        io.num(28, r.ticketSecond);
    }
    VEL_PROTO_RECORD(MicDetailsRequest)
};

// 20091, ask to watch a member's private microphone (33 bytes): owner at 26.
struct VideoRequest {
    static constexpr int32_t kCode = code::kVideoRequest;
    static constexpr size_t kSize = 33;
    RoomHeader header;
    int32_t ownerId = 0;         // 26
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.rec(0, r.header);
        io.num(26, r.ownerId);
    }
    VEL_PROTO_RECORD(VideoRequest)
};

// 20092, the owner's answer to a request (25 bytes, no ticket): 1 accept, 0 refuse.
struct VideoAnswer {
    static constexpr int32_t kCode = code::kVideoAnswer;
    static constexpr size_t kSize = 25;
    RoomIdentity id;
    int32_t requesterId = 0;     // 20
    uint8_t accept = 0;          // 24
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.rec(0, r.id);
        io.num(20, r.requesterId);
        io.num(24, r.accept);
    }
    VEL_PROTO_RECORD(VideoAnswer)
};

// 21098, stop watching a private microphone (61 bytes, no ticket): owner at 57.
struct StopWatching {
    static constexpr int32_t kCode = code::kStopWatching;
    static constexpr size_t kSize = 61;
    RoomIdentity id;
    int32_t ownerId = 0;         // 57
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.rec(0, r.id);
        io.num(57, r.ownerId);
    }
    VEL_PROTO_RECORD(StopWatching)
};

// 21099, forbid a viewer one's private microphone (30 bytes, no ticket): viewer at 26.
struct ForbidViewer {
    static constexpr int32_t kCode = code::kForbidViewer;
    static constexpr size_t kSize = 30;
    RoomIdentity id;
    int32_t viewerId = 0;        // 26
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.rec(0, r.id);
        io.num(26, r.viewerId);
    }
    VEL_PROTO_RECORD(ForbidViewer)
};

// ---- Server to client ----

// 8033, a member took a microphone (42 bytes). The two IDs at 8 and 16 name actor and
// member; a receiver that finds them different swaps them.
struct MicTaken {
    static constexpr int32_t kCode = code::kMicTaken;
    static constexpr size_t kSize = 42;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t firstId = 0;         // 8
    int32_t secondId = 0;        // 16
    uint8_t oldKind = 0;         // 24
    uint8_t newKind = 0;         // 25
    int16_t publicIndex = 0;     // 26
    uint32_t relayAddress = 0;   // 28, the relay directory viewers ask
    uint16_t relayPort = 0;      // 32
    int32_t timeUsed = 0;        // 34, ms
    int32_t timeLimit = 0;       // 38, ms
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(8, r.firstId);
        io.num(16, r.secondId);
        io.num(24, r.oldKind);
        io.num(25, r.newKind);
        io.num(26, r.publicIndex);
        io.num(28, r.relayAddress);
        io.num(32, r.relayPort);
        io.num(34, r.timeUsed);
        io.num(38, r.timeLimit);
    }
    VEL_PROTO_RECORD(MicTaken)
};

// 9014, a member left a microphone (24 bytes). actor -2/-3: the system.
struct MicLeft {
    static constexpr int32_t kCode = code::kMicLeft;
    static constexpr size_t kSize = 24;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t actorId = 0;         // 8
    int32_t memberId = 0;        // 16
    int16_t publicIndex = 0;     // 20, -1: a private microphone
    int16_t reason = 0;          // 22
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(8, r.actorId);
        io.num(16, r.memberId);
        io.num(20, r.publicIndex);
        io.num(22, r.reason);
    }
    VEL_PROTO_RECORD(MicLeft)
};

// 9015, a public microphone opened or closed (19 bytes).
struct MicPanelEnabled {
    static constexpr int32_t kCode = code::kMicPanelEnabled;
    static constexpr size_t kSize = 19;
    static constexpr Extent kExtent = Extent::AtLeast;
    uint8_t open = 0;            // 16
    int16_t publicIndex = 0;     // 17
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(16, r.open);
        io.num(17, r.publicIndex);
    }
    VEL_PROTO_RECORD(MicPanelEnabled)
};

// 8032, a member taken off a private microphone (24 bytes).
struct PrivateMicTakenOff {
    static constexpr int32_t kCode = code::kPrivateMicTakenOff;
    static constexpr size_t kSize = 24;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t actorId = 0;         // 8
    int32_t memberId = 0;        // 16
    int32_t result = 0;          // 20
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(8, r.actorId);
        io.num(16, r.memberId);
        io.num(20, r.result);
    }
    VEL_PROTO_RECORD(PrivateMicTakenOff)
};

// 8034, five minutes added to a member's microphone time (82 bytes).
struct MicTimeAdded {
    static constexpr int32_t kCode = code::kMicTimeAdded;
    static constexpr size_t kSize = 82;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t memberId = 0;        // 8
    std::string memberName;      // 16, text[30]
    int32_t actorId = 0;         // 47
    std::string actorName;       // 51, text[30]
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(8, r.memberId);
        io.text(16, 30, r.memberName);
        io.num(47, r.actorId);
        io.text(51, 30, r.actorName);
    }
    VEL_PROTO_RECORD(MicTimeAdded)
};

// 8035, a member moved in the queue (28 bytes).
struct QueuePositionChanged {
    static constexpr int32_t kCode = code::kQueuePositionChanged;
    static constexpr size_t kSize = 28;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t actorId = 0;         // 8
    int32_t memberId = 0;        // 23
    uint8_t move = 0;            // 27
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(8, r.actorId);
        io.num(23, r.memberId);
        io.num(27, r.move);
    }
    VEL_PROTO_RECORD(QueuePositionChanged)
};

// 8098, a member closed his video (47 bytes).
struct VideoClosed {
    static constexpr int32_t kCode = code::kVideoClosed;
    static constexpr size_t kSize = 47;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t memberId = 0;        // 8
    std::string nickname;        // 16, text[30]
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(8, r.memberId);
        io.text(16, 30, r.nickname);
    }
    VEL_PROTO_RECORD(VideoClosed)
};

// 19013, watching a paid private microphone ended for lack of coins (92 bytes).
struct FeePrivateMicNotice {
    static constexpr int32_t kCode = code::kFeePrivateMicNotice;
    static constexpr size_t kSize = 92;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t ownId = 0;           // 8
    std::string text;            // 12, text[30]
    int32_t ownerId = 0;         // 57
    std::string ownerName;       // 61, text[30]
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(8, r.ownId);
        io.text(12, 30, r.text);
        io.num(57, r.ownerId);
        io.text(61, 30, r.ownerName);
    }
    VEL_PROTO_RECORD(FeePrivateMicNotice)
};

// 20090, a request to watch a private microphone failed (59 bytes).
struct VideoRequestFailed {
    static constexpr int32_t kCode = code::kVideoRequestFailed;
    static constexpr size_t kSize = 59;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t ownerId = 0;         // 51
    int32_t reason = 0;          // 55
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(51, r.ownerId);
        io.num(55, r.reason);
    }
    VEL_PROTO_RECORD(VideoRequestFailed)
};

// 20091 at the owner: a member asks to watch (33 bytes).
struct VideoRequestFrom {
    static constexpr int32_t kCode = code::kVideoRequestFrom;
    static constexpr size_t kSize = 33;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t requesterId = 0;     // 26
    uint8_t confirm = 0;         // 32
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(26, r.requesterId);
        io.num(32, r.confirm);
    }
    VEL_PROTO_RECORD(VideoRequestFrom)
};

// 20092 at the requester: the owner's answer (25 bytes).
struct VideoAnswerFrom {
    static constexpr int32_t kCode = code::kVideoAnswerFrom;
    static constexpr size_t kSize = 25;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t ownId = 0;           // 8
    int32_t ownerId = 0;         // 20
    uint8_t accepted = 0;        // 24
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(8, r.ownId);
        io.num(20, r.ownerId);
        io.num(24, r.accepted);
    }
    VEL_PROTO_RECORD(VideoAnswerFrom)
};

// 20097, connected to a private microphone (31 bytes): the relay directory to ask.
struct PrivateMicConnected {
    static constexpr int32_t kCode = code::kPrivateMicConnected;
    static constexpr size_t kSize = 31;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t ownId = 0;           // 8
    int32_t ownerId = 0;         // 20
    uint32_t relayAddress = 0;   // 25
    uint16_t relayPort = 0;      // 29
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(8, r.ownId);
        io.num(20, r.ownerId);
        io.num(25, r.relayAddress);
        io.num(29, r.relayPort);
    }
    VEL_PROTO_RECORD(PrivateMicConnected)
};

// 20122, one member's microphone details (41 bytes).
struct MicDetails {
    static constexpr int32_t kCode = code::kMicDetails;
    static constexpr size_t kSize = 41;
    static constexpr Extent kExtent = Extent::AtLeast;
    MicEntry entry;              // 20
    template <class IO, class R>
    static void fields(IO& io, R& r) { io.rec(20, r.entry); }
    VEL_PROTO_RECORD(MicDetails)
};

// 21098 at the owner: a viewer stopped watching (61 bytes).
struct ViewerLeft {
    static constexpr int32_t kCode = code::kViewerLeft;
    static constexpr size_t kSize = 61;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t viewerId = 0;        // 57
    template <class IO, class R>
    static void fields(IO& io, R& r) { io.num(57, r.viewerId); }
    VEL_PROTO_RECORD(ViewerLeft)
};

// 21099 at the viewer: the owner forbade watching (30 bytes).
struct WatchForbidden {
    static constexpr int32_t kCode = code::kWatchForbidden;
    static constexpr size_t kSize = 30;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t ownId = 0;           // 8
    int32_t ownerId = 0;         // 26
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(8, r.ownId);
        io.num(26, r.ownerId);
    }
    VEL_PROTO_RECORD(WatchForbidden)
};

// 21100 at the owner: a viewer started (flag 1) or stopped watching (55 bytes).
struct ViewerWatching {
    static constexpr int32_t kCode = code::kViewerWatching;
    static constexpr size_t kSize = 55;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t flag = 0;            // 16
    int32_t viewerId = 0;        // 20
    std::string viewerName;      // 24, text[30]
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(16, r.flag);
        io.num(20, r.viewerId);
        io.text(24, 30, r.viewerName);
    }
    VEL_PROTO_RECORD(ViewerWatching)
};

// 21106, the gift for watching a paid private microphone failed (43 bytes).
struct PaidMicGiftFailed {
    static constexpr int32_t kCode = code::kPaidMicGiftFailed;
    static constexpr size_t kSize = 43;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t coins = 0;           // 38
    uint8_t reason = 0;          // 42
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(38, r.coins);
        io.num(42, r.reason);
    }
    VEL_PROTO_RECORD(PaidMicGiftFailed)
};

// 30002, the answer to taking a microphone (20 bytes).
struct TakeMicAnswer {
    static constexpr int32_t kCode = code::kTakeMicAnswer;
    static constexpr size_t kSize = 20;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t ownId = 0;           // 8
    int32_t result = 0;          // 16
    template <class IO, class R>
    static void fields(IO& io, R& r) {
        io.num(8, r.ownId);
        io.num(16, r.result);
    }
    VEL_PROTO_RECORD(TakeMicAnswer)
};

// 30012 / 30032, the answer to pulling a member off / on (20 bytes).
template <int32_t Code>
struct PullAnswer {
    static constexpr int32_t kCode = Code;
    static constexpr size_t kSize = 20;
    static constexpr Extent kExtent = Extent::AtLeast;
    int32_t result = 0;          // 16
    template <class IO, class R>
    static void fields(IO& io, R& r) { io.num(16, r.result); }
    VEL_PROTO_RECORD(PullAnswer)
};
using PullOffAnswer = PullAnswer<code::kPullOffAnswer>;
using PullOnAnswer = PullAnswer<code::kPullOnAnswer>;

// 30034, the answer to adding time (31 bytes).
struct AddMicTimeAnswer {
    static constexpr int32_t kCode = code::kAddMicTimeAnswer;
    static constexpr size_t kSize = 31;
    static constexpr Extent kExtent = Extent::AtLeast;
    uint8_t result = 0;          // 30
    template <class IO, class R>
    static void fields(IO& io, R& r) { io.num(30, r.result); }
    VEL_PROTO_RECORD(AddMicTimeAnswer)
};

// 30036, the answer to a queue move (27 bytes).
struct QueueMoveAnswer {
    static constexpr int32_t kCode = code::kQueueMoveAnswer;
    static constexpr size_t kSize = 27;
    static constexpr Extent kExtent = Extent::AtLeast;
    uint8_t result = 0;          // 26
    template <class IO, class R>
    static void fields(IO& io, R& r) { io.num(26, r.result); }
    VEL_PROTO_RECORD(QueueMoveAnswer)
};

} // namespace vel::proto
