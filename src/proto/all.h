/*
 * Groups the record types of the protocol so that generic code can walk them at compile time. A
 * caller picks a list and gives forEach a callable with a templated call operator, which then runs
 * once per type. Nothing is stored at run time. KeepAliveAnswer stands only in the hall list
 * although the room uses it too, and the shared blocks are parts without a row of their own in the
 * length table of codes.cpp.
 */
#pragma once
// Every typed record, as type lists, for code that treats them all alike (length tables,
// tests, fuzzing).
#include "proto/mic.h"
#include "proto/room.h"

namespace vel::proto {

// Carries types only, so no records are created. The comma fold runs left to right and drops what
// f returns: for TypeList<SignOut, GameRequest> it calls f for SignOut, then for GameRequest. An
// empty list is valid and makes no call.
template <class... T>
struct TypeList {
    // Number of types, not bytes; a type listed twice counts twice.
    static constexpr size_t size = sizeof...(T);
    // Calls f.template operator()<T>() for every type in order.
    template <class F>
    static void forEach(F&& f) { (f.template operator()<T>(), ...); }
};

using HallCommands = TypeList<
    ServerInfoRequest, ServerInfoAnswer, SignInRequest, SignInAnswer, HallKeepAlive,
    KeepAliveAnswer, SignOut, GameRequest, SignedInElsewhere, WeekStarList, MonthStarList,
    CastleEvent, CastleRights, PersonalInfoAnswer, RoomServerRequest, RoomServerAnswer,
    RoomEntryRequest, RoomEntryAnswer, RegistrationRequest, RegistrationAnswer>;

using RoomCommands = TypeList<
    RoomKeepAlive, LeaveRoom, LeaveMic, UserInfoRequest, AddTempAdmin, PullOffMic,
    RemoveTempAdmin, AddAdmin, RemoveAdmin, AddBlacklist, RemoveBlacklist, JoinRequest,
    JoinAnswer, UserList, MemberEntered, MemberLeft, RoomInfoChanged, RestartNotice,
    TempAdminAdded, AdminAdded, AdminRemoved, TempAdminRemoved, ChatSend, ChatLine,
    WhisperLine, ChatRefusal, Announcement, PublishNotice, NoticePublished, FunWordSend,
    FunWordAnswer, FunWordLine, DiceRoll, DiceResult, MicStatusRefresh, MicQueueList,
    MicQueueList2, RunwayUpdate, KickRequest, KickAnswer, IpLookupRequest, IpLookupAnswer,
    MuteRequest, MuteAnswer, UserInfo, TakeMic, MicGranted>;

using MicCommands = TypeList<
    PullOnMic, AddMicTime, MoveInQueue, MicDetailsRequest, VideoRequest, VideoAnswer,
    StopWatching, ForbidViewer, MicTaken, MicLeft, MicPanelEnabled, PrivateMicTakenOff,
    MicTimeAdded, QueuePositionChanged, VideoClosed, FeePrivateMicNotice, VideoRequestFailed,
    VideoRequestFrom, VideoAnswerFrom, PrivateMicConnected, MicDetails, ViewerLeft,
    WatchForbidden, ViewerWatching, PaidMicGiftFailed, TakeMicAnswer, PullOffAnswer,
    PullOnAnswer, AddMicTimeAnswer, QueueMoveAnswer>;

using SharedBlocks = TypeList<
    RightsRecord, Rank, UserRecord, RoomConnection, RoomInfo, SignedInUser, RunwayEntry,
    CastleRecord, MicEntry, UserGiftPair, RegistrationRecord, UserInfoRecord>;

} // namespace vel::proto
