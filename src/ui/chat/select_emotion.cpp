/*
 * Draws a popup that pages through the emotions of one set and reports the one clicked. The grid
 * child keeps no state: it paints from the picker's group, page and hovered cell, and turns mouse
 * positions into cell numbers that it hands back to hoverCell and clickCell. Tabs and page buttons
 * change the group or page and then go through updatePage, which brings label, buttons, preview
 * and grid back in step. A cell number counts within the page, so an entry's index is page_ *
 * kPerPage + cell. The catalogue is held by reference and must outlive the picker.
 */
#include "ui/chat/select_emotion.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QVBoxLayout>

#include <map>

namespace vel {

namespace {
// Loads each path once per process. A picture that fails to load is cached as a null pixmap too,
// so a file that appears later is not picked up.
QPixmap thumb(const std::string& path) {
    static std::map<std::string, QPixmap> cache;
    auto it = cache.find(path);
    if (it == cache.end()) it = cache.emplace(path, QPixmap(QString::fromStdString(path))).first;
    return it->second;
}
} // namespace

class TfrmSelectEmotion::Grid final : public QWidget {
public:
    explicit Grid(TfrmSelectEmotion* owner) : QWidget(owner), o_(owner) {
        // Without tracking, move events would arrive only while a button is held, and hovering
        // would do nothing.
        setMouseTracking(true);
        // The extra pixel holds the closing grid line: 15 * 30 + 1 = 451 wide, 6 * 30 + 1 = 181
        // high.
        setFixedSize(kCols * kCell + 1, kRows * kCell + 1);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), Qt::white);
        p.setPen(QColor(210, 210, 210));
        for (int c = 0; c <= kCols; ++c) p.drawLine(c * kCell, 0, c * kCell, kRows * kCell);
        for (int r = 0; r <= kRows; ++r) p.drawLine(0, r * kCell, kCols * kCell, r * kCell);
        const TEmotionGroup* g = o_->group();
        if (!g) return;
        const int first = o_->page_ * kPerPage;
        for (int i = 0; i < kPerPage && first + i < int(g->entries.size()); ++i) {
            const QPixmap pm = thumb(g->entries[size_t(first + i)].fixedFile);
            const QRect cell((i % kCols) * kCell, (i / kCols) * kCell, kCell, kCell);
            if (!pm.isNull()) {
                const QPixmap s = pm.scaled(kCell - 10, kCell - 10, Qt::KeepAspectRatio, Qt::SmoothTransformation);
                // QRect::center() of a 30-pixel cell at 0 is 14, so a 20-pixel thumbnail starts at
                // 14 - 10 + 1 = 5 and has 5 pixels free on both sides.
                p.drawPixmap(cell.center().x() - s.width() / 2 + 1, cell.center().y() - s.height() / 2 + 1, s);
            }
        }
        if (o_->hovered_ >= 0) {
            p.setPen(QPen(QColor(255, 128, 0), 1));
            const int h = o_->hovered_;
            p.drawRect((h % kCols) * kCell, (h / kCols) * kCell, kCell, kCell);
        }
    }
    // Returns -1 for the closing line (x = 450 gives column 15) and for cells past the last entry.
    // With 100 entries, page_ 1 has cells 0 to 9; cell 10 would be entry 100 and is refused.
    // hoverCell and clickCell index the entries without a check of their own and rely on this.
    int cellAt(const QPoint& pos) const {
        const int c = pos.x() / kCell, r = pos.y() / kCell;
        if (c < 0 || c >= kCols || r < 0 || r >= kRows) return -1;
        const TEmotionGroup* g = o_->group();
        const int cell = r * kCols + c;
        if (!g || o_->page_ * kPerPage + cell >= int(g->entries.size())) return -1;
        return cell;
    }
    void mouseMoveEvent(QMouseEvent* e) override { o_->hoverCell(cellAt(e->position().toPoint())); }
    void leaveEvent(QEvent*) override { o_->hoverCell(-1); }
    void mouseReleaseEvent(QMouseEvent* e) override {
        const int cell = cellAt(e->position().toPoint());
        if (cell >= 0 && e->button() == Qt::LeftButton) o_->clickCell(cell);
    }

private:
    TfrmSelectEmotion* o_;
};

TfrmSelectEmotion::TfrmSelectEmotion(QWidget* owner, bool funSet, const TEmotion& catalogue)
    : QWidget(owner, Qt::Popup | Qt::WindowStaysOnTopHint), catalogue_(catalogue) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("选择表情");
    setObjectName("frmSelectEmotion");
    // groups_ points into the catalogue's own list, so that list must not be rebuilt while the
    // picker is open.
    for (const auto& g : catalogue_.Groups())
        if (g.isFun() == funSet) groups_.push_back(&g);

    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(4, 4, 4, 4);
    v->setSpacing(3);
    tabs_ = new QTabBar(this);
    for (const auto* g : groups_) {
        QString name = QString::fromStdString(g->name);
        if (funSet && name.size() >= 9) name.chop(9);  // "_interest"
        tabs_->addTab(name);
    }
    v->addWidget(tabs_);
    grid_ = new Grid(this);
    v->addWidget(grid_);
    auto* bottom = new QHBoxLayout;
    pageLabel_ = new QLabel(this);
    prev_ = new QPushButton("上页", this);
    next_ = new QPushButton("下页", this);
    auto* close = new QPushButton("关闭", this);
    bottom->addWidget(pageLabel_);
    bottom->addStretch();
    bottom->addWidget(prev_);
    bottom->addWidget(next_);
    bottom->addWidget(close);
    v->addLayout(bottom);

    // Not in the layout: the preview floats over the grid and hoverCell positions it by hand.
    preview_ = new QLabel(this);
    preview_->setObjectName("pnlPreview");
    preview_->setFrameShape(QFrame::Box);
    preview_->setAlignment(Qt::AlignCenter);
    preview_->setStyleSheet("background: white;");
    preview_->setFixedSize(90, 100);
    preview_->hide();

    // Connected after the tabs are filled, because adding the first tab already emits
    // currentChanged, at a time when the labels and buttons that updatePage uses do not exist.
    connect(tabs_, &QTabBar::currentChanged, this, [this](int i) { selectGroup(i); });
    connect(prev_, &QPushButton::clicked, this, [this] { previousPage(); });
    connect(next_, &QPushButton::clicked, this, [this] { nextPage(); });
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    updatePage();
}

QWidget* TfrmSelectEmotion::grid() const { return grid_; }

// Null when the requested set has no groups or the index is out of range; the picker then shows an
// empty grid and "0/0".
const TEmotionGroup* TfrmSelectEmotion::group() const {
    return current_ >= 0 && current_ < int(groups_.size()) ? groups_[size_t(current_)] : nullptr;
}

// Rounds up: 90 entries give 1 page, 91 give (91 + 89) / 90 = 2, and an empty group gives 0.
int TfrmSelectEmotion::pageCount() const {
    const TEmotionGroup* g = group();
    return g ? int((g->entries.size() + kPerPage - 1) / kPerPage) : 0;
}

QString TfrmSelectEmotion::pageText() const { return QString("%1/%2").arg(pageCount() ? page_ + 1 : 0).arg(pageCount()); }

void TfrmSelectEmotion::selectGroup(int i) {
    current_ = i;
    page_ = 0;
    updatePage();
}

void TfrmSelectEmotion::nextPage() {
    if (page_ + 1 < pageCount()) ++page_;
    updatePage();
}

void TfrmSelectEmotion::previousPage() {
    if (page_ > 0) --page_;
    updatePage();
}

void TfrmSelectEmotion::updatePage() {
    // The hovered cell may not exist on the new page. Resetting it also lets hoverCell react when
    // the mouse is still over the same cell number.
    hovered_ = -1;
    preview_->hide();
    pageLabel_->setText(pageText());
    prev_->setEnabled(page_ > 0);
    next_->setEnabled(page_ + 1 < pageCount());
    grid_->update();
}

void TfrmSelectEmotion::hoverCell(int cell) {
    // Moves inside one cell end here, so the chat picture is not loaded again for each mouse
    // event.
    if (cell == hovered_) return;
    hovered_ = cell;
    grid_->update();
    const TEmotionGroup* g = group();
    if (cell < 0 || !g) {
        preview_->hide();
        return;
    }
    const TEmotionInfo& e = g->entries[size_t(page_ * kPerPage + cell)];
    QPixmap pm(QString::fromStdString(e.chatFile));
    if (pm.isNull()) pm = thumb(e.fixedFile);
    preview_->setToolTip(QString::fromStdString(e.tip));
    // The tip text stays only if neither picture loads, since setPixmap replaces a label's text.
    preview_->setText(QString::fromStdString(e.tip));
    if (!pm.isNull()) preview_->setPixmap(pm.scaled(64, 64, Qt::KeepAspectRatio));
    const int col = cell % kCols;
    const QPoint gridPos = grid_->geometry().topLeft();
    // Keeps the preview off the hovered cell. At the right edge it covers about columns 11 to 14,
    // at the left edge columns 0 to 3, so it sits opposite the mouse. Between them, in columns 4
    // to 10, a visible preview stays where it is and does not jump.
    if (col <= 3) preview_->move(gridPos.x() + grid_->width() - preview_->width() - 2, gridPos.y() + 2);
    else if (col >= 11) preview_->move(gridPos.x() + 2, gridPos.y() + 2);
    else if (!preview_->isVisible()) preview_->move(gridPos.x() + grid_->width() - preview_->width() - 2, gridPos.y() + 2);
    preview_->show();
    preview_->raise();
}

void TfrmSelectEmotion::clickCell(int cell) {
    const TEmotionGroup* g = group();
    if (!g) return;
    // Entry and callback are copied before close(), which schedules the picker for deletion
    // (WA_DeleteOnClose). The callback then runs with the popup already gone from the screen and
    // depends on no member.
    const TEmotionInfo e = g->entries[size_t(page_ * kPerPage + cell)];
    auto cb = OnSelect;
    close();
    if (cb) cb(e);
}

void TfrmSelectEmotion::ShowAt(const QPoint& at) {
    // Fixes the size before the first show, as the tests below need the real width and height.
    adjustSize();
    QPoint p = at;
    if (const QScreen* s = QGuiApplication::screenAt(at)) {
        const QRect r = s->availableGeometry();
        // Flips to the other side of the point instead of sliding: at x = 1800 with width 459 and
        // right edge 1919, the picker moves to 1341. A point on no screen is used unchanged.
        if (p.x() + width() > r.right()) p.rx() -= width();
        if (p.y() + height() > r.bottom()) p.ry() -= height();
    }
    move(p);
    show();
}

} // namespace vel
