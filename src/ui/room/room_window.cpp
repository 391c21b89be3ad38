/*
 * Builds and runs one room's window. The constructor decodes the admitted records, creates the
 * panels, then the session that works on them, and last starts two timers: one drives the session,
 * the other the command channel. The session writes to the chat and the member lists and reports
 * back through the RoomEvents methods of Impl, which turn the reports into window signals, a
 * banner or a message box. Widget events go the other way, through callbacks into the session or
 * the microphone panels. Without valid records the window is still built, but no timer runs.
 */
#include "ui/room/room_window.h"

#include "chat/language_res.h"
#include "core/gbk.h"
#include "core/log.h"
#include "net/command_link.h"
#include "net/command_port.h"
#include "room/mic_queue.h"
#include "room/rights.h"
#include "room/room_session.h"

#include <QDesktopServices>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

#include "ui/chat/frame_chat.h"
#include "ui/common/connection_banner.h"
#include "ui/chat/web_view.h"
#include "ui/room/frame_av.h"
#include "ui/room/frame_control.h"
#include "ui/room/member_menu.h"
#include "ui/room/pending_features.h"
#include "ui/room/room_mic_panels.h"
#include "ui/room/room_layout.h"
#include "ui/room/user_view.h"

namespace vel {

namespace {

// The room window shows at most three public microphone panels (the room's microphone
// flags describe three); a larger count from the room record is cut to that.
constexpr int kMaxPublicMics = 3;
constexpr int kRowHeight = 34;

QString u8(const std::string& s) { return QString::fromStdString(s); }

// A panel that a later part of the room fills: an empty framed box of the right size.
QFrame* placeholder(QWidget* parent, const char* name) {
    auto* f = new QFrame(parent);
    f->setObjectName(name);
    f->setFrameShape(QFrame::StyledPanel);
    return f;
}

} // namespace

// Everything behind the window, and the object the session talks to for events and phrases. The
// members are destroyed in reverse order of declaration, so the microphone panels go before the
// session, and the session before the port, the link and the castle data it was built with. The
// widgets are plain pointers: they are children of the window and are deleted later, by its base
// class.
struct RoomWindow::Impl final : RoomEvents, PhraseSource {
    Impl(RoomWindow* owner, RoomWindowContext c, const AdmittedRoom& room)
        : q(owner), ctx(c), admitted(room), link(c.cipher, c.clock), port(link), phrases(c.cfg.app()) {}

    // ---- RoomEvents (signals leave the tick first: the hall may free the window) ----
    void leave(int32_t roomId, const std::string& message) override {
        QPointer<RoomWindow> w(q);
        // Converted now, because message is a reference that need not live until the timer fires.
        const QString text = u8(message);
        // With a delay of 0 the lambda runs from the event loop, after the present call has
        // returned. w is null if the window is gone by then.
        QTimer::singleShot(0, q, [w, roomId, text] {
            if (w) emit w->leaveRequested(w, roomId, text);
        });
    }
    void attention() override {
        QPointer<RoomWindow> w(q);
        QTimer::singleShot(0, q, [w] {
            if (w) emit w->attention(w);
        });
    }
    void enterRoom(int32_t roomId, const std::string&) override {
        QPointer<RoomWindow> w(q);
        QTimer::singleShot(0, q, [w, roomId] {
            if (w) emit w->enterRoomRequested(roomId);
        });
    }
    void refreshUserLists() override { recheckAll(); }
    // Emitted at once, inside the session's call, unlike the signals above; a directly connected
    // slot must not delete the window.
    void lineShown(const ChatLineView& line) override { emit q->lineShown(q, line); }
    void connectionChanged(bool lost) override {
        banner->setVisible(lost);
        if (lost) banner->raise();
    }
    void messageBox(const std::string& title, const std::string& text) override {
        auto* box = new QMessageBox(QMessageBox::Information, u8(title), u8(text), QMessageBox::Ok, q);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // open() returns at once, so the session's call is not held up by the box; the box deletes
        // itself when closed.
        box->open();
    }

    // ---- PhraseSource: the fun-word library of the application folder ----
    std::string GetStr(int32_t number) override { return phrases.GetStr(number); }

    // Missing hall records become ID 0 and default rights, so nothing of an earlier lord or lady
    // stays behind when this runs again.
    void readCastle() {
        const HallData& h = ctx.hall;
        castle.lordId = h.castle ? h.castle->lordId : 0;
        castle.ladyId = h.castle ? h.castle->ladyId : 0;
        castle.lordRights = h.lordRights.value_or(proto::RightsRecord{});
        castle.ladyRights = h.ladyRights.value_or(proto::RightsRecord{});
    }

    // The order is the tab order: buildMemberLists pairs each list with its caption by index.
    std::vector<TCustomUserView*> lists() const { return {uvUser, uvManager, uvMicOrder}; }

    void recheckAll() {
        if (!session) return;
        TUserManage& users = session->users();
        for (int i = 0; i < users.Count(); ++i)
            if (const auto* u = users.UserAt(i))
                for (auto* l : lists()) l->Recheck(*u);
        // One refresh per list after all members are rechecked, not one per member.
        for (auto* l : lists()) l->Refresh();
    }

    // An empty search matches everyone. Otherwise the nickname is compared without regard to case,
    // and the ID as digits: 12 finds the member 5123.
    bool matchesSearch(const proto::UserRecord& u) const {
        if (searchText.isEmpty()) return true;
        const QString needle = searchText.toLower();
        return QString::fromStdString(gbkToUtf8(u.nickname)).toLower().contains(needle) ||
               QString::number(u.userId).contains(needle);
    }
    // Hidden members stay visible to themselves and to those whom the session lets see them.
    bool hiddenAllowed(const proto::UserRecord& u) const {
        return !u.hidden || u.userId == session->ownId() || session->CanSeeHidden(u);
    }

    // Decides for one list whether a member belongs in it. Members no longer in the room fail the
    // Peek test, and tourists pass only where the list shows them.
    void filterMembers(TCustomUserView* list, const proto::UserRecord& u, bool& canAdd) {
        canAdd = session->users().Peek(u.userId) != nullptr && hiddenAllowed(u) && matchesSearch(u) &&
                 (u.levelKind != kLevelTourist || list->showTourist());
    }
    // Temporary administrators hold a role but are left out of the staff list.
    void filterStaff(const proto::UserRecord& u, bool& canAdd) {
        canAdd = u.roleKind != 0 && u.roleKind != kRoleTempAdmin && matchesSearch(u) && hiddenAllowed(u);
    }
    // The queue depends on micKind alone, so neither the search text nor the hidden state removes
    // anyone from it.
    static void filterQueue(const proto::UserRecord& u, bool& canAdd) { canAdd = u.micKind == 6; }

    void memberClicked(int32_t userId) {
        if (userId == session->ownId()) return;
        // The member may have left since the line or panel clicked on was drawn; then the chat
        // target stays as it was.
        if (!session->users().Peek(userId)) {
            chat->ShowSystemMsg(2, kPrivateScreen, "你操作的用户已不在房间！");
            return;
        }
        chatTarget = userId; // chat target and gift receiver
        chat->AddTarget(userId, gbkToUtf8(session->users().Peek(userId)->nickname));
    }

    void openRecharge() {
        const std::string url = gbkToUtf8(ctx.cfg.rechargeUrl(connection.userId, info.roomId));
        if (!url.empty()) QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
    }

    void layoutChildren() {
        const bool alt = ctx.cfg.user().roomLayout;
        // computeRoomLayout returns one rectangle per panel in mics, which the loop below relies
        // on when it indexes L.mics.
        const RoomLayoutRects L = computeRoomLayout(alt, q->width(), q->height(), int(mics.size()), sizes);
        controlBar->setGeometry(L.controlBar);
        siegeBanner->setGeometry(L.siegeBanner);
        runway->setGeometry(L.runway);
        chatFrame->setGeometry(L.chat);
        horn->setGeometry(L.horn);
        gift->setGeometry(L.gift);
        userTabs->setGeometry(L.userTabs);
        // With roomLayout off, ad and videoArea get empty rectangles and are hidden.
        ad->setGeometry(L.ad);
        ad->setVisible(L.adVisible);
        videoArea->setGeometry(L.videoArea);
        videoArea->setVisible(L.videoAreaVisible);
        for (size_t i = 0; i < mics.size(); ++i) {
            mics[i]->setDockedGeometry(L.mics[i]);
            mics[i]->raise();
        }
        // Over the top of the chat panel, where the member looks while typing.
        banner->setGeometry(L.chat.x(), L.chat.y(), L.chat.width(),
                            std::max(banner->minimumHeight(), banner->heightForWidth(L.chat.width())));
        // Comes last, so that no microphone panel raised above ends up over it.
        banner->raise();
    }

    // ---- Builders of the window, in the order the constructor runs them ----

    void readRecords() {
        readCastle();
        // A record that does not decode leaves the default values in place, so the builders that
        // follow can still run.
        if (auto c = proto::RoomConnection::decode(admitted.connection)) connection = *c;
        if (auto i = proto::RoomInfo::decode(admitted.info)) info = *i;
        // Both records must have exactly the expected size; this flag later decides whether the
        // session is started and closed and whether addFavorite does anything.
        recordsValid = admitted.connection.size() == proto::RoomConnection::kSize &&
                       admitted.info.size() == proto::RoomInfo::kSize;
        appDir = QString::fromStdString(ctx.cfg.app().dir());
    }

    void buildChatPanel() {
        chatFrame = new QFrame(q);
        chatFrame->setObjectName("FrameChat");
        auto* chatLayout = new QVBoxLayout(chatFrame);
        chatLayout->setContentsMargins(0, 0, 0, 0);
        FrameChatContext fc{ctx.cfg, &sharedEmotions(ctx.cfg.app().dir()), &phrases, connection.userId,
                            connection.levelKind == kLevelTourist};
        chat = new TFrameChat(fc, chatFrame);
        chat->setObjectName("FrameChatPanel");
        chatLayout->addWidget(chat);
    }

    // The control bar, the panels that later parts of the room fill, the video area and the
    // advertisement picture.
    void buildPanels() {
        controlBar = new TFrameControl(ctx.cfg.app().dir(), nullptr, q);
        siegeBanner = placeholder(q, "FrameAtfd");
        runway = placeholder(q, "FrameLuxury");
        horn = placeholder(q, "FrameLaba");
        gift = placeholder(q, "FrameGift");
        videoArea = new QFrame(q);
        videoArea->setObjectName("pnlVideo");
        videoArea->setStyleSheet("#pnlVideo { background: #202020; }");

        ad = new QLabel(q);
        ad->setObjectName("imgAD");
        ad->setAlignment(Qt::AlignCenter);
        ad->setCursor(Qt::PointingHandCursor);
        const QString adPath = appDir + "Picture/Room/AD.png";
        // Without the picture the label stays blank but still reacts to clicks.
        if (QFileInfo::exists(adPath)) ad->setPixmap(QPixmap(adPath));
        // QLabel has no signal for a plain click, so RoomWindow::eventFilter handles the mouse
        // release.
        ad->installEventFilter(q);
        banner = ui::connectionBannerLabel(q);
    }

    // The three member lists under Tab_User, the search field and the two buttons.
    void buildMemberLists() {
        userTabs = new QWidget(q);
        userTabs->setObjectName("pnlUserTabs");
        auto* tabsLayout = new QVBoxLayout(userTabs);
        tabsLayout->setContentsMargins(0, 0, 0, 0);
        tabsLayout->setSpacing(2);
        tabUser = new QTabWidget(userTabs);
        tabUser->setObjectName("Tab_User");
        uvUser = new TUserView(tabUser);
        uvUser->setObjectName("uvUser");
        uvManager = new TUserView(tabUser);
        uvManager->setObjectName("uvManager");
        uvMicOrder = new TOrderUserView(tabUser);
        uvMicOrder->setObjectName("uvMicOrder");
        const char* formats[] = {"朋友(%1)", "管理(%1)", "麦序(%1)"};
        int tab = 0;
        for (auto* l : lists()) {
            l->setPathRes(appDir + "Picture/User/");
            l->setRowHeight(kRowHeight);
            l->setSelfId(connection.userId);
            // The lambda below captures format and tab by value, because both differ for the next
            // list.
            const QString format = QString::fromUtf8(formats[tab]);
            tabUser->addTab(l, format.arg(0));
            QObject::connect(l, &TCustomUserView::userCountChanged, q,
                             [this, tab, format](int n) { tabUser->setTabText(tab, format.arg(n)); });
            QObject::connect(l, &TCustomUserView::userSelected, q, [this](int32_t id) { memberClicked(id); });
            ++tab;
        }
        uvUser->setShowSelf(true);
        uvUser->setShowTourist(true);
        uvUser->onAddUser = [this](TCustomUserView* s, const proto::UserRecord& u, bool& ok) {
            filterMembers(s, u, ok);
        };
        uvManager->onAddUser = [this](TCustomUserView*, const proto::UserRecord& u, bool& ok) { filterStaff(u, ok); };
        uvMicOrder->onAddUser = [](TCustomUserView*, const proto::UserRecord& u, bool& ok) { filterQueue(u, ok); };
        tabsLayout->addWidget(tabUser, 1);
        buildSearch(tabsLayout);
    }

    void buildSearch(QVBoxLayout* tabsLayout) {
        searchPanel = new QWidget(userTabs);
        searchPanel->setObjectName("pnlSearch");
        auto* searchLayout = new QHBoxLayout(searchPanel);
        searchLayout->setContentsMargins(2, 0, 2, 0);
        searchEdit = new QLineEdit(searchPanel);
        searchEdit->setObjectName("edtSearch");
        searchEdit->setPlaceholderText("用户名或ID");
        searchLayout->addWidget(searchEdit);
        searchPanel->hide();
        tabsLayout->addWidget(searchPanel);

        auto* buttons = new QHBoxLayout;
        buttons->setContentsMargins(2, 0, 2, 2);
        auto* btnSearch = new QPushButton("查找用户", userTabs);
        btnSearch->setObjectName("btnSearch");
        auto* btnWhere = new QPushButton("我在哪", userTabs);
        btnWhere->setObjectName("btnWhere");
        buttons->addWidget(btnSearch);
        buttons->addWidget(btnWhere);
        tabsLayout->addLayout(buttons);

        QObject::connect(btnSearch, &QPushButton::clicked, q, [this] { toggleSearch(); });
        QObject::connect(searchEdit, &QLineEdit::textChanged, q, [this](const QString& t) {
            searchText = t.trimmed();
            recheckAll();
        });
        QObject::connect(btnWhere, &QPushButton::clicked, q, [this] {
            // Looks for oneself only in the tab now in front.
            if (auto* l = qobject_cast<TCustomUserView*>(tabUser->currentWidget())) l->SelectUser(connection.userId);
        });
    }

    void toggleSearch() {
        const bool show = !searchPanel->isVisible();
        // Clearing the field fires textChanged, which empties searchText and brings back the
        // members the search had left out.
        if (!show) searchEdit->clear();
        searchPanel->setVisible(show);
        if (show) searchEdit->setFocus();
    }

    // Needs the chat panel and the member lists, which are handed to the session and its user
    // store here. Impl itself is passed twice, as the receiver of events and as the source of
    // phrases.
    void buildSession() {
        session = std::make_unique<RoomSession>(ctx.cfg, port, ctx.clock, *chat, *this, castle, *this);
        session->WatchLink();
        for (auto* l : lists()) session->users().AttachView(l);
        session->users().SetKingID(castle.lordId);
        session->users().SetQueenID(castle.ladyId);
        q->setWindowTitle("(" + QString::number(info.roomId) + ")" +
                          QString::fromStdString(gbkToUtf8(connection.nickname)));
    }

    // One microphone panel per public microphone, its mode from the microphone-open bit.
    void buildMicPanels() {
        // A count of 5 becomes 3 and a negative one 0.
        const int micCount = std::clamp<int>(info.micCount, 0, kMaxPublicMics);
        for (int i = 0; i < micCount; ++i) {
            auto* p = new TFrameAV(ctx.cfg.app().dir(), q);
            p->setObjectName("AVRecv" + QString::number(i));
            // Each microphone takes two bits of micFlags, and the lower one is tested. A value of
            // 4 (binary 000100) gives the second panel kModeDocked0 and the others kModeDocked1.
            p->SetMode((info.micFlags >> (2 * i)) & 1 ? TFrameAV::kModeDocked0 : TFrameAV::kModeDocked1);
            mics.push_back(p);
        }
        micPanels = std::make_unique<RoomMicPanels>(RoomMicPanels::Setup{
            q, ctx.cfg, ctx.clock, *session, controlBar, mics, chat, [this](int32_t id) { memberClicked(id); }});
        // Right click on a member in a user list: the member menu's microphone items.
        memberMenu = new TMemberMenu(*session, [this] { return micPanels->mic(); }, q);
        for (auto* l : lists())
            QObject::connect(l, &TCustomUserView::userOperated, q,
                             [this](int32_t id, const QPoint& at) { memberMenu->popupFor(id, at); });
    }

    void bindChatEvents() {
        // The callbacks keep a plain pointer to the session, so they may run only while Impl
        // exists. The chat panel, a child widget, is deleted after it.
        RoomSession* s = session.get();
        chat->OnSendChat = [s](int32_t to, bool whisper, const std::string& html, const FontSpec& font, bool autoRe) {
            s->SendChatLine(to, whisper, html, font, autoRe);
        };
        chat->OnSendFunWord = [s](int32_t to, int32_t number) { s->SendFunWord(to, number); };
        chat->OnGame = [s] { s->RollDice(); };
        chat->OnRoomNotice = [s](const std::string& html) { s->PublishNotice(html); };
        chat->OnClickRoomLink = [s](int32_t roomId) { s->ClickRoomLink(roomId, {}); };
        chat->OnFindUser = [s](int32_t id) { return s->users().Peek(id); };
        chat->OnTargetChanged = [this](int32_t id) { chatTarget = id; };
        chat->OnRecharge = [this] { openRecharge(); };
        chat->OnReqPrivateMic = [this](int32_t id) {
            // There is no microphone logic until startConnection attaches it, and none at all with
            // invalid records; the request is then dropped.
            if (RoomMic* m = micPanels->mic()) m->ConnectPrivateMic(id);
        };
    }

    // Connecting the timers does not start them; they run only with valid records. The session
    // starts first, since the microphone logic and the control bar's rights are set up from it
    // afterwards.
    void startConnection() {
        QObject::connect(&tickTimer, &QTimer::timeout, q, [this] { session->onTick(); });
        QObject::connect(&channelTimer, &QTimer::timeout, q, [this] { port.onChannelTimer(); });
        if (recordsValid) {
            session->Start(connection, info);
            micPanels->attach(); // reads the room's microphone count
            const proto::RightsRecord rights = session->MyRights();
            controlBar->SetRights(rights.micKinds, rights.editSettings != 0);
            tickTimer.start(int(RoomSession::kTickMs));
            channelTimer.start(500);
        } else {
            debugMessage("room " + std::to_string(admitted.roomId) + ": room records of the wrong size");
            chat->ShowSystemMsg(2, kPrivateScreen, "房间资料有误，无法进入房间！");
        }
    }

    RoomWindow* q;
    RoomWindowContext ctx;
    AdmittedRoom admitted;
    RoomContext castle;
    proto::RoomConnection connection;
    proto::RoomInfo info;
    bool recordsValid = false;
    CommandLink link;
    CommandLinkPort port;
    LanguageRes phrases;
    std::unique_ptr<RoomSession> session;
    std::unique_ptr<RoomMicPanels> micPanels; // declared after the session: goes first
    QTimer tickTimer;
    QTimer channelTimer;
    RoomPanelSizes sizes;

    QString appDir;
    TFrameChat* chat = nullptr;
    QFrame* chatFrame = nullptr;
    TFrameControl* controlBar = nullptr;
    QFrame* siegeBanner = nullptr;
    QFrame* runway = nullptr;
    QFrame* horn = nullptr;
    QFrame* gift = nullptr;
    QFrame* videoArea = nullptr;
    QLabel* ad = nullptr;
    QLabel* banner = nullptr; // shown while the room server does not answer
    QWidget* userTabs = nullptr;
    QTabWidget* tabUser = nullptr;
    QWidget* searchPanel = nullptr;
    QLineEdit* searchEdit = nullptr;
    TUserView* uvUser = nullptr;
    TMemberMenu* memberMenu = nullptr;
    TUserView* uvManager = nullptr;
    TOrderUserView* uvMicOrder = nullptr;
    // The public panels in microphone order, 0 to 3 of them; the window owns them.
    std::vector<TFrameAV*> mics;

    QString searchText;
    int32_t chatTarget = 0;
};

RoomWindow::RoomWindow(RoomWindowContext context, const AdmittedRoom& room, QWidget* parent)
    : QWidget(parent), d(std::make_unique<Impl>(this, context, room)) {
    setObjectName("frmChatMulti");
    // Each step uses what earlier ones made: the lists need the decoded user ID, the session needs
    // the chat and the lists, and the microphone panels need the session and the control bar.
    d->readRecords();
    d->buildChatPanel();
    d->buildPanels();
    d->buildMemberLists();
    d->buildSession();
    d->buildMicPanels();
    d->bindChatEvents();
    // Looks through existing children, so it comes after all the builders.
    ui::disablePendingFeatures(this);
    d->startConnection();
    resize(960, 640);
    // A hidden widget gets its resize event only when it is shown, so the children are placed here
    // directly.
    applyLayout();
}

RoomWindow::~RoomWindow() {
    // No tick may reach a session that is closing. Close pairs with Start and is skipped if the
    // records were invalid. The lists are detached while they and the session both still exist.
    d->tickTimer.stop();
    d->channelTimer.stop();
    if (d->recordsValid) d->session->Close();
    for (auto* l : d->lists()) d->session->users().DetachView(l);
}

int32_t RoomWindow::roomId() const { return d->admitted.roomId; }

QString RoomWindow::roomName() const { return QString::fromStdString(d->admitted.name); }

RoomSession& RoomWindow::session() { return *d->session; }

RoomMicPanels& RoomWindow::microphones() { return *d->micPanels; }

TMemberMenu& RoomWindow::memberMenu() { return *d->memberMenu; }

void RoomWindow::applyLayout() { d->layoutChildren(); }

// To be called after the castle data in the hall has changed. The IDs are handed to the user store
// again, as buildSession did at first.
void RoomWindow::castleChanged() {
    d->readCastle();
    d->session->users().SetKingID(d->castle.lordId);
    d->session->users().SetQueenID(d->castle.ladyId);
}

void RoomWindow::addFavorite() {
    if (d->recordsValid) d->session->CollectRoom();
}

void RoomWindow::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    d->layoutChildren();
}

bool RoomWindow::eventFilter(QObject* watched, QEvent* e) {
    if (watched == d->ad && e->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) {
        d->openRecharge();
        return true;
    }
    return QWidget::eventFilter(watched, e);
}

} // namespace vel
