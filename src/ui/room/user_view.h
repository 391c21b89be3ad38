#pragma once
// The room's owner-drawn member lists. TCustomUserView is a flat list fed by the member
// model (TUserManage calls it as a UserListView); each item stands for one member and reads
// his record from the model, so a role or microphone change shows at the next repaint.
// Which members belong to a list is the owner's decision (onAddUser); where a new member
// goes is the list's: lord first, lady next, then by display sort order and user ID.
//
// TUserView lists all members or the staff; TOrderUserView is the microphone queue, kept in
// queue order (appended, moved by Move).
#include <QHash>
#include <QListWidget>
#include <QPixmap>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

#include "proto/records.h"
#include "room/user_manage.h"

namespace vel {

class TCustomUserView : public QListWidget, public UserListView {
    Q_OBJECT
public:
    static constexpr int kDefaultRowHeight = 34;
    // Row colours, 0x00BBGGRR as the system stores them.
    static constexpr uint32_t kSelectedColour = 14215660;
    static constexpr uint32_t kEvenRowColour = 15987699;
    static constexpr uint32_t kHotColour = 16575448;

    explicit TCustomUserView(QWidget* parent = nullptr);

    // ---- UserListView (the member model) ----
    void AddUser(const proto::UserRecord& user) override { Add(user); }
    void RemoveUser(int32_t userId) override { Remove(userId); }
    void Refresh() override;
    void SetKingID(int32_t id) override;
    void SetQueenID(int32_t id) override;

    // ---- List operations ----
    // Ignored for user ID 0 and for a member already listed; asks onAddUser, inserts at the
    // sort position and reports the new count.
    void Add(const proto::UserRecord& user);
    void Remove(int32_t userId);
    // Listed: asks onAddUser again and removes the member when refused. Not listed: Add.
    void Recheck(const proto::UserRecord& user);
    void Clear();
    // Selects and shows the member's row; false when he is not listed.
    bool SelectUser(int32_t userId);

    bool contains(int32_t userId) const { return items_.contains(userId); }
    // User IDs in row order.
    std::vector<int32_t> userIds() const;
    const proto::UserRecord* recordAt(int row) const;
    int32_t selectedUserId() const;

    // ---- Properties ----
    int32_t kingId() const { return kingId_; }
    int32_t queenId() const { return queenId_; }
    // Picture folder ("<app>/Picture/User/"); the head and microphone strips are read from it.
    void setPathRes(const QString& folder);
    const QString& pathRes() const { return pathRes_; }
    void setRowHeight(int h);
    int rowHeight() const { return rowHeight_; }
    void setSelfId(int32_t id) { selfId_ = id; }
    int32_t selfId() const { return selfId_; }
    void setShowSelf(bool v) { showSelf_ = v; }
    bool showSelf() const { return showSelf_; }
    void setShowTourist(bool v) { showTourist_ = v; }
    bool showTourist() const { return showTourist_; }

    // ---- Events ----
    // Whether a member belongs to this list (CanAdd is preset true).
    std::function<void(TCustomUserView* sender, const proto::UserRecord& user, bool& canAdd)> onAddUser;

    // Row drawing (also used by the item delegate).
    void drawRow(class QPainter& p, const QRect& rowRect, int row, const proto::UserRecord& user,
                 bool selected, bool hot) const;

signals:
    void userDeleted(int32_t userId);
    void userCountChanged(int count);
    void userSelected(int32_t userId);
    void userOperated(int32_t userId, const QPoint& globalPos);

protected:
    // Row at which a new member is inserted.
    virtual int insertRow(const proto::UserRecord& user) const;
    // The seal picture to draw over the row (empty: none).
    virtual QString sealPicture(const proto::UserRecord&) const { return {}; }
    void moveToRow(int32_t userId, int row);

    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;

    QHash<int32_t, QListWidgetItem*> items_;

private:
    bool admits(const proto::UserRecord& user);
    void placeCastle();
    const QPixmap& picture(const QString& name) const;
    QPixmap headImage(int index) const;
    QPixmap micImage(int index) const;

    int32_t kingId_ = 0;
    int32_t queenId_ = 0;
    int32_t selfId_ = 0;
    bool showSelf_ = true;
    bool showTourist_ = true;
    int rowHeight_ = kDefaultRowHeight;
    QString pathRes_;
    QPixmap heads_;
    QPixmap mics_;
    mutable QHash<QString, QPixmap> pictures_;
};

// All members, or the staff.
class TUserView : public TCustomUserView {
    Q_OBJECT
public:
    using TCustomUserView::TCustomUserView;
    // Seal worn by a member: (seal ID, expiry on the server clock) -> picture path, empty
    // when none or expired. Unset: no seals drawn.
    std::function<QString(int32_t sealId, double expiry)> onSeal;

protected:
    QString sealPicture(const proto::UserRecord& user) const override;
};

// The microphone queue, in queue order.
class TOrderUserView : public TCustomUserView {
    Q_OBJECT
public:
    using TCustomUserView::TCustomUserView;
    enum MoveKind { MoveTop = 0, MoveUp = 1, MoveDown = 2, MoveBottom = 3 };
    void Move(int32_t userId, int move);

protected:
    int insertRow(const proto::UserRecord& user) const override;
};

// Sort key of a member as the lists use it (display sort order, then user ID).
bool sortsBefore(const proto::UserRecord& a, const proto::UserRecord& b);

// A system colour value (0x00BBGGRR) as RGB.
QColor systemColour(uint32_t value);

} // namespace vel
