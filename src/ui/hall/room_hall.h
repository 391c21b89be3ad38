#pragma once
// TfrmRoomHall: the hall window, the client's main window after sign-in. It owns the hall's
// reliable channel and HallSession (driven by its timers), shows the hall page in tab 0 and
// one room window in every further tab, and is the session's HallView: messages, questions,
// titles, the hall page address and room entry all arrive here.
#include <QList>
#include <QPointer>
#include <QUrl>
#include <QString>
#include <QWidget>

#include <memory>

#include "core/client_config.h"
#include "core/clock.h"
#include "hall/hall_session.h"
#include "net/command_link.h"
#include "net/command_port.h"
#include "net/tea.h"
#include "ui/hall/logout_window.h"
#include "ui/room/room_window.h"

class QLabel;
class QMenu;
class QPushButton;
class QStackedWidget;
class QTimer;
class QWebEngineView;

namespace vel::ui {

class HallWebPage;
class StatusPanel;
class TrayAgent;
class TGlobalDM;
class TTabsBar;

class TfrmRoomHall : public QWidget, public HallView {
    Q_OBJECT
public:
    static constexpr int kWidth = 1024;
    static constexpr int kHeight = 738;
    static constexpr int kTickMs = 50;

    // Creates the window, the channel and the session, and starts the first discovery round.
    TfrmRoomHall(TvelChatCFG& cfg, TEncrypt& cipher, TGlobalDM& dm, Clock& clock, HallSetup setup,
                 proto::SignedInUser user, QWidget* parent = nullptr);
    ~TfrmRoomHall() override;

    HallSession& session() { return *session_; }
    TTabsBar* tabs() const { return tabs_; }
    QWebEngineView* hallBrowser() const { return browser_; }
    HallWebPage* hallPage() const { return page_; }
    StatusPanel* statusPanel() const { return status_; }
    // The bar under the caption that says the hall server stopped answering.
    QLabel* connectionBanner() const { return lblConnection_; }
    QLabel* nicknameLabel() const { return lblNick_; }
    const QString& appTitle() const { return appTitle_; }
    bool quitWithoutAsking() const { return quitWithoutAsking_; }
    TfrmLogout* logoutWindow() const { return logout_; }
    TrayAgent* tray() const { return tray_; }
    // The room of the active tab, or nullptr when the hall tab is active.
    RoomWindow* activeRoom() const;
    QList<RoomWindow*> rooms() const;

signals:
    void hallPageLoaded(bool ok);
    void roomOpened(vel::RoomWindow* room);

protected:
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    // HallView
    void setHallStatus(const std::string& text) override;
    void showMessage(const std::string& caption, const std::string& text) override;
    void showMessageThenRestart(const std::string& caption, const std::string& text) override;
    void signInLost(const std::string& question) override;
    void setTitles(const std::string& windowTitle, const std::string& appTitle, const std::string& nicknameLabel) override;
    void navigateHall(const std::string& url) override;
    void signedIn() override;
    void connectionChanged(bool lost) override;
    bool isRoomOpen(int32_t roomId) override;
    int openRoomCount() override;
    void activateRoom(int32_t roomId) override;
    void setEntryStatus(const std::string& text) override;
    void hideEntryStatus() override;
    void askLeaveCurrentRoom(int32_t roomId, const std::string& question) override;
    void askRoomPassword(int32_t roomId) override;
    void openRoom(const AdmittedRoom& room) override;

    void buildCaption();
    void layoutCaption();
    void buildSkinMenu();
    void applySkinColour();
    void onPageLoaded(bool ok);
    void onWebGame(const QString& name, int32_t userId, int32_t first, int32_t second);
    void onFavourite();
    void onLayout();
    void closeRoomTabs();
    // The open rooms go into the member's settings (offered again at the next start); the
    // list is left alone when the rooms close because the sign-in ended, and emptied when
    // the member leaves the hall himself.
    void rememberOpenRooms();
    void forgetOpenRooms();
    void leaveHall(); // by the member's choice: no closing dialogue, nothing offered next time
    void offerRoomsAgain();
    void enterNextRoomAgain();
    void restart();
    void askSignOut();
    // Signs out and frees every tab: the last step before the window closes.
    void finish();
    int tabOfRoom(int32_t roomId) const;

    TvelChatCFG& cfg_;
    TEncrypt& cipher_;
    TGlobalDM& dm_;
    Clock& clock_;

    std::unique_ptr<CommandLink> link_;
    std::unique_ptr<CommandLinkPort> port_;
    std::unique_ptr<HallSession> session_;
    QTimer* tick_ = nullptr;
    QTimer* channelTimer_ = nullptr;

    QWidget* caption_ = nullptr;
    QLabel* imgLogo_ = nullptr;
    QLabel* imgCaptionBG_ = nullptr;
    QLabel* lblNick_ = nullptr;
    QLabel* lblConnection_ = nullptr;
    TrayAgent* tray_ = nullptr;
    QPushButton* btnClose_ = nullptr;
    QPushButton* btnMax_ = nullptr;
    QPushButton* btnMin_ = nullptr;
    QPushButton* btnFavourite_ = nullptr;
    QPushButton* btnSkin_ = nullptr;
    QPushButton* btnLayout_ = nullptr;
    QMenu* skinMenu_ = nullptr;
    TTabsBar* tabs_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QWidget* pnlHall_ = nullptr;
    QWebEngineView* browser_ = nullptr;
    HallWebPage* page_ = nullptr;
    StatusPanel* status_ = nullptr;
    QUrl hallUrl_; // the hall page as last asked for
    QPointer<TfrmLogout> logout_;

    std::vector<int32_t> roomsToEnter_; // accepted offer, entered one after another
    QString appTitle_;
    bool quitWithoutAsking_ = false;
    bool finished_ = false;
};

} // namespace vel::ui
