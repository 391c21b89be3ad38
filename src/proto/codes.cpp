#include "proto/codes.h"

#include <array>

#include "proto/room.h"

namespace vel::proto {
namespace {

struct Entry {
    Channel channel;
    Sender from;
    int32_t code;
    LengthRule rule;
};

constexpr auto H = Channel::Hall;
constexpr auto R = Channel::Room;
constexpr auto C = Sender::Client;
constexpr auto S = Sender::Server;

constexpr LengthRule exactly(size_t n) { return {true, n}; }
constexpr LengthRule atLeast(size_t n) { return {false, n}; }

// The rule of a typed record, taken from the record itself.
template <class T>
constexpr Entry typed(Channel ch, Sender from) {
    return {ch, from, T::kCode, {extentOf<T>() == Extent::Exact, T::kSize}};
}
// A typed record with a variable tail: at least its fixed part.
template <class T>
constexpr Entry tail(Channel ch, Sender from) {
    return {ch, from, T::kCode, atLeast(T::kSize)};
}

constexpr Entry kTable[] = {
    // Hall, client to server.
    typed<ServerInfoRequest>(H, C),
    typed<SignInRequest>(H, C),
    typed<HallKeepAlive>(H, C),
    typed<SignOut>(H, C),
    typed<GameRequest>(H, C),
    typed<RoomServerRequest>(H, C),
    typed<RoomEntryRequest>(H, C),
    typed<RegistrationRequest>(H, C),
    // Hall, server to client.
    typed<ServerInfoAnswer>(H, S),
    typed<SignInAnswer>(H, S),
    typed<KeepAliveAnswer>(H, S),
    typed<SignedInElsewhere>(H, S),
    typed<WeekStarList>(H, S),
    typed<MonthStarList>(H, S),
    typed<CastleEvent>(H, S),
    typed<CastleRights>(H, S),
    typed<PersonalInfoAnswer>(H, S),
    typed<RoomServerAnswer>(H, S),
    typed<RoomEntryAnswer>(H, S),
    typed<RegistrationAnswer>(H, S),

    // Room, client to server.
    typed<RoomKeepAlive>(R, C),
    typed<LeaveRoom>(R, C),
    typed<LeaveMic>(R, C),
    typed<UserInfoRequest>(R, C),
    typed<AddTempAdmin>(R, C),
    typed<PullOffMic>(R, C),
    typed<RemoveTempAdmin>(R, C),
    typed<AddAdmin>(R, C),
    typed<RemoveAdmin>(R, C),
    typed<AddBlacklist>(R, C),
    typed<RemoveBlacklist>(R, C),
    typed<JoinRequest>(R, C),
    tail<ChatSend>(R, C),
    tail<PublishNotice>(R, C),
    typed<FunWordSend>(R, C),
    typed<DiceRoll>(R, C),
    typed<KickRequest>(R, C),
    typed<IpLookupRequest>(R, C),
    typed<MuteRequest>(R, C),
    typed<TakeMic>(R, C),
    {R, C, code::kCollectRoom, exactly(26)},
    {R, C, code::kStampSeal, exactly(38)},
    {R, C, code::kGiveGift, exactly(81)},
    {R, C, code::kExchange, exactly(63)},
    {R, C, code::kVideoRequest, exactly(33)},
    {R, C, code::kVideoAnswer, exactly(25)},
    {R, C, code::kMicDetailsRequest, exactly(30)},
    {R, C, code::kRemoveSeal, exactly(38)},
    {R, C, code::kStopWatching, exactly(61)},
    {R, C, code::kForbidViewer, exactly(30)},
    {R, C, code::kWatchPaidMic, exactly(43)},
    {R, C, code::kPullOn, exactly(37)},
    {R, C, code::kAddMicTime, exactly(31)},
    {R, C, code::kMoveInQueue, exactly(40)},
    {R, C, code::kRoomSettingsRequest, exactly(26)},
    {R, C, code::kSaveRoomSettings, exactly(26 + RoomInfo::kSize)},
    {R, C, code::kBlacklistRequest, exactly(26)},
    {R, C, code::kBlackIpRequest, exactly(26)},
    {R, C, code::kSetBlackIp, exactly(44)},
    {R, C, code::kAdminsRequest, exactly(26)},
    {R, C, code::kSetWelcomeStyle, exactly(127)},
    {R, C, code::kSetDeputy, exactly(32)},
    {R, C, code::kTempAdminsRequest, exactly(26)},
    {R, C, code::kRecordRequest, exactly(92)},
    {R, C, code::kRecordAnswer, exactly(26)},
    {R, C, code::kSendHorn, atLeast(118)},

    // Room, server to client.
    typed<KeepAliveAnswer>(R, S),
    typed<MicStatusRefresh>(R, S),
    typed<Announcement>(R, S),
    typed<RunwayUpdate>(R, S),
    typed<RestartNotice>(R, S),
    typed<DiceResult>(R, S),
    typed<MicQueueList>(R, S),
    typed<MicQueueList2>(R, S),
    typed<RoomInfoChanged>(R, S),
    typed<MemberLeft>(R, S),
    typed<TempAdminRemoved>(R, S),
    typed<MemberEntered>(R, S),
    typed<NoticePublished>(R, S),
    typed<ChatLine>(R, S),
    typed<TempAdminAdded>(R, S),
    typed<AdminAdded>(R, S),
    typed<AdminRemoved>(R, S),
    typed<FunWordLine>(R, S),
    typed<MicGranted>(R, S),
    typed<UserInfo>(R, S),
    typed<KickAnswer>(R, S),
    typed<IpLookupAnswer>(R, S),
    typed<WhisperLine>(R, S),
    typed<ChatRefusal>(R, S),
    typed<MuteAnswer>(R, S),
    typed<FunWordAnswer>(R, S),
    typed<JoinAnswer>(R, S),
    typed<UserList>(R, S),
    {R, S, code::kBlackIpRanges, atLeast(20)},
    // Catalogue codes whose records are typed elsewhere: the envelope at least.
    {R, S, code::kHornMessage, atLeast(kEnvelopeSize)},
    {R, S, code::kGiftElsewhere, atLeast(kEnvelopeSize)},
    {R, S, code::kMuteNotice, atLeast(kEnvelopeSize)},
    {R, S, code::kLuckyGiftBroadcast, atLeast(kEnvelopeSize)},
    {R, S, code::kSealStamped, atLeast(kEnvelopeSize)},
    {R, S, code::kSealRemoved, atLeast(kEnvelopeSize)},
    {R, S, code::kFireworks, atLeast(kEnvelopeSize)},
    {R, S, code::kGameWin, atLeast(kEnvelopeSize)},
    {R, S, code::kPrivateMicTakenOff, atLeast(kEnvelopeSize)},
    {R, S, code::kMicTaken, atLeast(kEnvelopeSize)},
    {R, S, code::kMicTimeAdded, atLeast(kEnvelopeSize)},
    {R, S, code::kQueuePositionChanged, atLeast(kEnvelopeSize)},
    {R, S, code::kVideoClosed, atLeast(kEnvelopeSize)},
    {R, S, code::kKickedOut, atLeast(kEnvelopeSize)},
    {R, S, code::kMicLeft, atLeast(kEnvelopeSize)},
    {R, S, code::kMicPanelEnabled, atLeast(kEnvelopeSize)},
    {R, S, code::kLuckyGiftResult, atLeast(kEnvelopeSize)},
    {R, S, code::kGiftAnnouncement, atLeast(kEnvelopeSize)},
    {R, S, code::kLuckyGiftSummary, atLeast(kEnvelopeSize)},
    {R, S, code::kCoinBalance, atLeast(kEnvelopeSize)},
    {R, S, code::kFeePrivateMicNotice, atLeast(kEnvelopeSize)},
    {R, S, code::kRoomCollected, atLeast(kEnvelopeSize)},
    {R, S, code::kSealAnswer, atLeast(kEnvelopeSize)},
    {R, S, code::kGiftAnswer, atLeast(kEnvelopeSize)},
    {R, S, code::kExchangeAnswer, atLeast(kEnvelopeSize)},
    {R, S, code::kVideoRequestFailed, atLeast(kEnvelopeSize)},
    {R, S, code::kVideoRequestFrom, atLeast(kEnvelopeSize)},
    {R, S, code::kVideoAnswerFrom, atLeast(kEnvelopeSize)},
    {R, S, code::kPrivateMicConnected, atLeast(kEnvelopeSize)},
    {R, S, code::kMicDetails, atLeast(kEnvelopeSize)},
    {R, S, code::kSealRemovalAnswer, atLeast(kEnvelopeSize)},
    {R, S, code::kPointsAdded, atLeast(kEnvelopeSize)},
    {R, S, code::kViewerLeft, atLeast(kEnvelopeSize)},
    {R, S, code::kWatchForbidden, atLeast(kEnvelopeSize)},
    {R, S, code::kViewerWatching, atLeast(kEnvelopeSize)},
    {R, S, code::kPaidMicNeedsGift, atLeast(kEnvelopeSize)},
    {R, S, code::kPaidMicGiftFailed, atLeast(kEnvelopeSize)},
    {R, S, code::kTakeMicAnswer, atLeast(kEnvelopeSize)},
    {R, S, code::kPullOffAnswer, atLeast(kEnvelopeSize)},
    {R, S, code::kPullOnAnswer, atLeast(kEnvelopeSize)},
    {R, S, code::kAddMicTimeAnswer, atLeast(kEnvelopeSize)},
    {R, S, code::kQueueMoveAnswer, atLeast(kEnvelopeSize)},
    {R, S, code::kRoomSettings, atLeast(kEnvelopeSize)},
    {R, S, code::kBlacklistEntries, atLeast(kEnvelopeSize)},
    {R, S, code::kAdminEntries, atLeast(kEnvelopeSize)},
    {R, S, code::kDeputyChanged, atLeast(kEnvelopeSize)},
    {R, S, code::kBlackIpAnswer, atLeast(kEnvelopeSize)},
    {R, S, code::kCloseRoomAnswer, atLeast(kEnvelopeSize)},
    {R, S, code::kTempAdminEntries, atLeast(kEnvelopeSize)},
    {R, S, code::kAddAdminAnswer, atLeast(kEnvelopeSize)},
    {R, S, code::kRemoveAdminAnswer, atLeast(kEnvelopeSize)},
    {R, S, code::kAddBlacklistAnswer, atLeast(kEnvelopeSize)},
    {R, S, code::kRemoveBlacklistAnswer, atLeast(kEnvelopeSize)},
    {R, S, code::kRecordRequestFrom, atLeast(kEnvelopeSize)},
    {R, S, code::kRecordAnswerFrom, atLeast(kEnvelopeSize)},
    {R, S, code::kHornRefused, atLeast(kEnvelopeSize)},
};

} // namespace

std::optional<LengthRule> lengthRule(Channel channel, Sender from, int32_t code) {
    for (const Entry& e : kTable)
        if (e.channel == channel && e.from == from && e.code == code) return e.rule;
    return std::nullopt;
}

} // namespace vel::proto
