/*
 * Answers which lengths a command record may have, from one constant table. Each row joins a
 * channel, a sender and a code to a rule; typed and tail build rows from the record types, while
 * the other rows spell out code and size by hand. lengthRule searches the table and returns the
 * rule by value, and the caller applies it with accepts before decoding. The table is fixed at
 * compile time and never written, so lookups need no lock and no set-up call.
 */
#include "proto/codes.h"

#include <array>

#include "proto/mic.h"
#include "proto/room.h"

namespace vel::proto {
namespace {

// One table row. The first three fields together are the key, because a code alone can be
// ambiguous: 81014 from the room's client must be exactly 92 long, while 81014 from the room's
// server only has to reach kEnvelopeSize.
struct Entry {
    Channel channel;
    Sender from;
    int32_t code;
    LengthRule rule;
};

// Short forms for the rows below, visible in this source file only. Channel and Sender are
// separate enum classes, so a row with the two swapped does not compile.
constexpr auto H = Channel::Hall;
constexpr auto R = Channel::Room;
constexpr auto C = Sender::Client;
constexpr auto S = Sender::Server;

// For records of one fixed length: exactly(38), used for kStampSeal, accepts 38 and rejects both
// 37 and 39.
constexpr LengthRule exactly(size_t n) { return {true, n}; }
// For records that may grow: atLeast(118), used for kSendHorn, rejects 117 and accepts 118 and
// anything longer. There is no upper limit here.
constexpr LengthRule atLeast(size_t n) { return {false, n}; }

// The rule of a typed record, taken from the record itself.
template <class T>
constexpr Entry typed(Channel ch, Sender from) {
    // Code, size and kind of rule all come from T, so a change to the record's kSize or extent
    // reaches the table without an edit here. Any extent other than Exact gives an "at least"
    // rule.
    return {ch, from, T::kCode, {extentOf<T>() == Extent::Exact, T::kSize}};
}
// A typed record with a variable tail: at least its fixed part.
template <class T>
constexpr Entry tail(Channel ch, Sender from) {
    // Unlike typed, this does not ask for the record's extent: the rule is "at least" whatever T
    // declares, so text after the fixed part is not rejected.
    return {ch, from, T::kCode, atLeast(T::kSize)};
}

// Row order matters only if a key occurs twice, since the first match wins. Rows with literal
// sizes do not follow their records and must be edited by hand when a layout changes;
// kSaveRoomSettings is partly tied, as its length grows with RoomInfo::kSize. A kEnvelopeSize row
// says nothing about the body, so whoever reads fields past the envelope has to check the length
// again.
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
    typed<CollectRoom>(R, C),
    {R, C, code::kStampSeal, exactly(38)},
    {R, C, code::kGiveGift, exactly(81)},
    {R, C, code::kExchange, exactly(63)},
    typed<VideoRequest>(R, C),
    typed<VideoAnswer>(R, C),
    typed<MicDetailsRequest>(R, C),
    {R, C, code::kRemoveSeal, exactly(38)},
    typed<StopWatching>(R, C),
    typed<ForbidViewer>(R, C),
    {R, C, code::kWatchPaidMic, exactly(43)},
    typed<PullOnMic>(R, C),
    typed<AddMicTime>(R, C),
    typed<MoveInQueue>(R, C),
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
    typed<PrivateMicTakenOff>(R, S),
    typed<MicTaken>(R, S),
    typed<MicTimeAdded>(R, S),
    typed<QueuePositionChanged>(R, S),
    typed<VideoClosed>(R, S),
    {R, S, code::kKickedOut, atLeast(kEnvelopeSize)},
    typed<MicLeft>(R, S),
    typed<MicPanelEnabled>(R, S),
    {R, S, code::kLuckyGiftResult, atLeast(kEnvelopeSize)},
    {R, S, code::kGiftAnnouncement, atLeast(kEnvelopeSize)},
    {R, S, code::kLuckyGiftSummary, atLeast(kEnvelopeSize)},
    {R, S, code::kCoinBalance, atLeast(kEnvelopeSize)},
    typed<FeePrivateMicNotice>(R, S),
    typed<RoomCollected>(R, S),
    {R, S, code::kSealAnswer, atLeast(kEnvelopeSize)},
    {R, S, code::kGiftAnswer, atLeast(kEnvelopeSize)},
    {R, S, code::kExchangeAnswer, atLeast(kEnvelopeSize)},
    typed<VideoRequestFailed>(R, S),
    typed<VideoRequestFrom>(R, S),
    typed<VideoAnswerFrom>(R, S),
    typed<PrivateMicConnected>(R, S),
    typed<MicDetails>(R, S),
    {R, S, code::kSealRemovalAnswer, atLeast(kEnvelopeSize)},
    {R, S, code::kPointsAdded, atLeast(kEnvelopeSize)},
    typed<ViewerLeft>(R, S),
    typed<WatchForbidden>(R, S),
    typed<ViewerWatching>(R, S),
    {R, S, code::kPaidMicNeedsGift, atLeast(kEnvelopeSize)},
    typed<PaidMicGiftFailed>(R, S),
    typed<TakeMicAnswer>(R, S),
    typed<PullOffAnswer>(R, S),
    typed<PullOnAnswer>(R, S),
    typed<AddMicTimeAnswer>(R, S),
    typed<QueueMoveAnswer>(R, S),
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

// Linear search on the full key. For example, Room, Client and kSetDeputy give {exact, 32}, so a
// record of 31 bytes fails accepts; the same code asked for with Sender::Server does not match
// that row.
std::optional<LengthRule> lengthRule(Channel channel, Sender from, int32_t code) {
    for (const Entry& e : kTable)
        if (e.channel == channel && e.from == from && e.code == code) return e.rule;
    // An unknown key is kept apart from a bad length: the caller must test for nullopt before
    // using the rule. A new command ends up here until it has a row in kTable.
    return std::nullopt;
}

} // namespace vel::proto
