/*
 * Keeps the room's member records and passes additions, removals and the King and Queen IDs on to
 * the attached views. Each record has its own heap allocation, so a pointer handed out survives
 * other members coming and going, until its own member is removed. Views are borrowed pointers, so
 * a view must be detached before it is destroyed.
 */
#include "room/user_manage.h"

#include <algorithm>

#include "core/gbk.h"
#include "room/rights.h"

namespace vel {

bool TUserManage::AttachView(UserListView* view) {
    if (!view || std::find(views_.begin(), views_.end(), view) != views_.end()) return false;
    // Only the two IDs are handed over here; members already present reach a new view through
    // Reload.
    view->SetKingID(kingId_);
    view->SetQueenID(queenId_);
    views_.push_back(view);
    return true;
}

bool TUserManage::DetachView(UserListView* view) {
    auto it = std::find(views_.begin(), views_.end(), view);
    if (it == views_.end()) return false;
    views_.erase(it);
    return true;
}

const proto::UserRecord* TUserManage::Peek(int32_t userId) const {
    for (const auto& u : users_)
        if (u->userId == userId) return u.get();
    return nullptr;
}

proto::UserRecord* TUserManage::AddUser(const proto::UserRecord& user) {
    if (Peek(user.userId)) return nullptr;
    users_.push_back(std::make_unique<proto::UserRecord>(user));
    proto::UserRecord* stored = users_.back().get();
    for (auto* v : views_) v->AddUser(*stored);
    return stored;
}

bool TUserManage::RemoveUser(int32_t userId) {
    auto it = std::find_if(users_.begin(), users_.end(),
                           [&](const auto& u) { return u->userId == userId; });
    if (it == users_.end()) return false;
    // Views are told while the record still exists; erasing it frees the memory.
    for (auto* v : views_) v->RemoveUser(userId);
    users_.erase(it);
    return true;
}

proto::UserRecord* TUserManage::UserAt(int index) {
    if (index < 0 || index >= Count()) return nullptr;
    return users_[size_t(index)].get();
}

proto::UserRecord* TUserManage::FindUser(int32_t userId) {
    if (const auto* u = Peek(userId)) return const_cast<proto::UserRecord*>(u);
    // Only ID 0 may create a record, so looking it up can raise Count and add an entry to the
    // views.
    if (userId != 0) return nullptr;
    proto::UserRecord everybody;
    everybody.nickname = gbk("大家");
    return AddUser(everybody);
}

bool TUserManage::IsPlainTourist(int32_t userId) const {
    const auto* u = Peek(userId);
    return u && u->levelKind == kLevelTourist && u->roleKind == 0;
}

void TUserManage::Refresh() {
    for (auto* v : views_) v->Refresh();
}

// Adds on top of what the views hold, without clearing them first.
void TUserManage::Reload() {
    for (auto* v : views_)
        for (const auto& u : users_) v->AddUser(*u);
}

void TUserManage::SetKingID(int32_t id) {
    kingId_ = id;
    for (auto* v : views_) v->SetKingID(id);
}

void TUserManage::SetQueenID(int32_t id) {
    queenId_ = id;
    for (auto* v : views_) v->SetQueenID(id);
}

} // namespace vel
