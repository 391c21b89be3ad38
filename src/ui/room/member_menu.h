#pragma once
// The member menu that pops up on a member in the room's user lists (right click). It holds
// the microphone items; which of them show, and what a click does, is MicMemberMenu's. The
// menu stays empty (and does not pop up) while no item applies.
#include <QMenu>

#include <array>
#include <functional>

#include "room/mic_member_menu.h"

namespace vel {

class RoomMic;
class RoomSession;

class TMemberMenu : public QMenu {
    Q_OBJECT
public:
    // mic gives the room's microphone side, or null before it exists.
    TMemberMenu(RoomSession& room, std::function<RoomMic*()> mic, QWidget* parent = nullptr);

    // Sets the items for the member and pops up at pos; false (nothing shown) for oneself, an
    // absent member, or when no item applies.
    bool popupFor(int32_t userId, const QPoint& pos);
    // Sets the items without showing the menu; true when any applies.
    bool prepare(int32_t userId);

    QAction* action(MicMemberMenu::Item item) const { return actions_[item]; }
    QMenu* queueMenu() const { return queueMenu_; }

private:
    RoomSession& room_;
    std::function<RoomMic*()> micOf_;
    std::unique_ptr<MicMemberMenu> menu_;
    RoomMic* menuMic_ = nullptr;
    QMenu* queueMenu_ = nullptr;
    QAction* queueItem_ = nullptr;
    std::array<QAction*, MicMemberMenu::kItemCount> actions_{};
};

} // namespace vel
