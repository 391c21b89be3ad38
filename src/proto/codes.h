#pragma once
// Command codes of the hall (with room entry and registration) and of the room, and the
// length rule of each record so that dispatchers can check lengths before decoding.
// A few codes mean different records depending on the channel and the direction
// (10021/10022 hall and room, 8020 game request and game win, 20091, 20092, 21098,
// 21099, 81014, 81015 both ways), so the rule is asked per channel and sender.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vel::proto {

enum class Channel : uint8_t { Hall, Room };
enum class Sender : uint8_t { Client, Server };

struct LengthRule {
    bool exact = false;   // true: exactly `size`; false: at least `size`
    size_t size = 0;
    bool accepts(size_t n) const { return exact ? n == size : n >= size; }
    bool operator==(const LengthRule&) const = default;
};

// The rule for one code, or nullopt when the code is not one of that channel's commands
// from that sender. Variable records (a count or a length in the record) get "at least
// the fixed part"; their decoders check the rest.
std::optional<LengthRule> lengthRule(Channel channel, Sender from, int32_t code);

namespace code {

// ---- Hall, room entry and registration ----
inline constexpr int32_t kRegistrationRequest = 10001;
inline constexpr int32_t kRegistrationAnswer = 10002;
inline constexpr int32_t kServerInfoRequest = 10008;
inline constexpr int32_t kServerInfoAnswer = 10009;
inline constexpr int32_t kKeepAlive = 10021;        // hall and room
inline constexpr int32_t kKeepAliveAnswer = 10022;  // hall and room
inline constexpr int32_t kSignInRequest = 11000;
inline constexpr int32_t kSignInAnswer = 11001;
inline constexpr int32_t kSignOut = 11002;
inline constexpr int32_t kSignedInElsewhere = 11003;
inline constexpr int32_t kWeekStarList = 11011;
inline constexpr int32_t kMonthStarList = 11012;
inline constexpr int32_t kCastleEvent = 11020;
inline constexpr int32_t kCastleRights = 12020;
inline constexpr int32_t kGameRequest = 8020;       // hall, client to server
inline constexpr int32_t kPersonalInfoAnswer = 19022;
inline constexpr int32_t kRoomServerRequest = 20007;
inline constexpr int32_t kRoomServerAnswer = 20008;
inline constexpr int32_t kRoomEntryRequest = 20010;
inline constexpr int32_t kRoomEntryAnswer = 20011;

// ---- Room, server to client ----
inline constexpr int32_t kMicStatusRefresh = 8000;
inline constexpr int32_t kAnnouncement = 8001;
inline constexpr int32_t kRunwayUpdate = 8002;
inline constexpr int32_t kHornMessage = 8003;
inline constexpr int32_t kGiftElsewhere = 8004;
inline constexpr int32_t kRestartNotice = 8005;
inline constexpr int32_t kDiceResult = 8006;
inline constexpr int32_t kMuteNotice = 8007;
inline constexpr int32_t kLuckyGiftBroadcast = 8008;
inline constexpr int32_t kSealStamped = 8009;
inline constexpr int32_t kSealRemoved = 8010;
inline constexpr int32_t kMicQueue = 8011;
inline constexpr int32_t kMicQueue2 = 18011;
inline constexpr int32_t kRoomInfoChanged = 8013;
inline constexpr int32_t kFireworks = 8014;
inline constexpr int32_t kMemberLeft = 8016;
inline constexpr int32_t kGameWin = 8020;           // room, server to client
inline constexpr int32_t kTempAdminRemoved = 8028;
inline constexpr int32_t kPrivateMicTakenOff = 8032;
inline constexpr int32_t kMicTaken = 8033;
inline constexpr int32_t kMicTimeAdded = 8034;
inline constexpr int32_t kQueuePositionChanged = 8035;
inline constexpr int32_t kMemberEntered = 8041;
inline constexpr int32_t kVideoClosed = 8098;
inline constexpr int32_t kNoticePublished = 8888;
inline constexpr int32_t kKickedOut = 9005;
inline constexpr int32_t kChatLine = 9013;
inline constexpr int32_t kMicLeft = 9014;
inline constexpr int32_t kMicPanelEnabled = 9015;
inline constexpr int32_t kTempAdminAdded = 9018;
inline constexpr int32_t kAdminAdded = 9019;
inline constexpr int32_t kAdminRemoved = 9020;
inline constexpr int32_t kLuckyGiftResult = 9082;
inline constexpr int32_t kGiftAnnouncement = 9083;
inline constexpr int32_t kFunWordLine = 9084;
inline constexpr int32_t kLuckyGiftSummary = 9089;
inline constexpr int32_t kCoinBalance = 10140;
inline constexpr int32_t kMicGranted = 11107;
inline constexpr int32_t kUserInfo = 19002;
inline constexpr int32_t kKickAnswer = 19004;
inline constexpr int32_t kIpLookupAnswer = 19010;
inline constexpr int32_t kFeePrivateMicNotice = 19013;
inline constexpr int32_t kWhisperLine = 19014;
inline constexpr int32_t kChatRefusal = 19015;
inline constexpr int32_t kRoomCollected = 19020;
inline constexpr int32_t kMuteAnswer = 19112;
inline constexpr int32_t kSealAnswer = 20019;
inline constexpr int32_t kGiftAnswer = 20021;
inline constexpr int32_t kFunWordAnswer = 20023;
inline constexpr int32_t kExchangeAnswer = 20031;
inline constexpr int32_t kVideoRequestFailed = 20090;
inline constexpr int32_t kVideoRequestFrom = 20091;  // also sent by the client (kVideoRequest)
inline constexpr int32_t kVideoAnswerFrom = 20092;   // also sent by the client (kVideoAnswer)
inline constexpr int32_t kPrivateMicConnected = 20097;
inline constexpr int32_t kJoinAnswer = 20111;
inline constexpr int32_t kUserList = 20121;
inline constexpr int32_t kMicDetails = 20122;
inline constexpr int32_t kSealRemovalAnswer = 20219;
inline constexpr int32_t kPointsAdded = 20221;
inline constexpr int32_t kViewerLeft = 21098;
inline constexpr int32_t kWatchForbidden = 21099;
inline constexpr int32_t kViewerWatching = 21100;
inline constexpr int32_t kPaidMicNeedsGift = 21101;
inline constexpr int32_t kPaidMicGiftFailed = 21106;
inline constexpr int32_t kTakeMicAnswer = 30002;
inline constexpr int32_t kPullOffAnswer = 30012;
inline constexpr int32_t kPullOnAnswer = 30032;
inline constexpr int32_t kAddMicTimeAnswer = 30034;
inline constexpr int32_t kQueueMoveAnswer = 30036;
inline constexpr int32_t kRoomSettings = 80002;
inline constexpr int32_t kBlacklistEntries = 80005;
inline constexpr int32_t kBlackIpRanges = 80008;
inline constexpr int32_t kAdminEntries = 80011;
inline constexpr int32_t kDeputyChanged = 80016;
inline constexpr int32_t kBlackIpAnswer = 80019;
inline constexpr int32_t kCloseRoomAnswer = 80022;
inline constexpr int32_t kTempAdminEntries = 80026;
inline constexpr int32_t kAddAdminAnswer = 80102;
inline constexpr int32_t kRemoveAdminAnswer = 80104;
inline constexpr int32_t kAddBlacklistAnswer = 80106;
inline constexpr int32_t kRemoveBlacklistAnswer = 80108;
inline constexpr int32_t kRecordRequestFrom = 81014;  // also sent by the client
inline constexpr int32_t kRecordAnswerFrom = 81015;   // also sent by the client
inline constexpr int32_t kHornRefused = 81020;

// ---- Room, client to server ----
inline constexpr int32_t kPublishNotice = 10187;
inline constexpr int32_t kUserInfoRequest = 19001;
inline constexpr int32_t kKick = 19003;
inline constexpr int32_t kIpLookup = 19009;
inline constexpr int32_t kChat = 19012;
inline constexpr int32_t kAddTempAdmin = 19017;
inline constexpr int32_t kCollectRoom = 19019;
inline constexpr int32_t kMute = 19111;
inline constexpr int32_t kJoin = 20013;
inline constexpr int32_t kLeaveRoom = 20015;
inline constexpr int32_t kStampSeal = 20018;
inline constexpr int32_t kGiveGift = 20020;
inline constexpr int32_t kFunWord = 20022;
inline constexpr int32_t kExchange = 20030;
inline constexpr int32_t kVideoRequest = 20091;
inline constexpr int32_t kVideoAnswer = 20092;
inline constexpr int32_t kMicDetailsRequest = 20120;
inline constexpr int32_t kRemoveSeal = 20218;
inline constexpr int32_t kStopWatching = 21098;
inline constexpr int32_t kForbidViewer = 21099;
inline constexpr int32_t kWatchPaidMic = 21105;
inline constexpr int32_t kTakeMic = 30001;
inline constexpr int32_t kPullOff = 30011;
inline constexpr int32_t kLeaveMic = 30021;
inline constexpr int32_t kPullOn = 30031;
inline constexpr int32_t kAddMicTime = 30033;
inline constexpr int32_t kMoveInQueue = 30035;
inline constexpr int32_t kRoomSettingsRequest = 80001;
inline constexpr int32_t kSaveRoomSettings = 80003;
inline constexpr int32_t kBlacklistRequest = 80004;
inline constexpr int32_t kBlackIpRequest = 80007;
inline constexpr int32_t kSetBlackIp = 80009;
inline constexpr int32_t kAdminsRequest = 80010;
inline constexpr int32_t kSetWelcomeStyle = 80014;
inline constexpr int32_t kSetDeputy = 80015;
inline constexpr int32_t kTempAdminsRequest = 80025;
inline constexpr int32_t kRemoveTempAdmin = 80027;
inline constexpr int32_t kAddAdmin = 80101;
inline constexpr int32_t kRemoveAdmin = 80103;
inline constexpr int32_t kAddBlacklist = 80105;
inline constexpr int32_t kRemoveBlacklist = 80107;
inline constexpr int32_t kRecordRequest = 81014;
inline constexpr int32_t kRecordAnswer = 81015;
inline constexpr int32_t kSendHorn = 81018;
inline constexpr int32_t kRollDice = 81041;

} // namespace code
} // namespace vel::proto
