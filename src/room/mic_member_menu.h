#pragma once
// The microphone items of the member menu (the menu that pops up on a member in a user list):
// which of them make sense for that member, given one's rights and his microphone, and what
// each click does. The menu remembers the member it was opened on; the click acts on him
// through RoomMic, which checks the rights again and shows its refusals.
//
//     MicMemberMenu menu(session, mic);
//     auto shown = menu.Prepare(userId);   // nothing shown for oneself or an absent member
//     ... show the items with shown[item] ...
//     menu.Act(MicMemberMenu::kAddTime);
#include <array>
#include <cstdint>

namespace vel {

class RoomSession;
class RoomMic;

class MicMemberMenu {
public:
    enum Item {
        kConnectPrivate, // "请求单连视频": he holds a private microphone one may watch
        kPullOn,         // "邀请用户上麦": he holds no microphone (or waits in the queue)
        kPullOff,        // "强制用户下麦": he holds a microphone
        kAddTime,        // "添加麦时": he holds a free public microphone
        kMoveTop,        // "调整麦序" > "最前", "向上", "向下", "最后": he waits in the queue
        kMoveUp,
        kMoveDown,
        kMoveBottom,
        kItemCount
    };
    using Shown = std::array<bool, kItemCount>;

    MicMemberMenu(RoomSession& room, RoomMic& mic) : room_(room), mic_(mic) {}

    // Remembers the member and tells which items to show. For a queued member the queue
    // selection is set to him and his place, for the moves.
    Shown Prepare(int32_t userId);
    // The click on an item shown for the remembered member; nothing when he has gone.
    void Act(Item item);
    int32_t member() const { return member_; }

    static const char* Caption(Item item);

private:
    RoomSession& room_;
    RoomMic& mic_;
    int32_t member_ = 0;
};

} // namespace vel
