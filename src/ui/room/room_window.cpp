#include "ui/room/room_window.h"

#include "chat/language_res.h"
#include "core/gbk.h"
#include "core/log.h"
#include "net/command_link.h"
#include "net/command_port.h"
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
#include "ui/chat/web_view.h"
#include "ui/room/room_layout.h"
#include "ui/room/user_view.h"

namespace vel {

namespace {

// The room window shows at most three public microphone panels (the room's microphone
// flags describe three); a larger count from the room record is cut to that.
constexpr int kMaxPublicMics = 3;
constexpr int kRowHeight = 34;

QString u8(const std::string& s) { return QString::fromStdString(s); }

// A panel that a later part of the room fills: a framed box of the right size.
QFrame* placeholder(QWidget* parent, const char* name, const QString& caption) {
    auto* f = new QFrame(parent);
    f->setObjectName(name);
    f->setFrameShape(QFrame::StyledPanel);
    auto* l = new QVBoxLayout(f);
    l->setContentsMargins(2, 2, 2, 2);
    auto* text = new QLabel(caption, f);
    text->setAlignment(Qt::AlignCenter);
    text->setStyleSheet("color: gray;");
    l->addWidget(text);
    return f;
}

} // namespace

struct RoomWindow::Impl final : RoomEvents, PhraseSource {
    Impl(RoomWindow* owner, RoomWindowContext c, const AdmittedRoom& room)
        : q(owner), ctx(c), admitted(room), link(c.cipher, c.clock), port(link), phrases(c.cfg.app()) {}

    // ---- RoomEvents (signals leave the tick first: the hall may free the window) ----
    void leave(int32_t roomId, const std::string& message) override {
        QPointer<RoomWindow> w(q);
        const QString text = u8(message);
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
    void messageBox(const std::string& title, const std::string& text) override {
        auto* box = new QMessageBox(QMessageBox::Information, u8(title), u8(text), QMessageBox::Ok, q);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }

    // ---- PhraseSource: the fun-word library of the application folder ----
    std::string GetStr(int32_t number) override { return phrases.GetStr(number); }

    void readCastle() {
        const HallData& h = ctx.hall;
        castle.lordId = h.castle ? h.castle->lordId : 0;
        castle.ladyId = h.castle ? h.castle->ladyId : 0;
        castle.lordRights = h.lordRights.value_or(proto::RightsRecord{});
        castle.ladyRights = h.ladyRights.value_or(proto::RightsRecord{});
    }

    std::vector<TCustomUserView*> lists() const { return {uvUser, uvManager, uvMicOrder}; }

    void recheckAll() {
        if (!session) return;
        TUserManage& users = session->users();
        for (int i = 0; i < users.Count(); ++i)
            if (const auto* u = users.UserAt(i))
                for (auto* l : lists()) l->Recheck(*u);
        for (auto* l : lists()) l->Refresh();
    }

    bool matchesSearch(const proto::UserRecord& u) const {
        if (searchText.isEmpty()) return true;
        const QString needle = searchText.toLower();
        return QString::fromStdString(gbkToUtf8(u.nickname)).toLower().contains(needle) ||
               QString::number(u.userId).contains(needle);
    }
    bool hiddenAllowed(const proto::UserRecord& u) const {
        return !u.hidden || u.userId == session->ownId() || session->CanSeeHidden(u);
    }

    void filterMembers(TCustomUserView* list, const proto::UserRecord& u, bool& canAdd) {
        canAdd = session->users().Peek(u.userId) != nullptr && hiddenAllowed(u) && matchesSearch(u) &&
                 (u.levelKind != kLevelTourist || list->showTourist());
    }
    void filterStaff(const proto::UserRecord& u, bool& canAdd) {
        canAdd = u.roleKind != 0 && u.roleKind != kRoleTempAdmin && matchesSearch(u) && hiddenAllowed(u);
    }
    static void filterQueue(const proto::UserRecord& u, bool& canAdd) { canAdd = u.micKind == 6; }

    void memberClicked(int32_t userId) {
        if (userId == session->ownId()) return;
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
        const RoomLayoutRects L = computeRoomLayout(alt, q->width(), q->height(), int(mics.size()), sizes);
        controlBar->setGeometry(L.controlBar);
        siegeBanner->setGeometry(L.siegeBanner);
        runway->setGeometry(L.runway);
        chatFrame->setGeometry(L.chat);
        horn->setGeometry(L.horn);
        gift->setGeometry(L.gift);
        userTabs->setGeometry(L.userTabs);
        ad->setGeometry(L.ad);
        ad->setVisible(L.adVisible);
        videoArea->setGeometry(L.videoArea);
        videoArea->setVisible(L.videoAreaVisible);
        for (size_t i = 0; i < mics.size(); ++i) {
            mics[i]->setGeometry(L.mics[i]);
            mics[i]->raise();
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
    QTimer tickTimer;
    QTimer channelTimer;
    RoomPanelSizes sizes;

    TFrameChat* chat = nullptr;
    QFrame* chatFrame = nullptr;
    QFrame* controlBar = nullptr;
    QFrame* siegeBanner = nullptr;
    QFrame* runway = nullptr;
    QFrame* horn = nullptr;
    QFrame* gift = nullptr;
    QFrame* videoArea = nullptr;
    QLabel* ad = nullptr;
    QWidget* userTabs = nullptr;
    QTabWidget* tabUser = nullptr;
    QWidget* searchPanel = nullptr;
    QLineEdit* searchEdit = nullptr;
    TUserView* uvUser = nullptr;
    TUserView* uvManager = nullptr;
    TOrderUserView* uvMicOrder = nullptr;
    std::vector<QFrame*> mics;

    QString searchText;
    int32_t chatTarget = 0;
};

RoomWindow::RoomWindow(RoomWindowContext context, const AdmittedRoom& room, QWidget* parent)
    : QWidget(parent), d(std::make_unique<Impl>(this, context, room)) {
    setObjectName("frmChatMulti");
    d->readCastle();
    if (auto c = proto::RoomConnection::decode(room.connection)) d->connection = *c;
    if (auto i = proto::RoomInfo::decode(room.info)) d->info = *i;
    d->recordsValid = room.connection.size() == proto::RoomConnection::kSize &&
                      room.info.size() == proto::RoomInfo::kSize;
    const QString app = QString::fromStdString(context.cfg.app().dir());

    // ---- Panels ----
    d->chatFrame = new QFrame(this);
    d->chatFrame->setObjectName("FrameChat");
    auto* chatLayout = new QVBoxLayout(d->chatFrame);
    chatLayout->setContentsMargins(0, 0, 0, 0);
    {
        FrameChatContext fc{context.cfg, &sharedEmotions(context.cfg.app().dir()), &d->phrases, d->connection.userId,
                            d->connection.levelKind == kLevelTourist};
        d->chat = new TFrameChat(fc, d->chatFrame);
        d->chat->setObjectName("FrameChatPanel");
    }
    chatLayout->addWidget(d->chat);

    d->controlBar = placeholder(this, "FrameControl", "TFrameControl");
    d->siegeBanner = placeholder(this, "FrameAtfd", "TFrameAtfd");
    d->runway = placeholder(this, "FrameLuxury", "TFrameLuxury");
    d->horn = placeholder(this, "FrameLaba", "TFrameLaba");
    d->gift = placeholder(this, "FrameGift", "TFrameGift");
    d->videoArea = new QFrame(this);
    d->videoArea->setObjectName("pnlVideo");
    d->videoArea->setStyleSheet("#pnlVideo { background: #202020; }");

    d->ad = new QLabel(this);
    d->ad->setObjectName("imgAD");
    d->ad->setAlignment(Qt::AlignCenter);
    d->ad->setCursor(Qt::PointingHandCursor);
    const QString adPath = app + "Picture/Room/AD.png";
    if (QFileInfo::exists(adPath)) d->ad->setPixmap(QPixmap(adPath));
    d->ad->installEventFilter(this);

    // ---- Member lists under Tab_User ----
    d->userTabs = new QWidget(this);
    d->userTabs->setObjectName("pnlUserTabs");
    auto* tabsLayout = new QVBoxLayout(d->userTabs);
    tabsLayout->setContentsMargins(0, 0, 0, 0);
    tabsLayout->setSpacing(2);
    d->tabUser = new QTabWidget(d->userTabs);
    d->tabUser->setObjectName("Tab_User");
    d->uvUser = new TUserView(d->tabUser);
    d->uvUser->setObjectName("uvUser");
    d->uvManager = new TUserView(d->tabUser);
    d->uvManager->setObjectName("uvManager");
    d->uvMicOrder = new TOrderUserView(d->tabUser);
    d->uvMicOrder->setObjectName("uvMicOrder");
    const char* formats[] = {"朋友(%1)", "管理(%1)", "麦序(%1)"};
    int tab = 0;
    for (auto* l : d->lists()) {
        l->setPathRes(app + "Picture/User/");
        l->setRowHeight(kRowHeight);
        l->setSelfId(d->connection.userId);
        const QString format = QString::fromUtf8(formats[tab]);
        d->tabUser->addTab(l, format.arg(0));
        connect(l, &TCustomUserView::userCountChanged, this,
                [this, tab, format](int n) { d->tabUser->setTabText(tab, format.arg(n)); });
        connect(l, &TCustomUserView::userSelected, this, [this](int32_t id) { d->memberClicked(id); });
        ++tab;
    }
    d->uvUser->setShowSelf(true);
    d->uvUser->setShowTourist(true);
    d->uvUser->onAddUser = [this](TCustomUserView* s, const proto::UserRecord& u, bool& ok) {
        d->filterMembers(s, u, ok);
    };
    d->uvManager->onAddUser = [this](TCustomUserView*, const proto::UserRecord& u, bool& ok) { d->filterStaff(u, ok); };
    d->uvMicOrder->onAddUser = [](TCustomUserView*, const proto::UserRecord& u, bool& ok) { Impl::filterQueue(u, ok); };
    tabsLayout->addWidget(d->tabUser, 1);

    d->searchPanel = new QWidget(d->userTabs);
    d->searchPanel->setObjectName("pnlSearch");
    auto* searchLayout = new QHBoxLayout(d->searchPanel);
    searchLayout->setContentsMargins(2, 0, 2, 0);
    d->searchEdit = new QLineEdit(d->searchPanel);
    d->searchEdit->setObjectName("edtSearch");
    d->searchEdit->setPlaceholderText("用户名或ID");
    searchLayout->addWidget(d->searchEdit);
    d->searchPanel->hide();
    tabsLayout->addWidget(d->searchPanel);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(2, 0, 2, 2);
    auto* btnSearch = new QPushButton("查找用户", d->userTabs);
    btnSearch->setObjectName("btnSearch");
    auto* btnWhere = new QPushButton("我在哪", d->userTabs);
    btnWhere->setObjectName("btnWhere");
    buttons->addWidget(btnSearch);
    buttons->addWidget(btnWhere);
    tabsLayout->addLayout(buttons);

    connect(btnSearch, &QPushButton::clicked, this, [this] {
        const bool show = !d->searchPanel->isVisible();
        if (!show) d->searchEdit->clear();
        d->searchPanel->setVisible(show);
        if (show) d->searchEdit->setFocus();
    });
    connect(d->searchEdit, &QLineEdit::textChanged, this, [this](const QString& t) {
        d->searchText = t.trimmed();
        d->recheckAll();
    });
    connect(btnWhere, &QPushButton::clicked, this, [this] {
        if (auto* l = qobject_cast<TCustomUserView*>(d->tabUser->currentWidget())) l->SelectUser(d->connection.userId);
    });

    // ---- Session ----
    d->session = std::make_unique<RoomSession>(context.cfg, d->port, context.clock, *d->chat, *d, d->castle, *d);
    for (auto* l : d->lists()) d->session->users().AttachView(l);
    d->session->users().SetKingID(d->castle.lordId);
    d->session->users().SetQueenID(d->castle.ladyId);

    setWindowTitle("(" + QString::number(d->info.roomId) + ")" + QString::fromStdString(gbkToUtf8(d->connection.nickname)));

    // One microphone panel per public microphone, mode from the microphone-open bit.
    const int micCount = std::clamp<int>(d->info.micCount, 0, kMaxPublicMics);
    for (int i = 0; i < micCount; ++i) {
        auto* p = placeholder(this, "", "麦" + QString::number(i + 1));
        p->setObjectName("AVRecv" + QString::number(i));
        p->setProperty("mode", (d->info.micFlags >> (2 * i)) & 1);
        p->setStyleSheet("QFrame { background: #303030; } QLabel { color: #a0a0a0; }");
        d->mics.push_back(p);
    }

    // ---- The chat panel's events ----
    TFrameChat* chat = d->chat;
    RoomSession* session = d->session.get();
    chat->OnSendChat = [session](int32_t to, bool whisper, const std::string& html, const FontSpec& font, bool autoRe) {
        session->SendChatLine(to, whisper, html, font, autoRe);
    };
    chat->OnSendFunWord = [session](int32_t to, int32_t number) { session->SendFunWord(to, number); };
    chat->OnGame = [session] { session->RollDice(); };
    chat->OnRoomNotice = [session](const std::string& html) { session->PublishNotice(html); };
    chat->OnClickRoomLink = [session](int32_t roomId) { session->ClickRoomLink(roomId, {}); };
    chat->OnFindUser = [session](int32_t id) { return session->users().Peek(id); };
    chat->OnTargetChanged = [this](int32_t id) { d->chatTarget = id; };
    chat->OnRecharge = [this] { d->openRecharge(); };

    connect(&d->tickTimer, &QTimer::timeout, this, [this] { d->session->onTick(); });
    connect(&d->channelTimer, &QTimer::timeout, this, [this] { d->port.onChannelTimer(); });
    if (d->recordsValid) {
        d->session->Start(d->connection, d->info);
        d->tickTimer.start(int(RoomSession::kTickMs));
        d->channelTimer.start(500);
    } else {
        debugMessage("room " + std::to_string(room.roomId) + ": room records of the wrong size");
        d->chat->ShowSystemMsg(2, kPrivateScreen, "房间资料有误，无法进入房间！");
    }
    resize(960, 640);
    applyLayout();
}

RoomWindow::~RoomWindow() {
    d->tickTimer.stop();
    d->channelTimer.stop();
    if (d->recordsValid) d->session->Close();
    for (auto* l : d->lists()) d->session->users().DetachView(l);
}

int32_t RoomWindow::roomId() const { return d->admitted.roomId; }

QString RoomWindow::roomName() const { return QString::fromStdString(d->admitted.name); }

RoomSession& RoomWindow::session() { return *d->session; }

void RoomWindow::applyLayout() { d->layoutChildren(); }

void RoomWindow::castleChanged() {
    d->readCastle();
    d->session->users().SetKingID(d->castle.lordId);
    d->session->users().SetQueenID(d->castle.ladyId);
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
