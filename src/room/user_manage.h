#pragma once
// TUserManage: the members present in a room, one 157-byte user record each, in arrival
// order, with the user list controls that mirror them and the castle lord's and lady's IDs.
#include <cstdint>
#include <memory>
#include <vector>

#include "proto/records.h"

namespace vel {

// A user list control fed by the model.
class UserListView {
public:
    virtual ~UserListView() = default;
    virtual void AddUser(const proto::UserRecord& user) = 0;
    virtual void RemoveUser(int32_t userId) = 0;
    virtual void Refresh() = 0;
    virtual void SetKingID(int32_t id) = 0;
    virtual void SetQueenID(int32_t id) = 0;
};

class TUserManage {
public:
    // Attaching hands the view the current King and Queen IDs; false when already attached.
    bool AttachView(UserListView* view);
    bool DetachView(UserListView* view);

    // The stored record, or nullptr when that user ID is present (nothing changes then).
    proto::UserRecord* AddUser(const proto::UserRecord& user);
    bool RemoveUser(int32_t userId);

    int Count() const { return int(users_.size()); }
    proto::UserRecord* UserAt(int index);
    // For user ID 0 the pseudo-member "大家" (everybody) is created when absent.
    proto::UserRecord* FindUser(int32_t userId);
    // Lookup without the pseudo-member side effect.
    const proto::UserRecord* Peek(int32_t userId) const;

    bool IsPlainTourist(int32_t userId) const;

    void Refresh();
    void Reload();

    int32_t KingID() const { return kingId_; }
    int32_t QueenID() const { return queenId_; }
    void SetKingID(int32_t id);
    void SetQueenID(int32_t id);

private:
    std::vector<std::unique_ptr<proto::UserRecord>> users_;
    std::vector<UserListView*> views_;
    int32_t kingId_ = 0;
    int32_t queenId_ = 0;
};

} // namespace vel
