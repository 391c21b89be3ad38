/*
 * Keeps the member rows in order and paints them. A row item holds just a user ID and the address
 * of the member's record, so a record must stay at that address until its row is gone. items_
 * finds the item of an ID and has to change together with the widget's rows, which is why rows
 * come and go through Add and Remove. Add passes a member through admits and then insertRow; a new
 * lord or lady moves rows that are already there. On a repaint, paintEvent lays the stripes, then
 * the base class calls the delegate, which hands the record to drawRow.
 */
#include "ui/room/user_view.h"

#include <QBitmap>
#include <QFileInfo>
#include <QScrollBar>

#include <algorithm>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

#include "core/gbk.h"
#include "core/text.h"
#include "room/rights.h"

namespace vel {

namespace {

constexpr int kUserIdRole = Qt::UserRole;
constexpr int kRecordRole = Qt::UserRole + 1;
constexpr int kHeadSize = 32;
constexpr int kIconSize = 16;
// One icon plus a one pixel gap; drawRow steps left by this from icon to icon.
constexpr int kIconStep = 17;
constexpr int kSealLeft = 90;

QString fromGbk(const std::string& s) { return QString::fromStdString(gbkToUtf8(s)); }

QString trimmedGbk(const std::string& s) { return fromGbk(s).trimmed(); }

// The address travels through the item data as an integer. Null comes back for a null item or one
// without a stored address, and callers that may meet either test for it.
const proto::UserRecord* itemRecord(const QListWidgetItem* item) {
    return item ? reinterpret_cast<const proto::UserRecord*>(item->data(kRecordRole).value<quintptr>()) : nullptr;
}

class RowDelegate final : public QStyledItemDelegate {
public:
    explicit RowDelegate(TCustomUserView* view) : QStyledItemDelegate(view), view_(view) {}
    // drawRow changes font and pen, so the painter state is saved around it to keep one row's
    // settings out of the next.
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const auto* rec = itemRecord(view_->item(index.row()));
        if (!rec) return;
        p->save();
        view_->drawRow(*p, option.rect, index.row(), *rec, option.state & QStyle::State_Selected,
                       option.state & QStyle::State_MouseOver);
        p->restore();
    }
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        return {view_->viewport()->width(), view_->rowHeight()};
    }

private:
    TCustomUserView* view_;
};

} // namespace

// Red sits in the lowest byte. kSelectedColour, 14215660, is 0xD8E9EC and gives red 236, green
// 233, blue 216. A value with anything in the top byte is not read as RGB.
QColor systemColour(uint32_t v) {
    if (v >> 24) return QColor(Qt::black); // a named system colour: window text
    return QColor(int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF));
}

// The lower order comes first. User IDs break ties, so two different members never compare as
// equal and the row order does not depend on who arrived first.
bool sortsBefore(const proto::UserRecord& a, const proto::UserRecord& b) {
    const int16_t oa = displayRole(a).order, ob = displayRole(b).order;
    return oa != ob ? oa < ob : a.userId < b.userId;
}

TCustomUserView::TCustomUserView(QWidget* parent) : QListWidget(parent) {
    setItemDelegate(new RowDelegate(this));
    // Qt may measure one row and use the result for all, so rows must not differ in height.
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Hover tracking lets the row under the pointer reach drawRow with State_MouseOver while no
    // button is down.
    setMouseTracking(true);
    viewport()->setAttribute(Qt::WA_Hover);
    viewport()->setAutoFillBackground(false);
}

void TCustomUserView::setPathRes(const QString& folder) {
    pathRes_ = folder;
    if (!pathRes_.isEmpty() && !pathRes_.endsWith('/')) pathRes_ += '/';
    // The cache is keyed by bare file name, so pictures from the previous folder would otherwise
    // still be served.
    pictures_.clear();
    heads_ = QPixmap(pathRes_ + "UserHead_32.bmp");
    QImage mic(pathRes_ + "MicType.bmp");
    if (!mic.isNull()) {
        QPixmap pm = QPixmap::fromImage(mic);
        // The top left pixel supplies the colour key of the strip, so it must be background and
        // not part of an icon.
        pm.setMask(QBitmap::fromImage(mic.createMaskFromColor(mic.pixel(0, 0), Qt::MaskInColor)));
        mics_ = pm;
    } else {
        mics_ = QPixmap();
    }
    viewport()->update();
}

// h must be above 0, since paintEvent divides by it and steps by it. Existing rows need a new
// layout because their positions were computed with the old height.
void TCustomUserView::setRowHeight(int h) {
    rowHeight_ = h;
    for (int i = 0; i < count(); ++i) item(i)->setSizeHint(QSize(0, h));
    doItemsLayout();
}

bool TCustomUserView::admits(const proto::UserRecord& user) {
    // A selfId_ of 0 means the own ID is not set, and then nobody is held back here. The own
    // member is refused before onAddUser is asked, so the owner cannot override showSelf_.
    if (!showSelf_ && selfId_ != 0 && user.userId == selfId_) return false;
    bool canAdd = true;
    if (onAddUser) onAddUser(this, user, canAdd);
    return canAdd;
}

// The lord gets row 0, and the lady row 1 if he is listed or row 0 if not. Others go before the
// first member who sorts after them. Example: with the lord on row 0 and orders 2 and 5 on rows 1
// and 2, a member of order 3 gets row 2.
int TCustomUserView::insertRow(const proto::UserRecord& user) const {
    if (kingId_ != 0 && user.userId == kingId_) return 0;
    if (queenId_ != 0 && user.userId == queenId_) {
        const auto* first = count() > 0 ? recordAt(0) : nullptr;
        return first && kingId_ != 0 && first->userId == kingId_ ? 1 : 0;
    }
    for (int row = 0; row < count(); ++row) {
        const auto* other = recordAt(row);
        // Lord and lady stand on top whatever their sort key, so comparing with them could put an
        // ordinary member above them.
        if (!other || (kingId_ != 0 && other->userId == kingId_) || (queenId_ != 0 && other->userId == queenId_))
            continue;
        if (sortsBefore(user, *other)) return row;
    }
    return count();
}

void TCustomUserView::Add(const proto::UserRecord& user) {
    if (user.userId == 0 || items_.contains(user.userId)) return;
    if (!admits(user)) return;
    auto* it = new QListWidgetItem;
    it->setText(QString::number(user.userId).leftJustified(10, ' ') + fromGbk(user.nickname));
    it->setData(kUserIdRole, user.userId);
    // The address of the argument is kept, so callers must pass the long-lived record itself,
    // never a temporary or a local copy.
    it->setData(kRecordRole, QVariant::fromValue(reinterpret_cast<quintptr>(&user)));
    it->setSizeHint(QSize(0, rowHeight_));
    insertItem(insertRow(user), it);
    items_.insert(user.userId, it);
    emit userCountChanged(count());
}

void TCustomUserView::Remove(int32_t userId) {
    auto* it = items_.take(userId);
    if (!it) return;
    // takeItem hands the item over to the caller, hence the delete. Both the row and its items_
    // entry are gone before the signals go out, so a slot sees the new state.
    delete takeItem(row(it));
    viewport()->update();
    emit userDeleted(userId);
    emit userCountChanged(count());
}

// A listed member who is still admitted keeps his row; his sort position is not worked out again
// here.
void TCustomUserView::Recheck(const proto::UserRecord& user) {
    if (!items_.contains(user.userId)) {
        Add(user);
        return;
    }
    if (!admits(user)) Remove(user.userId);
}

// Goes through Remove so that items_ is emptied too and userDeleted is raised for each member. The
// loop ends because every row has an entry in items_; for a row without one, Remove would return
// early and the count would never fall. The records are still read here, so they must outlive this
// call.
void TCustomUserView::Clear() {
    while (count() > 0) {
        const auto* rec = recordAt(count() - 1);
        Remove(rec ? rec->userId : item(count() - 1)->data(kUserIdRole).toInt());
    }
}

bool TCustomUserView::SelectUser(int32_t userId) {
    auto* it = items_.value(userId);
    if (!it) return false;
    setCurrentItem(it);
    scrollToItem(it);
    return true;
}

void TCustomUserView::Refresh() { viewport()->update(); }

// The target is the row the item has afterwards, counted with the item already taken out. Of five
// rows, moving row 1 to 4 leaves four, and inserting at 4 makes it the last.
void TCustomUserView::moveToRow(int32_t userId, int target) {
    auto* it = items_.value(userId);
    if (!it) return;
    const int from = row(it);
    if (from == target) return;
    // Taking out the current item makes Qt choose another one, so the choice is put back after the
    // move.
    const bool wasCurrent = currentItem() == it;
    takeItem(from);
    insertItem(std::clamp(target, 0, count()), it);
    if (wasCurrent) setCurrentItem(it);
}

// The order matters: the lady goes to row 0 first, then the lord takes row 0 and pushes her to row
// 1. An ID that is not listed is passed over, so the lady stays on top when the lord is absent.
void TCustomUserView::placeCastle() {
    if (queenId_ != 0) moveToRow(queenId_, 0);
    if (kingId_ != 0) moveToRow(kingId_, 0);
}

void TCustomUserView::SetKingID(int32_t id) {
    const int32_t old = kingId_;
    // Has to be set before insertRow runs below, which would otherwise still take the former lord
    // for the lord and return row 0.
    kingId_ = id;
    // A former lord who is also the lady is left alone, as placeCastle puts him in her place.
    if (old != 0 && old != id && old != queenId_) {
        // The former lord goes back to his place among the others.
        if (auto* it = items_.value(old)) {
            const auto* rec = itemRecord(it);
            takeItem(row(it));
            insertItem(insertRow(*rec), it);
        }
    }
    placeCastle();
    viewport()->update();
}

void TCustomUserView::SetQueenID(int32_t id) {
    const int32_t old = queenId_;
    queenId_ = id;
    if (old != 0 && old != id && old != kingId_) {
        if (auto* it = items_.value(old)) {
            const auto* rec = itemRecord(it);
            takeItem(row(it));
            insertItem(insertRow(*rec), it);
        }
    }
    placeCastle();
    viewport()->update();
}

std::vector<int32_t> TCustomUserView::userIds() const {
    std::vector<int32_t> ids;
    for (int i = 0; i < count(); ++i) ids.push_back(item(i)->data(kUserIdRole).toInt());
    return ids;
}

const proto::UserRecord* TCustomUserView::recordAt(int r) const { return itemRecord(item(r)); }

int32_t TCustomUserView::selectedUserId() const {
    const auto* it = currentItem();
    // In Qt an item can be current without being selected, so both are checked; 0 means no
    // selection.
    return it && it->isSelected() ? it->data(kUserIdRole).toInt() : 0;
}

// A missing file is cached as a null pixmap, so the disk is asked once per name until setPathRes
// clears the cache. Use the returned reference before the next call: a new entry may move the
// stored pixmaps.
const QPixmap& TCustomUserView::picture(const QString& name) const {
    auto it = pictures_.find(name);
    if (it == pictures_.end()) {
        QPixmap pm;
        const QString path = pathRes_ + name;
        if (!pathRes_.isEmpty() && QFileInfo::exists(path)) pm.load(path);
        it = pictures_.insert(name, pm);
    }
    return *it;
}

QPixmap TCustomUserView::headImage(int index) const {
    const int n = heads_.isNull() ? 0 : heads_.width() / kHeadSize;
    if (n == 0) return {};
    // An unknown head falls back to the first one. A strip 320 pixels wide holds heads 0 to 9, so
    // index 10 shows head 0. micImage differs and returns nothing when out of range.
    if (index < 0 || index >= n) index = 0;
    return heads_.copy(index * kHeadSize, 0, kHeadSize, kHeadSize);
}

QPixmap TCustomUserView::micImage(int index) const {
    const int n = mics_.isNull() ? 0 : mics_.width() / kIconSize;
    if (index < 0 || index >= n) return {};
    return mics_.copy(index * kIconSize, 0, kIconSize, kIconSize);
}

void TCustomUserView::drawRow(QPainter& p, const QRect& rowRect, int row, const proto::UserRecord& user,
                              bool selected, bool hot) const {
    const QRect r = rowRect.adjusted(1, 1, -1, -1);
    uint32_t bg = row % 2 ? 0xFFFFFF : kEvenRowColour;
    if (hot) bg = kHotColour;
    // Tested last so that selection wins over hover, and hover over the stripe.
    if (selected) bg = kSelectedColour;
    p.fillRect(r, systemColour(bg));

    // Head: the lord's and the lady's own pictures, else the member's head.
    QPixmap head;
    if (kingId_ != 0 && user.userId == kingId_) head = picture("H_King.bmp");
    else if (queenId_ != 0 && user.userId == queenId_) head = picture("H_Queen.bmp");
    // Also reached when the lord's or lady's picture could not be loaded, so they still get their
    // ordinary head.
    if (head.isNull()) head = headImage(user.headIndex);
    const QRect headRect(r.left(), r.top() + (r.height() - kHeadSize) / 2, kHeadSize, kHeadSize);
    if (!head.isNull()) p.drawPixmap(headRect, head);
    if (user.hidden) {
        const QPixmap& m = picture("Stealth.bmp");
        // QRect::bottom() is the last row inside the rectangle, so the + 1 sets the badge flush
        // with the lower edge of the head.
        if (!m.isNull()) p.drawPixmap(headRect.left(), headRect.bottom() + 1 - m.height(), m);
    }
    if (user.muted) {
        const QPixmap& m = picture("Banned.bmp");
        if (!m.isNull()) p.drawPixmap(headRect.left() + 22, headRect.bottom() + 1 - m.height(), m);
    }

    // Icons at the right edge: microphone, level, role.
    int x = r.left() + r.width() - kIconSize;
    const int iconTop = r.top() + (r.height() - kIconSize) / 2;
    // A micKind of 1 picks icon 2 of the strip, 2 picks icon 3, and so on; 0 leaves the choice to
    // idleMicIcon. An index outside the strip draws no icon, but its column stays reserved.
    const int micIndex = user.micKind != 0 ? user.micKind + 1 : user.idleMicIcon;
    const QPixmap mic = micImage(micIndex);
    if (!mic.isNull()) p.drawPixmap(x, iconTop, mic);
    x -= kIconStep;
    // The level name is the file name, so padding around it is trimmed or the file would not be
    // found.
    const QPixmap& level = picture(trimmedGbk(user.level.name) + ".bmp");
    if (!level.isNull()) p.drawPixmap(QRect(x, iconTop, kIconSize, kIconSize), level);
    x -= kIconStep;
    if (user.roleKind != 0) {
        const QPixmap& role = picture(trimmedGbk(user.role.name) + ".bmp");
        if (!role.isNull()) p.drawPixmap(QRect(x, iconTop, kIconSize, kIconSize), role);
    }

    // Nickname (plain text, display colour) over the user ID.
    const int textLeft = headRect.right() + 4;
    // Three icon columns are kept free even if some are empty, so text ends at the same place in
    // each row. In a row 200 wide starting at 0, r spans 198 pixels from 1, the icons start at
    // 183, 166 and 149, and the text ends at 146.
    const int textRight = r.left() + r.width() - 3 * kIconStep - 2;
    const int half = r.height() / 2;
    QFont nickFont(QStringLiteral("宋体"));
    nickFont.setPointSize(9);
    nickFont.setBold(true);
    p.setFont(nickFont);
    p.setPen(systemColour(displayRole(user).colour));
    // In a very narrow list textRight falls left of textLeft; the width is then held at 0.
    const QRect nickRect(textLeft, r.top(), std::max(0, textRight - textLeft), half);
    p.drawText(nickRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               QFontMetrics(nickFont).elidedText(fromGbk(user.nickname), Qt::ElideRight, nickRect.width()));
    QFont idFont(QStringLiteral("宋体"));
    idFont.setPointSize(9);
    p.setFont(idFont);
    p.setPen(QColor(Qt::darkGray));
    // Takes what the upper half left over, so an odd height loses no pixel: 33 splits into 16 and
    // 17.
    const QRect idRect(textLeft, r.top() + half, nickRect.width(), r.height() - half);
    p.drawText(idRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               QFontMetrics(idFont).elidedText(QString::number(user.userId), Qt::ElideRight, idRect.width()));

    // Drawn last so that it lies over the text, and placed from the full row rectangle instead of
    // the inset one.
    const QString seal = sealPicture(user);
    if (!seal.isEmpty()) {
        QPixmap pm(seal);
        if (!pm.isNull())
            p.drawPixmap(rowRect.left() + kSealLeft, rowRect.top() + (rowRect.height() - pm.height()) / 2, pm);
    }
}

// The inner scope ends the stripe painter before the base class opens its own on the same
// viewport; two active painters on one widget are not allowed.
void TCustomUserView::paintEvent(QPaintEvent* e) {
    {
        // Stripes behind and below the rows, continuing the rows' alternation.
        QPainter p(viewport());
        const int h = rowHeight_;
        const int offset = verticalScrollBar() ? verticalScrollBar()->value() : 0;
        // Starts at the topmost visible row so that the colours match those of drawRow. With a
        // height of 34 and a scroll offset of 50, first is 1 and y is -16, so the odd colour
        // begins partly above the edge.
        const int first = offset / h;
        for (int rowIndex = first, y = first * h - offset; y < viewport()->height(); ++rowIndex, y += h)
            p.fillRect(QRect(0, y, viewport()->width(), h).adjusted(1, 1, -1, -1),
                       systemColour(rowIndex % 2 ? 0xFFFFFF : kEvenRowColour));
    }
    QListWidget::paintEvent(e);
}

// A right click makes the row current and reports it with the screen position; on empty space it
// is swallowed. A left click goes to the base class first, so userSelected is raised after the
// selection has changed.
void TCustomUserView::mousePressEvent(QMouseEvent* e) {
    QListWidgetItem* it = itemAt(e->position().toPoint());
    if (e->button() == Qt::RightButton) {
        if (it) {
            setCurrentItem(it);
            emit userOperated(it->data(kUserIdRole).toInt(), e->globalPosition().toPoint());
        }
        e->accept();
        return;
    }
    QListWidget::mousePressEvent(e);
    if (e->button() == Qt::LeftButton && it) emit userSelected(it->data(kUserIdRole).toInt());
}

// ---- TUserView ----

QString TUserView::sealPicture(const proto::UserRecord& user) const {
    // Without a seal ID or a handler there is no path, and drawRow skips the seal.
    if (user.sealId <= 0 || !onSeal) return {};
    return onSeal(user.sealId, user.sealExpiry);
}

// ---- TOrderUserView ----

int TOrderUserView::insertRow(const proto::UserRecord&) const { return count(); }

// Moves the row in this list only. A step past either end is ignored, such as MoveUp on row 0,
// which gives -1; so are unknown move values and members not listed.
void TOrderUserView::Move(int32_t userId, int move) {
    auto* it = items_.value(userId);
    if (!it) return;
    const int from = row(it);
    int to = from;
    switch (move) {
    case MoveTop: to = 0; break;
    case MoveUp: to = from - 1; break;
    case MoveDown: to = from + 1; break;
    case MoveBottom: to = count() - 1; break;
    default: return;
    }
    if (to < 0 || to >= count() || to == from) return;
    moveToRow(userId, to);
    viewport()->update();
}

} // namespace vel
