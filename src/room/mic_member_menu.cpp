/*
 * Works out which microphone items suit the member a menu is opened on, and turns a click into the
 * matching RoomMic call. Prepare has to run before Act: it stores the member and, for the moves,
 * the queue selection that MoveInQueue uses later. Act looks the member up again, since he may
 * have left while the menu was open.
 */
#include "room/mic_member_menu.h"

#include <algorithm>

#include "proto/mic.h"
#include "room/mic_queue.h"
#include "room/rights.h"
#include "room/room_session.h"

namespace vel {

namespace mic = proto::mic;

MicMemberMenu::Shown MicMemberMenu::Prepare(int32_t userId) {
    Shown shown{};
    // Cleared first, so a menu opened on oneself or an absent member leaves Act with nobody to act
    // on.
    member_ = 0;
    const auto* u = room_.users().Peek(userId);
    if (!u || userId == 0 || userId == room_.ownId()) return shown;
    member_ = userId;
    const proto::RightsRecord rights = room_.MyRights();
    const int kind = u->micKind;

    // A plain member may not ask for a microphone that needs confirmation.
    shown[kConnectPrivate] = rights.oneToOneVideo && mic::isPrivate(kind) && !mic_.PrivateOpen(userId) &&
                             !(room_.IsPlainMember() && kind == mic::kPrivateConfirm);
    if (HasRight(rights.inviteMic)) {
        const bool onMic = kind >= mic::kPublic && kind <= mic::kPrivatePaid;
        shown[kPullOff] = onMic;
        // Tourists cannot be pulled onto a microphone.
        shown[kPullOn] = !onMic && u->levelKind != kLevelTourist;
    }
    shown[kAddTime] = kind == mic::kPublic && rights.addMicTime && u->micTimeLimit < mic::kNotFreeLimitMs;

    const auto& queue = mic_.Queue();
    const auto at = std::find(queue.begin(), queue.end(), userId);
    if (kind == mic::kQueued && rights.arrangeQueue && queue.size() >= 2 && at != queue.end()) {
        // In a queue of three, index 0 gets the two downward moves, index 1 all four and index 2
        // the two upward ones.
        const int index = int(at - queue.begin());
        mic_.SetQueueSelection(userId, index);
        shown[kMoveTop] = shown[kMoveUp] = index > 0;
        shown[kMoveDown] = shown[kMoveBottom] = index < int(queue.size()) - 1;
    }
    return shown;
}

void MicMemberMenu::Act(Item item) {
    if (member_ == 0 || !room_.users().Peek(member_)) return;
    switch (item) {
    case kConnectPrivate: mic_.ConnectPrivateMic(member_); break;
    case kPullOn:
    // InvitePullMic chooses the direction from the member's kind at the time of the click, so both
    // items share it.
    case kPullOff: mic_.InvitePullMic(member_); break;
    case kAddTime: mic_.AddMicTime(member_); break;
    case kMoveTop:
    case kMoveUp:
    case kMoveDown:
    // The move number is the distance from kMoveTop: 0 top, 1 up, 2 down, 3 bottom. Reordering
    // these enum items would change what is sent.
    case kMoveBottom: mic_.MoveInQueue(int(item - kMoveTop)); break;
    default: break;
    }
}

const char* MicMemberMenu::Caption(Item item) {
    switch (item) {
    case kConnectPrivate: return "请求单连视频";
    case kPullOn: return "邀请用户上麦";
    case kPullOff: return "强制用户下麦";
    case kAddTime: return "添加麦时";
    case kMoveTop: return "最前";
    case kMoveUp: return "向上";
    case kMoveDown: return "向下";
    case kMoveBottom: return "最后";
    default: return "";
    }
}

} // namespace vel
