// The room window and its member lists: list order (lord, lady, sort order, user ID), the
// queue list's moves, both window arrangements for a table of window sizes, and a live room
// on communityd (own loopback address) with members entering, chatting, searching and leaving.
//
// Screenshots of the live room go to $ROOM_GUI_SHOTS when it is set.

// The system's headers first: they use names that Qt keeps as macros (slots, emit).
#include "core/codecs.h"
#include "core/gbk.h"
#include "hall/hall_session.h"
#include "net/command_link.h"
#include "net/command_port.h"
#include "room/room_session.h"
#include "server/communityd.h"
#include "support/null_room_views.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "ui/chat/frame_chat.h"
#include "chat_test_util.h"
#include "hall_member.h"
#include "ui/room/frame_av.h"
#include "ui/room/room_layout.h"
#include "ui/room/room_window.h"
#include "ui/room/user_view.h"

using namespace vel;

namespace {

proto::UserRecord member(int32_t id, int16_t levelOrder, const char* nick = "m") {
    proto::UserRecord u;
    u.userId = id;
    u.nickname = gbk(nick);
    u.levelKind = 15;
    u.level.order = levelOrder;
    return u;
}

// ---- A headless member: hall session (sign-in, entry) and, once admitted, a room session ----

struct Member : test::HallMember {
    Member(uint32_t server, int32_t id, const char* password, const std::string& appDir)
        : HallMember(server, id, password, appDir), roomLink(cipher, clock), roomPort(roomLink) {}
    ~Member() {
        if (room) room->Close();
        hall->signOut();
    }
    void pump() {
        hall->onTick();
        if (room) room->onTick();
    }
    // Joins the room headless.
    void join() {
        auto c = proto::RoomConnection::decode(view.admitted.back().connection);
        auto i = proto::RoomInfo::decode(view.admitted.back().info);
        room = std::make_unique<RoomSession>(cfg, roomPort, clock, quiet, quiet, castle, quiet);
        room->Start(*c, *i);
    }

    CommandLink roomLink;
    CommandLinkPort roomPort;
    test::NullRoomViews quiet;
    RoomContext castle;
    std::unique_ptr<RoomSession> room;
};

std::string demoSeed() {
    std::ifstream in(DEMO_SEED_PATH, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

class RoomWindowTest : public QObject {
    Q_OBJECT
public slots:
    void handleUrl(const QUrl& url) { openedUrls << url.toString(); }

private slots:
    void listOrder_data();
    void listOrder();
    void lordAndLady();
    void queueMoves();
    void layoutTable_data();
    void layoutTable();
    void windowFollowsLayoutSetting();
    void liveRoom();

private:
    // Pumps the event loop and the headless members until done() or about 15 s.
    template <class F>
    bool pumpUntil(F done, std::vector<Member*> members = {}) {
        for (int i = 0; i < 3000; ++i) {
            QCoreApplication::processEvents();
            for (auto* m : members) m->pump();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }
    QStringList openedUrls;
};

// Members added in any order come out by display sort order, equal orders by user ID; an
// owner grade (role code 5..12) sorts by the role's order, any other role by the level's.
void RoomWindowTest::listOrder_data() {
    QTest::addColumn<QList<int>>("addOrder");
    QTest::addColumn<QList<int>>("expected");
    // IDs 1..6 below have these orders: 1:50 2:50 3:20 4:role 7 with order 2 5:role 13 6:60
    QTest::newRow("ascending ids") << QList<int>{1, 2, 3, 4, 5, 6} << QList<int>{4, 3, 5, 1, 2, 6};
    QTest::newRow("descending ids") << QList<int>{6, 5, 4, 3, 2, 1} << QList<int>{4, 3, 5, 1, 2, 6};
    QTest::newRow("mixed") << QList<int>{2, 6, 4, 1, 5, 3} << QList<int>{4, 3, 5, 1, 2, 6};
}

void RoomWindowTest::listOrder() {
    QFETCH(QList<int>, addOrder);
    QFETCH(QList<int>, expected);
    std::vector<proto::UserRecord> recs = {member(1, 50), member(2, 50), member(3, 20),
                                           member(4, 90), member(5, 40), member(6, 60)};
    recs[3].roleKind = 5, recs[3].role.code = 7, recs[3].role.order = 2;  // owner grade: role order 2
    recs[4].roleKind = 13, recs[4].role.code = 13, recs[4].role.order = 1; // administrator: level order 40
    TUserView view;
    QList<int> counts;
    connect(&view, &TCustomUserView::userCountChanged, [&](int n) { counts << n; });
    proto::UserRecord everybody; // the "大家" pseudo-member never shows
    view.Add(everybody);
    for (int id : addOrder) view.Add(recs[size_t(id - 1)]);
    QList<int> got;
    for (int32_t id : view.userIds()) got << id;
    QCOMPARE(got, expected);
    QCOMPARE(counts, (QList<int>{1, 2, 3, 4, 5, 6}));
    view.Remove(3);
    QCOMPARE(counts.back(), 5);
    view.Remove(3); // absent: nothing
    QCOMPARE(counts.size(), 7);
}

// The lord goes to the top even when he enters after ten members, the lady right below
// him; naming a new lord puts the old one back among the others.
void RoomWindowTest::lordAndLady() {
    std::vector<proto::UserRecord> recs;
    for (int i = 1; i <= 12; ++i) recs.push_back(member(100 + i, int16_t(i * 5)));
    TUserView view;
    view.SetKingID(111);
    view.SetQueenID(112);
    for (int i = 0; i < 10; ++i) view.Add(recs[size_t(i)]);
    view.Add(recs[10]); // the lord, sort order 55: would be last
    QCOMPARE(view.userIds().front(), 111);
    view.Add(recs[11]); // the lady
    QCOMPARE(view.userIds()[0], 111);
    QCOMPARE(view.userIds()[1], 112);

    view.SetKingID(105); // a new lord among those present
    QCOMPARE(view.userIds()[0], 105);
    QCOMPARE(view.userIds()[1], 112);
    QCOMPARE(view.userIds().back(), 111); // the old lord back in place (order 55, last but the lady)
    view.SetQueenID(0);
    QCOMPARE(view.userIds()[0], 105);
    view.SetQueenID(101); // the lady moves up, below the lord
    QCOMPARE(view.userIds()[0], 105);
    QCOMPARE(view.userIds()[1], 101);
}

void RoomWindowTest::queueMoves() {
    std::vector<proto::UserRecord> recs = {member(5, 1), member(3, 2), member(9, 3), member(7, 4)};
    TOrderUserView queue;
    for (const auto& r : recs) queue.Add(r); // queue order, not sort order
    QCOMPARE(queue.userIds(), (std::vector<int32_t>{5, 3, 9, 7}));
    struct Step { int32_t id; int move; std::vector<int32_t> after; };
    const Step steps[] = {
        {9, TOrderUserView::MoveTop, {9, 5, 3, 7}},    {9, TOrderUserView::MoveUp, {9, 5, 3, 7}},
        {5, TOrderUserView::MoveDown, {9, 3, 5, 7}},   {7, TOrderUserView::MoveDown, {9, 3, 5, 7}},
        {9, TOrderUserView::MoveBottom, {3, 5, 7, 9}}, {7, TOrderUserView::MoveUp, {3, 7, 5, 9}},
        {42, TOrderUserView::MoveTop, {3, 7, 5, 9}},
    };
    for (const auto& s : steps) {
        queue.Move(s.id, s.move);
        QCOMPARE(queue.userIds(), s.after);
    }
}

// Both arrangements for a few window sizes (panel heights: control bar 56, siege banner 24,
// runway 30, gift 200, advertisement 60; horn 230 x 138).
void RoomWindowTest::layoutTable_data() {
    QTest::addColumn<bool>("alt");
    QTest::addColumn<QSize>("window");
    QTest::addColumn<int>("mics");
    QTest::addColumn<QList<QRect>>("rects"); // control bar, banner, runway, chat, horn, gift, tabs, ad, video
    QTest::addColumn<QList<QRect>>("micRects");
    QTest::newRow("column 1000x700") << false << QSize(1000, 700) << 3
        << QList<QRect>{{1, 643, 234, 56}, {237, 1, 530, 24}, {237, 27, 530, 30}, {237, 59, 530, 640},
                        {769, 561, 230, 138}, {769, 359, 230, 200}, {769, 1, 230, 356}, {}, {}}
        << QList<QRect>{{1, 1, 234, 210}, {1, 215, 234, 210}, {1, 429, 234, 210}};
    QTest::newRow("column 800x600 one mic") << false << QSize(800, 600) << 1
        << QList<QRect>{{1, 543, 190, 56}, {193, 1, 374, 24}, {193, 27, 374, 30}, {193, 59, 374, 540},
                        {569, 461, 230, 138}, {569, 259, 230, 200}, {569, 1, 230, 256}, {}, {}}
        << QList<QRect>{{1, 1, 190, 174}};
    QTest::newRow("row 1200x800") << true << QSize(1200, 800) << 3
        << QList<QRect>{{1, 743, 222, 56}, {225, 281, 974, 24}, {1, 1, 1198, 30}, {225, 307, 742, 492},
                        {969, 571, 230, 228}, {969, 307, 230, 200}, {1, 32, 222, 710}, {969, 509, 230, 60},
                        {225, 32, 974, 247}}
        << QList<QRect>{{290, 32, 278, 246}, {573, 32, 278, 246}, {856, 32, 278, 246}};
    QTest::newRow("row 900x800 sized by width") << true << QSize(900, 800) << 3
        << QList<QRect>{{1, 743, 222, 56}, {225, 227, 674, 24}, {1, 1, 898, 30}, {225, 253, 442, 546},
                        {669, 517, 230, 282}, {669, 253, 230, 200}, {1, 32, 222, 710}, {669, 455, 230, 60},
                        {225, 32, 674, 193}}
        << QList<QRect>{{236, 32, 214, 192}, {455, 32, 214, 192}, {674, 32, 214, 192}};
}

void RoomWindowTest::layoutTable() {
    QFETCH(bool, alt);
    QFETCH(QSize, window);
    QFETCH(int, mics);
    QFETCH(QList<QRect>, rects);
    QFETCH(QList<QRect>, micRects);
    const RoomLayoutRects L = computeRoomLayout(alt, window.width(), window.height(), mics);
    const QList<QRect> got{L.controlBar, L.siegeBanner, L.runway, L.chat, L.horn, L.gift, L.userTabs,
                           alt ? L.ad : QRect(), alt ? L.videoArea : QRect()};
    QCOMPARE(got, rects);
    QCOMPARE(QList<QRect>(L.mics.begin(), L.mics.end()), micRects);
    QCOMPARE(L.adVisible, alt);
    QCOMPARE(L.videoAreaVisible, alt);
}

// A window from fabricated records (its server address has no server) follows the
// RoomLayout setting when the hall applies it, and on every resize.
void RoomWindowTest::windowFollowsLayoutSetting() {
    QTemporaryDir app;
    TvelChatCFG cfg(app.path().toStdString(), test::noServerList());
    cfg.load();
    cfg.setCurrentUserId(4242); // the arrangement is a per-user setting
    QDir().mkpath(QString::fromStdString(cfg.userFolder(4242)));
    TEncrypt cipher;
    HallData hall;
    proto::RoomConnection c;
    c.userId = 4242;
    c.nickname = gbk("测试员");
    proto::RoomInfo info;
    info.roomId = 77;
    info.name = gbk("布局");
    info.micCount = 3;
    info.micFlags = 0b010001; // microphones 0 and 2 open
    info.portSelector = 1;
    info.serverAddress = 127 | 79 << 8 | 2 << 16 | 9u << 24;
    AdmittedRoom room{77, "布局", c.encode(), info.encode()};

    for (bool alt : {false, true}) {
        cfg.setRoomLayout(alt);
        RoomWindow w(RoomWindowContext{cfg, cipher, SystemClock::instance(), hall}, room);
        QCOMPARE(w.windowTitle(), QString("(77)测试员"));
        QCOMPARE(w.findChild<TFrameAV*>("AVRecv0")->mode(), 0); // open
        QCOMPARE(w.findChild<TFrameAV*>("AVRecv1")->mode(), 1);
        QCOMPARE(w.findChild<TFrameAV*>("AVRecv2")->mode(), 0);
        QVERIFY(!w.findChild<TFrameAV*>("AVRecv3"));
        for (QSize size : {QSize(1000, 700), QSize(1200, 800)}) {
            w.resize(size);
            w.show();
            QCoreApplication::processEvents();
            const RoomLayoutRects L = computeRoomLayout(alt, size.width(), size.height(), 3);
            QCOMPARE(w.findChild<QWidget*>("FrameControl")->geometry(), L.controlBar);
            QCOMPARE(w.findChild<QWidget*>("FrameChat")->geometry(), L.chat);
            QCOMPARE(w.findChild<QWidget*>("FrameLaba")->geometry(), L.horn);
            QCOMPARE(w.findChild<QWidget*>("pnlUserTabs")->geometry(), L.userTabs);
            QCOMPARE(w.findChild<QWidget*>("AVRecv2")->geometry(), L.mics[2]);
            QCOMPARE(w.findChild<QWidget*>("imgAD")->isVisible(), alt);
            QCOMPARE(w.findChild<QWidget*>("pnlVideo")->isVisible(), alt);
        }
        // The hall switches the arrangement: the window follows at once.
        cfg.setRoomLayout(!alt);
        w.applyLayout();
        QCOMPARE(w.findChild<QWidget*>("pnlUserTabs")->geometry(), computeRoomLayout(!alt, 1200, 800, 3).userTabs);
    }
}

// The real path: sign in, enter room 1001 of the demo site, open the window; members come
// and go, the lists, counts and chat panel follow; the window's close leaves the room.
void RoomWindowTest::liveRoom() {
    const uint32_t address = 127 | 79 << 8 | 41 << 16 | 1u << 24;
    FakeClock serverClock(5000);
    server::CommunitydOptions o;
    o.config.address = address;
    o.config.addressText = "127.79.41.1";
    o.seedSql = demoSeed();
    o.http = false;
    server::Communityd server(o, serverClock);
    server.start();

    QTemporaryDir app;
    {
        std::ofstream ini(app.filePath("Config.ini").toStdString());
        ini << "[ServerHall]\nrechargestr=http://pay.example/r?u=[UserID]&room=[RoomID]\n";
    }
    // The shipped pictures, style sheet and page scripts the room window reads.
    for (const char* sub : {"Picture", "CSS", "js", "Phrase"}) {
        const std::string shipped = std::string(SOURCE_DATA_DIR) + "/" + sub;
        if (std::filesystem::exists(shipped))
            std::filesystem::create_directory_symlink(shipped, app.filePath(sub).toStdString());
    }
    const std::string dir = app.path().toStdString();

    Member me(address, 10003, "pass123", dir);
    QVERIFY(pumpUntil([&] { return me.hall->state() == HallSession::State::SignedIn; }, {&me}));
    me.hall->enterRoomFromRoom(1001);
    QVERIFY(pumpUntil([&] { return !me.view.admitted.empty(); }, {&me}));

    auto window = std::make_unique<RoomWindow>(
        RoomWindowContext{me.cfg, me.cipher, SystemClock::instance(), me.hall->data()}, me.view.admitted.back());
    window->resize(1000, 700);
    window->show();
    auto* users = window->findChild<TUserView*>("uvUser");
    auto* staff = window->findChild<TUserView*>("uvManager");
    auto* tabs = window->findChild<QTabWidget*>("Tab_User");
    auto* chat = window->findChild<TFrameChat*>();
    QVERIFY(users && staff && tabs && chat);
    QVERIFY(test::waitReady(*chat->publicView()) && test::waitReady(*chat->privateView()));
    // Everything both chat screens show, as text.
    auto chatText = [&] { return test::bodyText(*chat->publicView()) + "\n" + test::bodyText(*chat->privateView()); };
    QCOMPARE(window->windowTitle(), QString("(1001)小明"));

    // Joined: the member alone, the welcome and the notice on the private screen.
    QVERIFY(pumpUntil([&] { return users->count() == 1; }, {&me}));
    QCOMPARE(tabs->tabText(0), QString("朋友(1)"));
    QCOMPARE(tabs->tabText(1), QString("管理(0)"));
    QCOMPARE(tabs->tabText(2), QString("麦序(0)"));
    QVERIFY(pumpUntil([&] { return chatText().contains("欢迎来到欢乐大厅"); }, {&me}));
    QVERIFY(pumpUntil([&] { return chatText().contains("大家好，我是房主阿福。"); }, {&me}));

    // The owner (role 房主, order 2) and an administrator (VIP level, order 20) enter.
    Member owner(address, 10000, "owner123", dir);
    Member admin(address, 10002, "vip123", dir);
    std::vector<Member*> all{&me, &owner, &admin};
    QVERIFY(pumpUntil([&] { return owner.hall->state() == HallSession::State::SignedIn &&
                                   admin.hall->state() == HallSession::State::SignedIn; }, all));
    owner.hall->enterRoomFromRoom(1001);
    admin.hall->enterRoomFromRoom(1001);
    QVERIFY(pumpUntil([&] { return !owner.view.admitted.empty() && !admin.view.admitted.empty(); }, all));
    owner.join();
    QVERIFY(pumpUntil([&] { return users->count() == 2; }, all));
    admin.join();
    QVERIFY(pumpUntil([&] { return users->count() == 3; }, all));
    QCOMPARE(users->userIds(), (std::vector<int32_t>{10000, 10002, 10003}));
    QCOMPARE(staff->userIds(), (std::vector<int32_t>{10000, 10002}));
    QCOMPARE(tabs->tabText(0), QString("朋友(3)"));
    QCOMPARE(tabs->tabText(1), QString("管理(2)"));
    QVERIFY(pumpUntil([&] { return chatText().contains("阿福(10000)") && chatText().contains("进入房间"); }, all));
    QVERIFY(pumpUntil([&] { return chatText().contains("小龙(10002)"); }, all));

    // A public line from the owner reaches the chat panel as plain text.
    owner.room->SendChatLine(0, false, "<b>晚上好</b> &lt;everyone&gt;", FontSpec{"宋体", 10, 0, 0}, false);
    QVERIFY(pumpUntil([&] { return chatText().contains("晚上好 <everyone>"); }, all));

    // Search by ID part and by nickname; hiding the search panel shows everyone again.
    auto* search = window->findChild<QPushButton*>("btnSearch");
    auto* edit = window->findChild<QLineEdit*>("edtSearch");
    QTest::mouseClick(search, Qt::LeftButton);
    QVERIFY(edit->isVisible());
    edit->setText(" 02 ");
    QCOMPARE(users->userIds(), (std::vector<int32_t>{10002}));
    QCOMPARE(tabs->tabText(0), QString("朋友(1)"));
    QCOMPARE(staff->userIds(), (std::vector<int32_t>{10002}));
    edit->setText("小明");
    QCOMPARE(users->userIds(), (std::vector<int32_t>{10003}));
    QTest::mouseClick(search, Qt::LeftButton);
    QVERIFY(edit->text().isEmpty());
    QCOMPARE(users->userIds(), (std::vector<int32_t>{10000, 10002, 10003}));

    // Where am I: the own row of the current tab is selected.
    QTest::mouseClick(window->findChild<QPushButton*>("btnWhere"), Qt::LeftButton);
    QCOMPARE(users->selectedUserId(), 10003);

    // The advertisement picture opens the recharge page for this member and room.
    QDesktopServices::setUrlHandler("http", this, "handleUrl");
    me.cfg.setRoomLayout(true);
    window->applyLayout();
    QTest::mouseClick(window->findChild<QWidget*>("imgAD"), Qt::LeftButton);
    QDesktopServices::unsetUrlHandler("http");
    QCOMPARE(openedUrls, QStringList{"http://pay.example/r?u=10003&room=1001"});

    if (qEnvironmentVariableIsSet("ROOM_GUI_SHOTS")) {
        const QString shots = qEnvironmentVariable("ROOM_GUI_SHOTS");
        QDir().mkpath(shots);
        window->grab().save(shots + "/room_row_layout.png");
        me.cfg.setRoomLayout(false);
        window->applyLayout();
        window->grab().save(shots + "/room_column_layout.png");
    }

    // The administrator leaves: his row goes and the chat says so.
    admin.room->Close();
    QVERIFY(pumpUntil([&] { return users->count() == 2; }, all));
    QCOMPARE(tabs->tabText(1), QString("管理(1)"));
    QVERIFY(pumpUntil([&] { return chatText().contains("小龙(10002) 离开房间"); }, all));

    // Closing the window leaves the room: the owner sees the member go.
    QVERIFY(owner.room->users().Peek(10003));
    window.reset();
    QVERIFY(pumpUntil([&] { return owner.room->users().Peek(10003) == nullptr; }, {&owner, &me}));
    server.stop();
}

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    RoomWindowTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "room_window_test.moc"
