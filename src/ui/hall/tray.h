#pragma once
// The client's tray icon and desktop notifications. The icon shows the number of unread
// whispers and blinks while they wait; its menu shows the window, switches the icon and the
// notifications, and quits. A whisper to the member, or a line naming him, raises a
// notification while the client's window is not the active one (the decisions are
// AttentionTracker's). Without a system tray (a bare X server, some desktops) there is no icon;
// notifications then go to the desktop's notification service (org.freedesktop.Notifications
// on the session bus) when one runs, else appear as a small window in the screen's corner.
// Both switches are per-user settings ([Set] TrayIcon, [Set] Notify).
#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <string>

#include "chat/chat_views.h"
#include "core/client_config.h"
#include "room/attention.h"

class QAction;
class QLabel;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace vel::ui {

class TrayAgent : public QObject {
    Q_OBJECT
public:
    static constexpr int kBlinkMs = 500;
    static constexpr int kPopupMs = 6000;

    // `window` is the client's main window (shown by the menu, watched for activation).
    TrayAgent(TvelChatCFG& cfg, QWidget* window);
    ~TrayAgent() override;

    // The signed-in member's settings were read: take the switches from them.
    void reloadSettings();
    // A chat line shown in a room (own ID and nickname of the member, nickname UTF-8).
    void chatLine(const ChatLineView& line, const QString& roomName, int32_t ownId, const std::string& ownNick);

    QMenu* menu() const { return menu_; }
    // The two switches (also offered in the hall's own menu).
    QAction* trayAction() const { return actTray_; }
    QAction* notifyAction() const { return actNotify_; }
    bool hasTray() const { return tray_ != nullptr; }
    bool iconShown() const;
    int unreadWhispers() const { return tracker_.unreadWhispers(); }
    const AttentionSettings& settings() const { return settings_; }
    // The notification window shown last when neither the tray nor the desktop's
    // notification service could show it (or nullptr).
    QWidget* popup() const { return popup_; }
    // The bus of the desktop's notification service (the session bus unless set).
    void setNotificationBus(const QDBusConnection& bus) { bus_ = bus; }
    // The icon as drawn now (the count in a red badge; blank in the blink's off phase).
    QIcon currentIcon() const;

signals:
    void quitRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void notify(const QString& title, const QString& body);
    bool notifyOverBus(const QString& title, const QString& body);
    void updateIcon();
    void setTrayIcon(bool on);
    void setNotifications(bool on);
    void showWindow();

    TvelChatCFG& cfg_;
    QPointer<QWidget> window_;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* menu_ = nullptr;
    QAction* actTray_ = nullptr;
    QAction* actNotify_ = nullptr;
    QTimer blink_;
    bool blinkOff_ = false;
    AttentionTracker tracker_;
    AttentionSettings settings_;
    QPointer<QWidget> popup_;
    QDBusConnection bus_ = QDBusConnection::sessionBus();
};

} // namespace vel::ui
