#include "ui/hall/tabs_bar.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>

namespace vel::ui {

void TObjectTab::SetImageIndex(int index) {
    imageIndex_ = index;
    if (bar_) bar_->update();
}

void TObjectTab::SetState(int state) {
    if (state_ == Active && state == Attention) return;
    state_ = state;
    if (bar_) bar_->update();
}

TTabsBar::TTabsBar(QStackedWidget* pages, QWidget* parent) : QWidget(parent), pages_(pages) {
    setObjectName(QStringLiteral("tabsBar"));
    setMouseTracking(true);
    setFixedHeight(kHeight);
    QFont f(QStringLiteral("Tahoma"));
    f.setPixelSize(13);
    setFont(f);
}

TTabsBar::~TTabsBar() { qDeleteAll(tabs_); }

QSize TTabsBar::sizeHint() const { return QSize(TabCount() * (kTabWidth + interval_) + interval_, kHeight); }

void TTabsBar::setInterval(int v) {
    interval_ = v;
    relayout();
}

void TTabsBar::setImages(QList<QPixmap> images) {
    images_ = std::move(images);
    update();
}

TObjectTab* TTabsBar::AddTab(const QString& caption, QWidget* control) {
    if (activeIndex_ >= 0 && activeIndex_ < TabCount()) tabs_[activeIndex_]->state_ = TObjectTab::Normal;
    auto* tab = new TObjectTab(this, caption, control);
    tabs_.append(tab);
    if (control && pages_ && pages_->indexOf(control) < 0) pages_->addWidget(control);
    relayout();
    SetActiveTabIndex(TabCount() - 1);
    Q_EMIT tabAdded(tab);
    return tab;
}

void TTabsBar::SetActiveTabIndex(int index) {
    if (index >= TabCount()) index = TabCount() - 1;
    if (index < 0) index = TabCount() > 0 ? 0 : -1;
    for (int i = 0; i < TabCount(); ++i)
        if (i != index && tabs_[i]->state_ == TObjectTab::Active) tabs_[i]->state_ = TObjectTab::Normal;
    activeIndex_ = index;
    if (index >= 0) {
        tabs_[index]->state_ = TObjectTab::Active;
        if (QWidget* c = tabs_[index]->control_) {
            if (pages_ && pages_->indexOf(c) >= 0) pages_->setCurrentWidget(c);
            c->raise();
        }
    }
    update();
}

TObjectTab* TTabsBar::TabAt(int index) const { return index >= 0 && index < TabCount() ? tabs_[index] : nullptr; }

int TTabsBar::IndexOf(const QWidget* control) const {
    for (int i = 0; i < TabCount(); ++i)
        if (tabs_[i]->control_ == control) return i;
    return -1;
}

void TTabsBar::removeAt(int index) {
    TObjectTab* tab = tabs_.takeAt(index);
    if (QWidget* c = tab->control_) {
        if (pages_) pages_->removeWidget(c);
        c->hide();
        c->close();
        c->deleteLater(); // the form may be the sender of the request that closes it
    }
    delete tab;
    // Keep the same tab active when one before it goes away.
    int active = activeIndex_;
    if (index < active) --active;
    relayout();
    Q_EMIT tabDeleted();
    SetActiveTabIndex(active);
}

void TTabsBar::CloseTabOf(QWidget* form) {
    int i = IndexOf(form);
    if (i >= 0) removeAt(i);
}

void TTabsBar::CloseTab(int index) {
    if (index >= 0 && index < TabCount()) removeAt(index);
}

void TTabsBar::CloseAll() {
    const QList<TObjectTab*> tabs = std::move(tabs_);
    tabs_.clear();
    for (TObjectTab* tab : tabs) {
        if (QWidget* c = tab->control_) {
            if (pages_) pages_->removeWidget(c);
            c->close();
            c->deleteLater();
        }
        delete tab;
    }
    activeIndex_ = -1;
    update();
}

void TTabsBar::MarkAttention(QWidget* room) {
    int i = IndexOf(room);
    if (i >= 0 && i != activeIndex_) tabs_[i]->SetState(TObjectTab::Attention);
}

void TTabsBar::relayout() {
    int x = interval_;
    for (TObjectTab* tab : tabs_) {
        tab->rect_ = QRect(x, 0, kTabWidth, kHeight);
        x += kTabWidth + interval_;
    }
    updateGeometry();
    update();
}

int TTabsBar::tabAt(const QPoint& p) const {
    for (int i = 0; i < TabCount(); ++i)
        if (tabs_[i]->rect_.contains(p)) return i;
    return -1;
}

QColor TTabsBar::tabFill(const TObjectTab* tab) const {
    QColor fill;
    switch (tab->state_) {
    case TObjectTab::Active: fill = activeTabColor_; break;
    case TObjectTab::Attention: fill = attentionTabColor_; break;
    default: fill = tabColor_; break;
    }
    return tab->hover_ && tab->state_ != TObjectTab::Active ? fill.lighter(110) : fill;
}

QColor TTabsBar::tabTextColor(const TObjectTab* tab) const {
    switch (tab->state_) {
    case TObjectTab::Active: return activeTextColor_;
    case TObjectTab::Attention: return attentionTextColor_;
    default: return textColor_;
    }
}

void TTabsBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    for (TObjectTab* tab : tabs_) {
        const QRectF r = QRectF(tab->rect_).adjusted(0.5, 1.5, -0.5, 0.5);
        QPainterPath path;
        path.addRoundedRect(r, 4, 4);
        p.fillPath(path, tabFill(tab));
        p.setPen(borderColor_);
        p.drawPath(path);
        int textLeft = tab->rect_.left() + 6;
        if (tab->imageIndex_ >= 0 && tab->imageIndex_ < images_.size()) {
            const QPixmap& img = images_[tab->imageIndex_];
            const int s = kHeight - 6;
            p.drawPixmap(QRect(tab->rect_.left() + 4, 3, s, s), img);
            textLeft = tab->rect_.left() + 6 + s;
        }
        QFont f = font();
        f.setBold(tab->state_ == TObjectTab::Active);
        p.setFont(f);
        p.setPen(tabTextColor(tab));
        const QRect textRect(textLeft, 0, tab->rect_.right() - textLeft - 3, kHeight);
        p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                   p.fontMetrics().elidedText(tab->caption_, Qt::ElideRight, textRect.width()));
    }
}

void TTabsBar::mousePressEvent(QMouseEvent* e) {
    int i = tabAt(e->position().toPoint());
    if (i < 0) return QWidget::mousePressEvent(e);
    if (e->button() == Qt::LeftButton) SetActiveTabIndex(i);
    Q_EMIT tabMouseDown(e->button(), e->modifiers(), tabs_[i]);
}

void TTabsBar::mouseMoveEvent(QMouseEvent* e) {
    int hit = tabAt(e->position().toPoint());
    for (int i = 0; i < TabCount(); ++i) {
        bool h = i == hit;
        if (tabs_[i]->hover_ && !h) Q_EMIT tabMouseLeave(tabs_[i]);
        if (tabs_[i]->hover_ != h) {
            tabs_[i]->hover_ = h;
            update();
        }
    }
}

void TTabsBar::leaveEvent(QEvent*) {
    for (TObjectTab* tab : tabs_)
        if (tab->hover_) {
            tab->hover_ = false;
            Q_EMIT tabMouseLeave(tab);
        }
    update();
}

} // namespace vel::ui
