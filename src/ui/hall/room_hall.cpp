/*
 * Builds the main window around one HallSession and answers that session's view calls. Two timers
 * drive the session and the channel port; the session calls back to show status, ask questions and
 * open or activate room tabs. Room windows borrow the session's data, so the tabs must be closed
 * before the session is destroyed. Closing always passes through closeEvent(), steered by
 * quitWithoutAsking_ (skip the dialogue) and finished_ (already signed out). The list of open
 * rooms is saved as rooms come and go, so that a later sign-in can offer them again.
 */
#include "ui/hall/room_hall.h"

#include <QWebEngineLoadingInfo>

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineView>
#include <QWindow>

#include "core/gbk.h"
#include "hall/reopen_rooms.h"
#include "room/room_session.h"
#include "ui/common/app_services.h"
#include "ui/common/connection_banner.h"
#include "ui/common/skins.h"
#include "ui/common/message_window.h"
#include "ui/common/status_panel.h"
#include "ui/common/ui_text.h"
#include "ui/hall/hall_page.h"
#include "ui/hall/logout_window.h"
#include "ui/hall/tabs_bar.h"
#include "ui/hall/tray.h"
#include "ui/room/room_window.h"

namespace vel::ui {

namespace {
// Holds two rows: buttons and nickname at the top, and the tab strip along the bottom edge, which
// layoutCaption() places by subtracting TTabsBar::kHeight.
constexpr int kCaptionHeight = 66;
constexpr const char* kEnterCaption = "进入房间";
} // namespace

TfrmRoomHall::TfrmRoomHall(TvelChatCFG& cfg, TEncrypt& cipher, TGlobalDM& dm, Clock& clock, HallSetup setup,
                           proto::SignedInUser user, QWidget* parent)
    : QWidget(parent), cfg_(cfg), cipher_(cipher), dm_(dm), clock_(clock) {
    setObjectName(QStringLiteral("frmRoomHall"));
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    fitToScreen(this, QSize(kWidth, kHeight)); // a scaled or small screen gets less than 1024 x 738
    const QString site = fromGbk(cfg_.site().siteName);
    setWindowTitle(site);
    appTitle_ = site;

    pages_ = new QStackedWidget(this);
    pages_->setObjectName(QStringLiteral("pnlPages"));
    // The tab bar has no parent yet because caption_ does not exist; buildCaption() adopts it, so
    // it must be created before that call.
    tabs_ = new TTabsBar(pages_, nullptr);
    buildCaption();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(0);
    layout->addWidget(caption_);
    lblConnection_ = connectionBannerLabel(this);
    layout->addWidget(lblConnection_);
    layout->addWidget(pages_, 1);

    // Tab 0: the hall page with the status panel over it.
    pnlHall_ = new QWidget;
    pnlHall_->setObjectName(QStringLiteral("pnlHall"));
    auto* hallLayout = new QVBoxLayout(pnlHall_);
    hallLayout->setContentsMargins(0, 0, 0, 0);
    browser_ = new QWebEngineView(pnlHall_);
    page_ = new HallWebPage(browser_);
    browser_->setPage(page_);
    useHallContextMenu(browser_);
    hallLayout->addWidget(browser_);
    status_ = new StatusPanel(pnlHall_);
    pnlHall_->installEventFilter(this);
    applySkinColour();
    browser_->setUrl(QUrl(QStringLiteral("about:blank")));

    connect(page_, &QWebEnginePage::loadFinished, this, &TfrmRoomHall::onPageLoaded);
    // A hall page that cannot be loaded (unlike one of the client's own links, which is only
    // cancelled) ends in a failed load: say so over the error page and offer to try again.
    connect(page_, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        // hallUrl_ stays empty until navigateHall(), so nothing that fails before then, such as
        // the blank start page, raises the retry offer.
        if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus || hallUrl_.isEmpty()) return;
        // Query and fragment are left out of the comparison, so hall?a=1 and hall#top count as the
        // same page. A failure of any other address is ignored.
        if (info.url().adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment) !=
            hallUrl_.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment))
            return;
        status_->showAction(QStringLiteral("大厅页面加载失败（%1）。").arg(info.errorString()),
                            QStringLiteral("重试"), [this] {
                                status_->showText(QStringLiteral("正在初始化大厅页面"));
                                browser_->load(hallUrl_);
                            });
    });
    connect(page_, &HallWebPage::roomLink, this,
            [this](int32_t roomId, uint8_t mode) { session_->enterRoomFromLink(roomId, mode); });
    connect(page_, &HallWebPage::webGameLink, this, &TfrmRoomHall::onWebGame);
    connect(page_, &HallWebPage::gameCenterLink, this,
            [this] { startSideProgram(cfg_.app().dir(), gameCenterProgram(cfg_.app().dir()), {}); });
    connect(&dm_, &TGlobalDM::skinChanged, this, [this] {
        // The menu is rebuilt to move its check mark, and the caption is laid out again because
        // the button widths depend on size hints.
        applySkinColour();
        buildSkinMenu();
        layoutCaption();
    });

    // 收藏房间 acts on the room in front: with the hall page in front there is none.
    connect(pages_, &QStackedWidget::currentChanged, this, [this](int index) {
        // When the stack becomes empty the index is -1; widget() then gives nullptr, the cast
        // fails and the button is disabled, just as for the hall page.
        const bool room = qobject_cast<RoomWindow*>(pages_->widget(index)) != nullptr;
        btnFavourite_->setEnabled(room);
        btnFavourite_->setToolTip(room ? QStringLiteral("收藏房间") : QStringLiteral("收藏房间（请先进入房间）"));
    });
    TObjectTab* hallTab = tabs_->AddTab(QStringLiteral("聊天大厅"), pnlHall_);
    hallTab->SetImageIndex(0);

    // The session and its timers.
    link_ = std::make_unique<CommandLink>(cipher_, SystemClock::instance());
    link_->setStampHook(&HallSession::stampSourceAddress);
    link_->channel().setActive(true);
    port_ = std::make_unique<CommandLinkPort>(*link_);
    // setup and user are moved from here and must not be read afterwards; the signed-in user is
    // then reached through session_->user().
    session_ = std::make_unique<HallSession>(*port_, clock_, *this, cfg_, std::move(setup), std::move(user));
    session_->watchLink();
    tray_ = new TrayAgent(cfg_, this);
    connect(tray_, &TrayAgent::quitRequested, this, &TfrmRoomHall::leaveHall);
    buildSkinMenu(); // with the tray's two switches, for desktops without a tray

    tick_ = new QTimer(this);
    tick_->setInterval(kTickMs);
    connect(tick_, &QTimer::timeout, this, [this] { session_->onTick(); });
    channelTimer_ = new QTimer(this);
    channelTimer_->setInterval(int(TPackUdp::kTimerMs));
    connect(channelTimer_, &QTimer::timeout, this, [this] { port_->onChannelTimer(); });

    timingMark("signin-start");
    // The session's view calls use status_, tabs_, tray_ and lblNick_, so all of these must exist
    // before it starts.
    session_->start();
    tick_->start();
    channelTimer_->start();
}

TfrmRoomHall::~TfrmRoomHall() {
    // The timer slots use session_ and port_ without a check, so both timers stop before those
    // objects are released.
    tick_->stop();
    channelTimer_->stop();
    // Rooms read the session's hall data: they go before the session does.
    tabs_->CloseAll();
    // Deleting the stack may still emit currentChanged, whose handler uses pages_ and the caption
    // button, so the connection is cut first.
    pages_->disconnect(this);
    // Left to Qt, the child widgets would be deleted only after this class's own members were
    // gone, and thus after the session that rooms read from.
    delete pages_;
    pages_ = nullptr;
    // Released in the reverse of the order they were built, since the session uses the port and
    // the port uses the link.
    session_.reset();
    port_.reset();
    link_.reset();
}

// ---------------------------------------------------------------- caption

void TfrmRoomHall::buildCaption() {
    caption_ = new QWidget(this);
    caption_->setObjectName(QStringLiteral("pnlCaption"));
    caption_->setAttribute(Qt::WA_StyledBackground);
    caption_->setFixedHeight(kCaptionHeight);
    caption_->installEventFilter(this);

    imgCaptionBG_ = new QLabel(caption_);
    imgCaptionBG_->setPixmap(QPixmap(qs(cfg_.appPath("Picture\\Hall\\CaptionBG.png"))));
    imgCaptionBG_->adjustSize();
    imgCaptionBG_->installEventFilter(this);
    imgLogo_ = new QLabel(caption_);
    imgLogo_->setObjectName(QStringLiteral("imgLogo"));
    imgLogo_->setPixmap(QPixmap(qs(cfg_.appPath("Picture\\Logo.png"))));
    imgLogo_->adjustSize();
    imgLogo_->installEventFilter(this);

    lblNick_ = new QLabel(caption_);
    lblNick_->setObjectName(QStringLiteral("lblNick"));
    lblNick_->setTextFormat(Qt::PlainText);

    auto button = [this](const QString& text, const QString& tip, const char* name) {
        auto* b = new QPushButton(text, caption_);
        b->setObjectName(QString::fromLatin1(name));
        b->setToolTip(tip);
        // Without a focus policy, clicking a caption button leaves the keyboard focus where it
        // was, for example in a room's input.
        b->setFocusPolicy(Qt::NoFocus);
        b->setCursor(Qt::PointingHandCursor);
        return b;
    };
    btnClose_ = button(QStringLiteral("✕"), QStringLiteral("关闭"), "btnClose");
    btnMax_ = button(QStringLiteral("□"), QStringLiteral("最大化"), "btnMax");
    btnMin_ = button(QStringLiteral("—"), QStringLiteral("最小化"), "btnMin");
    btnFavourite_ = button(QStringLiteral("收藏房间"), QStringLiteral("收藏房间"), "btnFavourite");
    btnSkin_ = button(QStringLiteral("更换皮肤"), QStringLiteral("更换皮肤"), "btnSkin");
    btnLayout_ = button(QStringLiteral("切换视频模式"), QStringLiteral("切换视频模式"), "btnLayout");
    for (QPushButton* b : {btnClose_, btnMax_, btnMin_}) b->setProperty("captionButton", true);
    for (QPushButton* b : {btnFavourite_, btnSkin_, btnLayout_}) b->setProperty("captionTextButton", true);

    // close() goes through closeEvent(), so with a room in front this button closes only that
    // room.
    connect(btnClose_, &QPushButton::clicked, this, &QWidget::close);
    connect(btnMax_, &QPushButton::clicked, this, [this] { isMaximized() ? showNormal() : showMaximized(); });
    connect(btnMin_, &QPushButton::clicked, this, &QWidget::showMinimized);
    connect(btnFavourite_, &QPushButton::clicked, this, &TfrmRoomHall::onFavourite);
    connect(btnLayout_, &QPushButton::clicked, this, &TfrmRoomHall::onLayout);
    skinMenu_ = new QMenu(this);
    // tray_ is still null during this first call, so the menu holds only skins; the constructor
    // calls it again once the tray exists.
    buildSkinMenu();
    connect(btnSkin_, &QPushButton::clicked, this, [this] { skinMenu_->popup(QCursor::pos()); });

    tabs_->setParent(caption_);
    // The order matters: the hall tab asks for image 0 and openRoom() gives room tabs image 1.
    tabs_->setImages({QPixmap(qs(cfg_.appPath("Picture\\Hall\\Hall.png"))),
                      QPixmap(qs(cfg_.appPath("Picture\\Hall\\Room.png")))});
}

// Places the buttons from right to left, then fits the rest into what remains. With a width of
// 1022 and the minimum button widths, close lands at x 987, maximise at 955, minimise at 923,
// favourite at 837, skin at 759 and layout at 657.
void TfrmRoomHall::layoutCaption() {
    if (!caption_) return;
    const int w = caption_->width();
    int x = w - 5;
    auto place = [&x](QPushButton* b, int width) {
        x -= width;
        b->setGeometry(x, 5, width, 24);
        x -= 2;
    };
    place(btnClose_, 30);
    place(btnMax_, 30);
    place(btnMin_, 30);
    x -= 8;
    place(btnFavourite_, std::max(76, btnFavourite_->sizeHint().width()));
    place(btnSkin_, std::max(76, btnSkin_->sizeHint().width()));
    const int skinLeft = btnSkin_->x();
    place(btnLayout_, std::max(100, btnLayout_->sizeHint().width()));
    const QSize bg = imgCaptionBG_->sizeHint();
    // The background picture ends where the skin button begins, and is lowered so that it does not
    // cover the logo, the nickname or the buttons.
    imgCaptionBG_->setGeometry(skinLeft - bg.width(), 0, bg.width(), bg.height());
    imgCaptionBG_->lower();

    const QSize logo = imgLogo_->sizeHint();
    imgLogo_->setGeometry(8, (kCaptionHeight - TTabsBar::kHeight - logo.height()) / 2 + 2, logo.width(), logo.height());
    const int left = 8 + logo.width() + 16;
    // With a logo 100 wide, left is 124; the layout button at 657 then gives a label 657 - 124 -
    // 10 = 523 wide. The floor of 120 keeps some of the name visible in a narrow window.
    lblNick_->setGeometry(left, 8, std::max(120, btnLayout_->x() - left - 10), 20);
    tabs_->setGeometry(left - 4, kCaptionHeight - TTabsBar::kHeight, w - left, TTabsBar::kHeight);
}

void TfrmRoomHall::buildSkinMenu() {
    skinMenu_->clear();
    auto* group = new QActionGroup(skinMenu_);
    group->setExclusive(true);
    // The index into this list is both the action's data and what setSkinIndex() receives, so the
    // menu must keep the order of SkinList().
    const QStringList names = dm_.SkinList();
    for (int i = 0; i < names.size(); ++i) {
        QAction* a = skinMenu_->addAction(names[i]);
        a->setCheckable(true);
        a->setChecked(i == dm_.SkinIndex());
        a->setData(i);
        group->addAction(a);
        connect(a, &QAction::triggered, this, [this, i] { dm_.setSkinIndex(i); });
    }
    if (tray_) {
        skinMenu_->addSeparator();
        skinMenu_->addAction(tray_->trayAction());
        skinMenu_->addAction(tray_->notifyAction());
    }
}

void TfrmRoomHall::applySkinColour() {
    // The page's background is the skin's window colour until the page paints its own.
    page_->setBackgroundColor(dm_.windowColour());
}

// The window is frameless, so dragging it has to be provided here. The caption, logo and
// background picture are all filtered, so a press on any of them starts the move.
bool TfrmRoomHall::eventFilter(QObject* watched, QEvent* e) {
    if (watched == caption_ && e->type() == QEvent::Resize) layoutCaption();
    // The status panel floats over the page outside the layout, so it has to be centred again
    // whenever the hall panel changes size.
    if (watched == pnlHall_ && e->type() == QEvent::Resize && status_) status_->recentre();
    if ((watched == caption_ || watched == imgLogo_ || watched == imgCaptionBG_) &&
        e->type() == QEvent::MouseButtonPress) {
        auto* me = static_cast<QMouseEvent*>(e);
        // windowHandle() is null until the native window exists, and a maximised window is not
        // dragged. Once the system takes over the move the press is consumed; otherwise it goes on
        // as usual.
        if (me->button() == Qt::LeftButton && windowHandle() && !isMaximized()) {
            windowHandle()->startSystemMove();
            return true;
        }
    }
    return QWidget::eventFilter(watched, e);
}

// ---------------------------------------------------------------- buttons and links

RoomWindow* TfrmRoomHall::activeRoom() const {
    TObjectTab* tab = tabs_->TabAt(tabs_->ActiveTabIndex());
    return tab ? qobject_cast<RoomWindow*>(tab->control()) : nullptr;
}

// The list follows tab order and leaves out the hall page, whose cast fails. rememberOpenRooms()
// therefore saves rooms in that order too.
QList<RoomWindow*> TfrmRoomHall::rooms() const {
    QList<RoomWindow*> list;
    for (int i = 0; i < tabs_->TabCount(); ++i)
        if (auto* r = qobject_cast<RoomWindow*>(tabs_->TabAt(i)->control())) list << r;
    return list;
}

void TfrmRoomHall::onFavourite() {
    if (RoomWindow* room = activeRoom()) room->addFavorite();
}

void TfrmRoomHall::onLayout() {
    cfg_.setRoomLayout(!cfg_.user().roomLayout);
    if (!activeRoom()) return;
    // The slot is looked up by name at run time, so renaming applyLayout in RoomWindow would still
    // compile but the call would fail.
    for (RoomWindow* room : rooms()) QMetaObject::invokeMethod(room, "applyLayout");
}

void TfrmRoomHall::onWebGame(const QString& name, int32_t userId, int32_t first, int32_t second) {
    // The link carries a user ID; a request is sent only if it is the ID of the signed-in user,
    // and any other link is dropped silently.
    if (userId == session_->user().userId) session_->sendGameRequest(u8(name), first, second);
}

void TfrmRoomHall::onPageLoaded(bool ok) {
    // A cancelled navigation (one of the client's own links) also ends in loadFinished(false).
    const QUrl url = page_->url();
    // The blank start page is skipped as well, so the status panel stays up until a real page has
    // loaded.
    if (!ok || url.isEmpty() || url.scheme() == QLatin1String("about")) return;
    page_->runJavaScript(QStringLiteral("if (document.body) document.body.style.border = 'none';"));
    status_->hide();
    timingMark("hall-page-loaded");
    Q_EMIT hallPageLoaded(ok);
}

// ---------------------------------------------------------------- HallView

void TfrmRoomHall::setHallStatus(const std::string& text) { status_->showText(qs(text)); }

void TfrmRoomHall::showMessage(const std::string& caption, const std::string& text) {
    ShowMessageWindow(qs(caption), qs(text), {}, this);
}

void TfrmRoomHall::showMessageThenRestart(const std::string& caption, const std::string& text) {
    status_->hide(); // the sign-in is over; its status must not show around the message
    // The callback holds a QPointer rather than this, so it does nothing if the window has been
    // destroyed by the time it runs. The other questions below follow the same pattern.
    QPointer<TfrmRoomHall> self(this);
    ShowMessageWindow(qs(caption), qs(text), [self] {
        if (self) self->restart();
    }, this);
}

void TfrmRoomHall::signInLost(const std::string& question) {
    // The saved list is deliberately not rewritten here, so these rooms can be offered at the next
    // sign-in. The tabs must also go first because closeEvent() would otherwise close just the
    // room in front.
    closeRoomTabs();
    QPointer<TfrmRoomHall> self(this);
    askBox(this, QStringLiteral("提示"), qs(question), true, [self](bool yes) {
        if (!self) return;
        if (yes) {
            self->restart();
        } else {
            self->quitWithoutAsking_ = true;
            self->close();
        }
    });
}

void TfrmRoomHall::setTitles(const std::string& windowTitle, const std::string& appTitle,
                             const std::string& nicknameLabel) {
    setWindowTitle(qs(windowTitle));
    appTitle_ = qs(appTitle);
    lblNick_->setText(qs(nicknameLabel));
}

void TfrmRoomHall::navigateHall(const std::string& url) {
    timingMark("signed-in");
    // Set before loading, because the failure handler compares against it and the retry loads it
    // again.
    hallUrl_ = QUrl(qs(url));
    browser_->load(hallUrl_);
}

void TfrmRoomHall::signedIn() {
    tray_->reloadSettings(); // the member's own switches
    offerRoomsAgain();
}

void TfrmRoomHall::rememberOpenRooms() {
    // finish() sets the flag before it closes the tabs; saving from then on would replace the list
    // with a shrinking or empty one.
    if (finished_) return;
    std::vector<RoomToReopen> list;
    for (RoomWindow* r : rooms()) list.push_back({r->roomId(), u8(r->roomName())});
    cfg_.setUserText(kReopenSection, kReopenKey, formatRoomsToReopen(list));
}

void TfrmRoomHall::forgetOpenRooms() { cfg_.setUserText(kReopenSection, kReopenKey, ""); }

void TfrmRoomHall::offerRoomsAgain() {
    const std::vector<RoomToReopen> list = parseRoomsToReopen(cfg_.userText(kReopenSection, kReopenKey));
    if (list.empty()) return;
    QPointer<TfrmRoomHall> self(this);
    std::vector<int32_t> ids;
    for (const auto& r : list) ids.push_back(r.roomId);
    askBox(this, QStringLiteral("重新进入房间"), qs(reopenQuestion(list)), true, [self, ids](bool yes) {
        if (!self) return;
        if (!yes) {
            // Refusing clears the saved list, so the same question does not come back at the next
            // sign-in.
            self->forgetOpenRooms();
            return;
        }
        // From here the rooms still to be entered live only in roomsToEnter_, since openRoom()
        // rewrites the saved list with the rooms open at that moment.
        self->roomsToEnter_ = ids;
        self->enterNextRoomAgain();
    });
}

void TfrmRoomHall::enterNextRoomAgain() {
    // One room at a time: each entry has its own status, and perhaps a password prompt.
    if (roomsToEnter_.empty() || session_->state() != HallSession::State::SignedIn) return;
    const int32_t id = roomsToEnter_.front();
    // Removed before the attempt, so a room that refuses entry is not tried again.
    roomsToEnter_.erase(roomsToEnter_.begin());
    session_->enterRoomFromRoom(id);
    QPointer<TfrmRoomHall> self(this);
    // A fixed delay sets the pace, not the outcome of the entry. Three rooms are tried at about 0,
    // 1.5 and 3 seconds; the call at 4.5 finds the list empty and ends the chain.
    QTimer::singleShot(1500, this, [self] {
        if (self) self->enterNextRoomAgain();
    });
}

void TfrmRoomHall::connectionChanged(bool lost) { lblConnection_->setVisible(lost); }

// Returns the tab index, or -1 if the room has no tab. The index is valid only until a tab is
// added or closed, so look it up again each time.
int TfrmRoomHall::tabOfRoom(int32_t roomId) const {
    for (int i = 0; i < tabs_->TabCount(); ++i) {
        auto* r = qobject_cast<RoomWindow*>(tabs_->TabAt(i)->control());
        if (r && r->roomId() == roomId) return i;
    }
    return -1;
}

bool TfrmRoomHall::isRoomOpen(int32_t roomId) { return tabOfRoom(roomId) >= 0; }

int TfrmRoomHall::openRoomCount() { return int(rooms().size()); }

void TfrmRoomHall::activateRoom(int32_t roomId) {
    int i = tabOfRoom(roomId);
    if (i >= 0) tabs_->SetActiveTabIndex(i);
}

void TfrmRoomHall::setEntryStatus(const std::string& text) { status_->showText(qs(text)); }

void TfrmRoomHall::hideEntryStatus() { status_->hide(); }

void TfrmRoomHall::askLeaveCurrentRoom(int32_t roomId, const std::string& question) {
    QPointer<TfrmRoomHall> self(this);
    askBox(this, QString::fromUtf8(kEnterCaption), qs(question), true, [self, roomId](bool yes) {
        if (!self || !yes) return;
        // The member may have changed tabs while the question was open, so the active tab is
        // closed only if it is a room; the hall tab must stay. This happens before the session
        // continues, so that openRoomCount() no longer includes the old room.
        if (self->activeRoom()) self->tabs_->CloseTab(self->tabs_->ActiveTabIndex());
        self->rememberOpenRooms();
        self->session_->continueEnterRoom(roomId);
    });
}

void TfrmRoomHall::askRoomPassword(int32_t roomId) {
    auto* dlg = new DlgPwd(this);
    dlg->setRefused(session_->roomPasswordRefused());
    QPointer<TfrmRoomHall> self(this);
    // The dialog does not block. Accepting or rejecting it reports to the session, so an entry
    // waiting for a password is either submitted or cancelled.
    connect(dlg, &QDialog::accepted, this, [self, dlg, roomId] {
        if (self) self->session_->submitRoomPassword(roomId, u8(dlg->password()));
    });
    connect(dlg, &QDialog::rejected, this, [self, roomId] {
        if (self) self->session_->cancelRoomPassword(roomId);
    });
    dlg->open();
}

void TfrmRoomHall::openRoom(const AdmittedRoom& room) {
    // The window gets references into this object and the session's data, hence the rule that
    // rooms are destroyed before session_.
    auto* w = new RoomWindow(RoomWindowContext{cfg_, cipher_, clock_, session_->data()}, room, pages_);
    connect(w, &RoomWindow::attention, this, [this](RoomWindow* r) {
        // The taskbar alert is raised only while this window is inactive, but the tab is marked in
        // either case.
        if (!isActiveWindow()) QApplication::alert(this);
        tabs_->MarkAttention(r);
    });
    connect(w, &RoomWindow::lineShown, this, [this](RoomWindow* r, const ChatLineView& line) {
        // The connection keeps the nickname in GBK, so it is converted to UTF-8 before it goes to
        // the tray.
        const RoomSession& s = r->session();
        tray_->chatLine(line, r->roomName(), s.ownId(), gbkToUtf8(s.connection().nickname));
    });
    connect(w, &RoomWindow::enterRoomRequested, this, [this](int32_t id) { session_->enterRoomFromRoom(id); });
    connect(w, &RoomWindow::leaveRequested, this, [this](RoomWindow* r, int32_t id, const QString& message) {
        // The name is copied first because r must not be used once its tab is closed. The session
        // is told last, from the copied id and name.
        const QString name = r->roomName();
        tabs_->CloseTabOf(r);
        rememberOpenRooms();
        if (!message.isEmpty()) ShowMessageWindow(QStringLiteral("退出房间"), message, {}, this);
        session_->roomClosed(id, u8(name));
    });
    w->show();
    // Room names are plain text: the tab paints its caption as given.
    TObjectTab* tab = tabs_->AddTab(qs(room.name), w);
    tab->SetImageIndex(1);
    // Must follow AddTab(), because the saved list is read from the tabs.
    rememberOpenRooms();
    Q_EMIT roomOpened(w);
}

// ---------------------------------------------------------------- closing

void TfrmRoomHall::closeRoomTabs() {
    // Runs backwards because closing a tab shifts the ones after it: with tabs 0 to 3 it closes 3,
    // 2, 1, whereas counting up would skip a room. Stopping at 1 keeps the hall tab.
    for (int i = tabs_->TabCount() - 1; i >= 1; --i)
        if (qobject_cast<RoomWindow*>(tabs_->TabAt(i)->control())) tabs_->CloseTab(i);
}

void TfrmRoomHall::restart() {
    quitWithoutAsking_ = true;
    // The login window of the new process shows the same ID (a tourist has none).
    QStringList args;
    // Read before close(), which signs the session out. An ID of 1234 gives --login-id=1234; zero
    // or less adds no argument.
    if (const int32_t id = session().user().userId; id > 0) args << QStringLiteral("--login-id=%1").arg(id);
    // With a room still in front, close() would close only that tab and the old client would keep
    // running beside the new one.
    closeRoomTabs();
    close();
    restartClient(args);
}

void TfrmRoomHall::askSignOut() {
    // logout_ is a QPointer, so it becomes null when the dialogue is destroyed; while it exists it
    // is brought to the front instead of opening a second one.
    if (logout_) {
        logout_->raise();
        return;
    }
    logout_ = new TfrmLogout(cfg_.app().dir(), fromGbk(cfg_.site().logoutAdv), this);
    connect(logout_, &TfrmLogout::chosen, this, [this](int choice) {
        if (choice == TfrmLogout::SwitchAccount) {
            // Another account should not be offered this member's rooms, so the list is emptied
            // before the restart.
            forgetOpenRooms();
            restart();
        } else if (choice == TfrmLogout::LeaveHall) {
            leaveHall();
        }
    });
    logout_->open();
}

void TfrmRoomHall::leaveHall() {
    forgetOpenRooms();
    quitWithoutAsking_ = true;
    // The room tabs go first so that close() gets past the active-room check and reaches finish().
    closeRoomTabs();
    close();
}

void TfrmRoomHall::closeEvent(QCloseEvent* e) {
    // A close that arrives after finish() is simply accepted, so the session is not signed out
    // twice.
    if (finished_) {
        e->accept();
        return;
    }
    // A room tab is active: close that room only.
    if (activeRoom()) {
        tabs_->CloseTab(tabs_->ActiveTabIndex());
        rememberOpenRooms();
        e->ignore();
        return;
    }
    if (!quitWithoutAsking_) {
        // The close is refused for now; a choice in the dialogue leads to leaveHall() or
        // restart(), which set the flag and call close() again.
        e->ignore();
        askSignOut();
        return;
    }
    finish();
    e->accept();
}

void TfrmRoomHall::finish() {
    // Set first so that rememberOpenRooms() does nothing while the tabs below are closed.
    finished_ = true;
    // Both timers stop before signing out, so no further tick reaches a session that has ended.
    tick_->stop();
    channelTimer_->stop();
    session_->signOut();
    tabs_->CloseAll();
}

} // namespace vel::ui
