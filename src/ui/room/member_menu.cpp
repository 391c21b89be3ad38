/*
 * Owns the menu actions and leaves every decision to a MicMemberMenu, which says what to show for
 * a member and carries out the clicked item.
 */
#include "ui/room/member_menu.h"

#include <memory>

namespace vel {

TMemberMenu::TMemberMenu(RoomSession& room, std::function<RoomMic*()> mic, QWidget* parent)
    : QMenu(parent), room_(room), micOf_(std::move(mic)) {
    setObjectName("MemberMenu");
    using M = MicMemberMenu;
    auto add = [this](QMenu* to, M::Item item) {
        QAction* a = to->addAction(QString::fromUtf8(M::Caption(item)));
        connect(a, &QAction::triggered, this, [this, item] {
            // The helper is created by the first successful prepare(), so until then a trigger
            // does nothing.
            if (menu_) menu_->Act(item);
        });
        actions_[item] = a;
    };
    add(this, M::kConnectPrivate);
    add(this, M::kPullOn);
    add(this, M::kPullOff);
    add(this, M::kAddTime);
    queueMenu_ = new QMenu(QString::fromUtf8("调整麦序"), this);
    queueMenu_->setObjectName("MemberMenuQueue");
    for (M::Item i : {M::kMoveTop, M::kMoveUp, M::kMoveDown, M::kMoveBottom}) add(queueMenu_, i);
    queueItem_ = addMenu(queueMenu_);
}

bool TMemberMenu::prepare(int32_t userId) {
    RoomMic* mic = micOf_ ? micOf_() : nullptr;
    if (!mic) return false;
    // The helper is bound to one RoomMic, so it is rebuilt when the provider returns a different
    // one.
    if (!menu_ || menuMic_ != mic) {
        menu_ = std::make_unique<MicMemberMenu>(room_, *mic);
        menuMic_ = mic;
    }
    const MicMemberMenu::Shown shown = menu_->Prepare(userId);
    bool any = false, anyMove = false;
    for (int i = 0; i < MicMemberMenu::kItemCount; ++i) {
        actions_[size_t(i)]->setVisible(shown[size_t(i)]);
        any |= shown[size_t(i)];
        // Relies on the move items being the last in the enum. The submenu entry shows when at
        // least one of them does.
        if (i >= MicMemberMenu::kMoveTop) anyMove |= shown[size_t(i)];
    }
    queueItem_->setVisible(anyMove);
    return any;
}

bool TMemberMenu::popupFor(int32_t userId, const QPoint& pos) {
    // prepare() runs at each popup, so visibility is worked out afresh for the member clicked.
    if (!prepare(userId)) return false;
    popup(pos);
    return true;
}

} // namespace vel
