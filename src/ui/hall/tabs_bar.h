#pragma once
// TTabsBar: the tab strip of the hall window. Tab 0 shows the hall page, every further tab
// one room window. Each tab's control lives in the page stack the bar was given; the active
// tab's control is the stack's current page.
#include <QColor>
#include <QList>
#include <QPixmap>
#include <QRect>
#include <QString>
#include <QWidget>

class QStackedWidget;

namespace vel::ui {

class TTabsBar;

class TObjectTab {
public:
    enum State { Normal = 0, Active = 1, Attention = 2 };

    TObjectTab(TTabsBar* bar, QString caption, QWidget* control) : bar_(bar), caption_(std::move(caption)), control_(control) {}

    int imageIndex() const { return imageIndex_; }
    void SetImageIndex(int index);
    // The state of an active tab does not change to Attention.
    void SetState(int state);
    int state() const { return state_; }
    const QString& caption() const { return caption_; }
    QWidget* control() const { return control_; }
    TTabsBar* bar() const { return bar_; }
    QRect rect() const { return rect_; }
    bool hover() const { return hover_; }

private:
    friend class TTabsBar;
    TTabsBar* bar_;
    QString caption_;
    QWidget* control_;
    int imageIndex_ = -1;
    int state_ = Normal;
    QRect rect_;
    bool hover_ = false;
};

class TTabsBar : public QWidget {
    Q_OBJECT
    // The skins colour the strip through these (qproperty-tabColor: #RRGGBB; ...).
    Q_PROPERTY(QColor tabColor MEMBER tabColor_)
    Q_PROPERTY(QColor activeTabColor MEMBER activeTabColor_)
    Q_PROPERTY(QColor attentionTabColor MEMBER attentionTabColor_)
    Q_PROPERTY(QColor textColor MEMBER textColor_)
    Q_PROPERTY(QColor activeTextColor MEMBER activeTextColor_)
    Q_PROPERTY(QColor attentionTextColor MEMBER attentionTextColor_)
    Q_PROPERTY(QColor borderColor MEMBER borderColor_)
public:
    static constexpr int kTabWidth = 100;
    static constexpr int kHeight = 21;

    TTabsBar(QStackedWidget* pages, QWidget* parent = nullptr);
    ~TTabsBar() override;

    // Adds a tab last and makes it active (the previously active one becomes normal).
    TObjectTab* AddTab(const QString& caption, QWidget* control);
    // Clamps to the last tab (-1 when there is none), marks it active, shows its control.
    void SetActiveTabIndex(int index);
    int ActiveTabIndex() const { return activeIndex_; }
    // Removes the tab that shows `form`, closes and frees the form, then re-applies the
    // active tab.
    void CloseTabOf(QWidget* form);
    // The same for the tab at `index`; an index outside the list does nothing.
    void CloseTab(int index);
    // Closes and frees every tab's control and every tab.
    void CloseAll();
    // The tab of `room` needs attention, unless it is the active one.
    void MarkAttention(QWidget* room);

    int TabCount() const { return int(tabs_.size()); }
    TObjectTab* TabAt(int index) const;
    int IndexOf(const QWidget* control) const;

    int Interval() const { return interval_; }
    void setInterval(int v);
    void setImages(QList<QPixmap> images);
    const QList<QPixmap>& images() const { return images_; }

    QSize sizeHint() const override;

    // The colours a tab is painted with in its present state (hover included).
    QColor tabFill(const TObjectTab* tab) const;
    QColor tabTextColor(const TObjectTab* tab) const;

signals:
    void tabAdded(vel::ui::TObjectTab* tab);
    void tabDeleted();
    void tabMouseLeave(vel::ui::TObjectTab* tab);
    void tabMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, vel::ui::TObjectTab* tab);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent*) override;

private:
    friend class TObjectTab;
    void relayout();
    void removeAt(int index);
    int tabAt(const QPoint& p) const;

    QStackedWidget* pages_;
    QList<TObjectTab*> tabs_;
    QList<QPixmap> images_;
    int activeIndex_ = -1;
    int interval_ = 3;
    QColor tabColor_{0xD6, 0xE4, 0xF5};
    QColor activeTabColor_{0xFF, 0xFF, 0xFF};
    QColor attentionTabColor_{0xFF, 0xB3, 0x47};
    QColor textColor_{0x33, 0x33, 0x33};
    QColor activeTextColor_{0x10, 0x10, 0x10};
    QColor attentionTextColor_{0x10, 0x10, 0x10};
    QColor borderColor_{0x8A, 0xA8, 0xCC};
};

} // namespace vel::ui
