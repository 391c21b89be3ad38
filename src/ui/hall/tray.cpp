#include "ui/hall/tray.h"

#include <QAction>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidget>

namespace vel::ui {

namespace {

constexpr const char* kSection = "Set";
constexpr const char* kTrayKey = "TrayIcon";
constexpr const char* kNotifyKey = "Notify";

QIcon baseIcon() {
    QIcon icon = QApplication::windowIcon();
    if (!icon.isNull()) return icon;
    QPixmap p(32, 32);
    p.fill(Qt::transparent);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    g.setBrush(QColor(0x1E, 0x5A, 0xA8));
    g.setPen(Qt::NoPen);
    g.drawEllipse(1, 1, 30, 30);
    g.setPen(Qt::white);
    QFont f = g.font();
    f.setPixelSize(20);
    f.setBold(true);
    g.setFont(f);
    g.drawText(p.rect(), Qt::AlignCenter, QStringLiteral("♪"));
    return QIcon(p);
}

// The corner window that stands in for a desktop notification.
class NotificationPopup : public QWidget {
public:
    NotificationPopup(const QString& title, const QString& body, std::function<void()> onClick)
        : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::WindowDoesNotAcceptFocus),
          onClick_(std::move(onClick)) {
        setObjectName(QStringLiteral("notificationPopup"));
        setAttribute(Qt::WA_DeleteOnClose);
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_StyledBackground);
        setStyleSheet(QStringLiteral("#notificationPopup { background: #FFFFFF; border: 1px solid #8FA8C8; }"
                                     "QLabel { color: #1A1A1A; }"));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(12, 10, 12, 10);
        auto* t = new QLabel(title, this);
        t->setObjectName(QStringLiteral("lblTitle"));
        t->setTextFormat(Qt::PlainText);
        QFont bold = t->font();
        bold.setBold(true);
        t->setFont(bold);
        auto* b = new QLabel(body, this);
        b->setObjectName(QStringLiteral("lblBody"));
        b->setTextFormat(Qt::PlainText);
        b->setWordWrap(true);
        layout->addWidget(t);
        layout->addWidget(b);
        setFixedWidth(320);
        adjustSize();
        if (QScreen* s = QGuiApplication::primaryScreen()) {
            const QRect area = s->availableGeometry();
            move(area.right() - width() - 16, area.bottom() - height() - 16);
        }
        QTimer::singleShot(TrayAgent::kPopupMs, this, &QWidget::close);
    }

protected:
    void mousePressEvent(QMouseEvent*) override {
        if (onClick_) onClick_();
        close();
    }

private:
    std::function<void()> onClick_;
};

} // namespace

TrayAgent::TrayAgent(TvelChatCFG& cfg, QWidget* window) : QObject(window), cfg_(cfg), window_(window) {
    menu_ = new QMenu(window);
    menu_->setObjectName(QStringLiteral("trayMenu"));
    QAction* show = menu_->addAction(QStringLiteral("显示主窗口"));
    menu_->addSeparator();
    actTray_ = menu_->addAction(QStringLiteral("显示托盘图标"));
    actTray_->setCheckable(true);
    actNotify_ = menu_->addAction(QStringLiteral("桌面通知（悄悄话和提到我）"));
    actNotify_->setCheckable(true);
    menu_->addSeparator();
    QAction* quit = menu_->addAction(QStringLiteral("退出"));
    connect(show, &QAction::triggered, this, &TrayAgent::showWindow);
    connect(actTray_, &QAction::toggled, this, &TrayAgent::setTrayIcon);
    connect(actNotify_, &QAction::toggled, this, &TrayAgent::setNotifications);
    connect(quit, &QAction::triggered, this, &TrayAgent::quitRequested);

    // No tray on this desktop: no icon, and nothing to complain about.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = new QSystemTrayIcon(this);
        tray_->setContextMenu(menu_);
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
            if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) showWindow();
        });
        connect(tray_, &QSystemTrayIcon::messageClicked, this, &TrayAgent::showWindow);
    }
    blink_.setInterval(kBlinkMs);
    connect(&blink_, &QTimer::timeout, this, [this] {
        blinkOff_ = !blinkOff_;
        updateIcon();
    });
    if (window) window->installEventFilter(this);
    reloadSettings();
}

TrayAgent::~TrayAgent() {
    if (popup_) popup_->close();
}

void TrayAgent::reloadSettings() {
    settings_.trayIcon = cfg_.userText(kSection, kTrayKey, "1") != "0";
    settings_.notifications = cfg_.userText(kSection, kNotifyKey, "1") != "0";
    const QSignalBlocker a(actTray_), b(actNotify_);
    actTray_->setChecked(settings_.trayIcon);
    actNotify_->setChecked(settings_.notifications);
    updateIcon();
}

void TrayAgent::setTrayIcon(bool on) {
    settings_.trayIcon = on;
    cfg_.setUserText(kSection, kTrayKey, on ? "1" : "0");
    if (!on) tracker_.windowActivated(); // nothing left to count or blink
    updateIcon();
}

void TrayAgent::setNotifications(bool on) {
    settings_.notifications = on;
    cfg_.setUserText(kSection, kNotifyKey, on ? "1" : "0");
}

bool TrayAgent::iconShown() const { return tray_ && tray_->isVisible(); }

QIcon TrayAgent::currentIcon() const {
    if (blinkOff_ && tracker_.blinking()) {
        QPixmap blank(32, 32);
        blank.fill(Qt::transparent);
        return QIcon(blank);
    }
    QPixmap p = baseIcon().pixmap(32, 32);
    if (const int n = tracker_.unreadWhispers(); n > 0) {
        QPainter g(&p);
        g.setRenderHint(QPainter::Antialiasing);
        g.setBrush(QColor(0xD0, 0x10, 0x20));
        g.setPen(Qt::NoPen);
        g.drawEllipse(QRect(14, 0, 18, 18));
        g.setPen(Qt::white);
        QFont f = g.font();
        f.setPixelSize(12);
        f.setBold(true);
        g.setFont(f);
        g.drawText(QRect(14, 0, 18, 18), Qt::AlignCenter, n > 99 ? QStringLiteral("99") : QString::number(n));
    }
    return QIcon(p);
}

void TrayAgent::updateIcon() {
    if (tracker_.blinking() && settings_.trayIcon) {
        if (!blink_.isActive()) blink_.start();
    } else {
        blink_.stop();
        blinkOff_ = false;
    }
    if (!tray_) return;
    tray_->setIcon(currentIcon());
    const int n = tracker_.unreadWhispers();
    tray_->setToolTip(n > 0 ? QStringLiteral("%1 条未读悄悄话").arg(n) : QApplication::applicationDisplayName());
    tray_->setVisible(settings_.trayIcon);
}

void TrayAgent::chatLine(const ChatLineView& line, const QString& roomName, int32_t ownId, const std::string& ownNick) {
    const bool active = window_ && window_->isActiveWindow();
    const AttentionTracker::Notice n =
        tracker_.onLine(line, roomName.toStdString(), ownId, ownNick, active, settings_);
    updateIcon();
    if (n.notify) notify(QString::fromStdString(n.title), QString::fromStdString(n.body));
}

void TrayAgent::notify(const QString& title, const QString& body) {
    if (tray_ && tray_->isVisible() && QSystemTrayIcon::supportsMessages()) {
        tray_->showMessage(title, body, QSystemTrayIcon::Information, kPopupMs);
        return;
    }
    if (notifyOverBus(title, body)) return;
    if (popup_) popup_->close();
    QPointer<TrayAgent> self(this);
    auto* p = new NotificationPopup(title, body, [self] {
        if (self) self->showWindow();
    });
    popup_ = p;
    p->show();
}

bool TrayAgent::notifyOverBus(const QString& title, const QString& body) {
    static const QString kService = QStringLiteral("org.freedesktop.Notifications");
    if (!bus_.isConnected() || !bus_.interface() || !bus_.interface()->isServiceRegistered(kService)) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/Notifications"),
                                                       kService, QStringLiteral("Notify"));
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout);
    // the body is plain text: the few servers that read markup get it escaped.
    call << QApplication::applicationDisplayName() << uint(0) << QString() << title << body.toHtmlEscaped()
         << QStringList() << QVariantMap() << int(kPopupMs);
    return bus_.send(call); // never waits for the desktop
}

void TrayAgent::showWindow() {
    if (!window_) return;
    if (window_->isMinimized()) window_->showNormal();
    window_->show();
    window_->raise();
    window_->activateWindow();
}

bool TrayAgent::eventFilter(QObject* watched, QEvent* e) {
    if (watched == window_ && e->type() == QEvent::ActivationChange && window_->isActiveWindow()) {
        tracker_.windowActivated();
        updateIcon();
    }
    return QObject::eventFilter(watched, e);
}

} // namespace vel::ui
