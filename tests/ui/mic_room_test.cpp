// The room window's microphone panels driven by the room's microphone commands, without a
// server (the commands are handed to the session as if received): a member on a public
// microphone is shown and subscribed, an index beyond the panels changes nothing, the mute
// switch reaches public and private panels, private panels cascade 20 pixels apart and
// close from their picture and when the member leaves, one's own public microphone starts
// the sender once with the view registered, the microphone switch and the own panel's
// switches decide what is sent, a confirmation request opens the request window.
//
// Screenshots (room with a member on microphone 1 and his spectrum, control bar menus of an
// owner and of a plain member, private panels, the request window) go to $ROOM_GUI_SHOTS.
#include "core/gbk.h"
#include "media/audio_spectrum.h"
#include "media/av_send.h"
#include "proto/mic.h"
#include "proto/room.h"
#include "room/mic_queue.h"
#include "room/room_session.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <cmath>
#include <memory>

#include "hall_member.h"
#include "ui/room/frame_av.h"
#include "ui/room/frame_control.h"
#include "ui/room/member_menu.h"
#include "ui/room/mic_dialogs.h"
#include "ui/room/user_view.h"
#include "ui/room/room_mic_panels.h"
#include "ui/room/room_window.h"
#include "ui_fixture.h"

using namespace vel;

namespace {

// Loopback addresses of these tests: 127.225.3.x (nothing listens there).
uint32_t relayDirectory() { return ipv4(127, 225, 3, 1); }
constexpr uint16_t kDirectoryPort = 8500;
constexpr int32_t kSelf = 4242;

proto::UserRecord member(int32_t id, const char* nick) {
    proto::UserRecord u;
    u.userId = id;
    u.nickname = gbk(nick);
    u.levelKind = 15;
    u.level.name = gbk("注册用户");
    return u;
}

void dispatch(RoomWindow& w, const Bytes& record) { w.session().Dispatch(record); }

Bytes taken(int32_t actor, int32_t who, uint8_t oldKind, uint8_t newKind, int16_t index, int32_t used = 0,
            int32_t limit = 0) {
    proto::MicTaken t;
    t.firstId = who;
    t.secondId = actor;
    t.oldKind = oldKind;
    t.newKind = newKind;
    t.publicIndex = index;
    t.relayAddress = relayDirectory();
    t.relayPort = kDirectoryPort;
    t.timeUsed = used;
    t.timeLimit = limit;
    return t.encode();
}

Bytes left(int32_t actor, int32_t who, int16_t index, int16_t reason) {
    proto::MicLeft l;
    l.actorId = actor;
    l.memberId = who;
    l.publicIndex = index;
    l.reason = reason;
    return l.encode();
}

Bytes connected(int32_t owner) {
    proto::PrivateMicConnected c;
    c.ownId = kSelf;
    c.ownerId = owner;
    c.relayAddress = relayDirectory();
    c.relayPort = kDirectoryPort;
    return c.encode();
}

Bytes granted(uint8_t kind) {
    proto::MicGranted g;
    g.userId = kSelf;
    g.kind = kind;
    g.relayAddress = ipv4(127, 225, 3, 2);
    g.relayPort = 8600;
    return g.encode();
}

void pump() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // closed panels go
}

QString shotsDir() {
    const QString dir = qEnvironmentVariable("ROOM_GUI_SHOTS");
    if (!dir.isEmpty()) QDir().mkpath(dir);
    return dir;
}

// A menu as it pops up, grabbed.
void shootMenu(QMenu* menu, QWidget* at, const QString& file) {
    menu->popup(at->mapToGlobal(QPoint(0, at->height())));
    (void)QTest::qWaitForWindowExposed(menu);
    menu->grab().save(file);
    menu->hide();
}

} // namespace

class MicRoomTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void publicAndPrivatePanels();
    void ownMicrophoneAndSwitches();
    void confirmationRequest();
    void controlBarMenus();
    void memberMenus();

private:
    // A window for room 77 with three public microphones (0 and 2 open) and five members;
    // Staff::yes: the rights to pull members on and off, add time and arrange the queue;
    // Staff::no: none of them.
    enum class Staff { unset, yes, no };
    std::unique_ptr<RoomWindow> openRoom(uint8_t micRights, Staff staff = Staff::unset);

    std::unique_ptr<test::AppDir> app;
    std::unique_ptr<TvelChatCFG> cfg;
    TEncrypt cipher;
    HallData hall;
};

void MicRoomTest::initTestCase() {
    qputenv("PULSE_SERVER", "unix:/nonexistent/room-ui-test/native"); // no sound server here
    app = std::make_unique<test::AppDir>();
    cfg = std::make_unique<TvelChatCFG>(app->path(), test::noServerList());
    cfg->load();
    cfg->setCurrentUserId(kSelf);
    QDir().mkpath(QString::fromStdString(cfg->userFolder(kSelf)));
    cfg->setRoomLayout(true);
}

std::unique_ptr<RoomWindow> MicRoomTest::openRoom(uint8_t micRights, Staff staff) {
    proto::RoomConnection c;
    c.userId = kSelf;
    c.nickname = gbk("测试员");
    c.levelKind = 15;
    c.levelRights.micKinds = micRights;
    c.levelRights.oneToOneVideo = 1;
    if (staff == Staff::no) c.levelRights.inviteMic[0] = 1; // the set {0}: not held
    if (staff == Staff::yes) {
        c.roleKind = 5;
        c.levelRights.inviteMic[0] = 0xFE;
        c.levelRights.addMicTime = 1;
        c.levelRights.arrangeQueue = 1;
    }
    proto::RoomInfo info;
    info.roomId = 77;
    info.name = gbk("麦序");
    info.micCount = 3;
    info.micFlags = 0b010001;
    info.portSelector = 1;
    info.serverAddress = ipv4(127, 225, 3, 9);
    AdmittedRoom room{77, "麦序", c.encode(), info.encode()};
    auto w = std::make_unique<RoomWindow>(RoomWindowContext{*cfg, cipher, SystemClock::instance(), hall}, room);
    w->resize(1100, 720);
    w->show();
    proto::UserList list;
    proto::UserRecord self = member(kSelf, "测试员");
    list.users = {self, member(5001, "小红"), member(5002, "小刚"), member(5003, "小兰"), member(5004, "小强"),
                  member(5005, "小美")};
    dispatch(*w, list.encode());
    pump();
    return w;
}

void MicRoomTest::publicAndPrivatePanels() {
    auto w = openRoom(0b01000010);
    auto* mic1 = w->findChild<TFrameAV*>("AVRecv1");
    QVERIFY(mic1);
    QCOMPARE(mic1->mode(), 1); // closed microphone

    // 小红 takes microphone 1 with 10 minutes free, 65 s used.
    dispatch(*w, taken(5001, 5001, 0, 1, 1, 65000, 600000));
    QCOMPARE(mic1->userId(), 5001);
    QCOMPARE(mic1->nickShown(), QString("小红"));
    QVERIFY(mic1->view()->Active() && mic1->view()->receiving());
    QVERIFY(!mic1->view()->ownMicrophone());
    QCOMPARE(mic1->micTimeShown(), QString("8:55"));
    QVERIFY(!mic1->headPicture()->pixmap().isNull()); // her level's picture

    // An index beyond the panels: nothing moves.
    dispatch(*w, taken(5002, 5002, 0, 1, 3));
    for (const char* n : {"AVRecv0", "AVRecv2"}) QCOMPARE(w->findChild<TFrameAV*>(n)->userId(), 0);

    // Her spectrum, as her sound would draw it, for the screenshot.
    {
        std::vector<int16_t> tone(256);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = int16_t(6000 * std::sin(2 * M_PI * 3 * double(i) / 256) + 3000 * std::sin(2 * M_PI * 6 * double(i) / 256));
        mic1->view()->spectrumPipe().writePcm(tone);
        // The view's own step recomputes the spectrum at its pace.
        QVERIFY(QTest::qWaitFor([&] {
            mic1->view()->grab();
            return mic1->view()->spectrumBarsDrawn() > 0;
        }, 5000));
    }

    // Private panels for four members: 20 pixels apart, the fourth 60 right and down.
    for (int32_t id : {5002, 5003, 5004, 5005}) dispatch(*w, connected(id));
    pump();
    auto* first = w->findChild<TFrameAV*>("AVRecvPri_5002");
    auto* fourth = w->findChild<TFrameAV*>("AVRecvPri_5005");
    QVERIFY(first && fourth);
    QCOMPARE(first->geometry(), QRect(100, 6, 222, 201));
    QCOMPARE(fourth->geometry().topLeft(), first->geometry().topLeft() + QPoint(60, 60));
    QCOMPARE(fourth->mode(), TFrameAV::kModePrivate);
    QVERIFY(fourth->view()->receiving());
    dispatch(*w, connected(5005)); // already open: no second panel
    QCOMPARE(w->microphones().privatePanelCount(), size_t(4));
    if (const QString shots = shotsDir(); !shots.isEmpty()) {
        w->grab().save(shots + "/mic_room_member_speaking_private_panels.png");
        mic1->grab().save(shots + "/mic_panel_member_speaking.png");
    }

    // Muting the room: the public panel's sound and the private panels' audio and video.
    auto* bar = w->findChild<TFrameControl*>("FrameControl");
    bar->muteSwitch()->click();
    QVERIFY(!mic1->soundOn() && !mic1->view()->audioOn());
    QVERIFY(!first->avOn() && !first->view()->receiving());
    bar->muteSwitch()->click();
    QVERIFY(mic1->soundOn() && mic1->view()->audioOn());
    QVERIFY(first->avOn() && first->view()->receiving());

    // A private panel's close picture closes it; a member who leaves takes his panel along.
    fourth->toolButton("imgClose")->click();
    pump();
    QVERIFY(!w->findChild<TFrameAV*>("AVRecvPri_5005"));
    proto::MemberLeft gone;
    gone.userId = 5003;
    dispatch(*w, gone.encode());
    pump();
    QVERIFY(!w->findChild<TFrameAV*>("AVRecvPri_5003"));
    QCOMPARE(w->microphones().privatePanelCount(), size_t(2));

    // She leaves the microphone: the panel is empty again, the default picture back.
    dispatch(*w, left(5001, 5001, 1, 0));
    QCOMPARE(mic1->userId(), 0);
    QVERIFY(!mic1->view()->Active() && !mic1->view()->receiving());
    QCOMPARE(mic1->micTimeShown(), QString());
}

// One's own public microphone: the grant starts the sender once, the panel's view is
// registered and opens no subscription; the microphone switch and the panel's switches
// decide whether audio goes out; leaving stops the sender.
void MicRoomTest::ownMicrophoneAndSwitches() {
    auto w = openRoom(0b01111110);
    RoomMicPanels& m = w->microphones();
    TvelAVSend& av = m.sender();
    auto* mic0 = w->findChild<TFrameAV*>("AVRecv0");
    auto* bar = w->findChild<TFrameControl*>("FrameControl");

    dispatch(*w, taken(kSelf, kSelf, 0, 1, 0));
    dispatch(*w, granted(1));
    dispatch(*w, granted(1)); // a second grant changes nothing
    QVERIFY(av.active());
    QCOMPARE(av.startCount(), 1);
    QCOMPARE(av.viewerCount(), size_t(1));
    QCOMPARE(mic0->userId(), kSelf);
    QVERIFY(mic0->view()->ownMicrophone() && !mic0->view()->receiving());
    QVERIFY(!av.audioOn()); // the microphone switch starts closed
    QVERIFY(!mic0->soundOn());

    bar->micSwitch()->click(); // open
    QVERIFY(av.audioOn());
    QVERIFY(mic0->soundOn());
    mic0->toolButton("imgVideo")->click(); // audio and video off
    QVERIFY(!av.audioOn() && !av.videoOn());
    mic0->toolButton("imgAudio")->click(); // sound off while video is off
    mic0->toolButton("imgVideo")->click(); // video back, sound still off: nothing heard
    QVERIFY(av.videoOn() && !av.audioOn());
    mic0->toolButton("imgAudio")->click();
    QVERIFY(av.audioOn());
    bar->micSwitch()->click(); // closed again
    QVERIFY(!av.audioOn());
    mic0->toolButton("imgAudio")->click();
    mic0->toolButton("imgAudio")->click(); // the panel's sound cannot open a closed microphone
    QVERIFY(!av.audioOn());

    // A private microphone beside it shares the stream; leaving both stops it.
    dispatch(*w, taken(kSelf, kSelf, 1, 2, -1));
    dispatch(*w, granted(2));
    QCOMPARE(av.startCount(), 2);
    auto* own = w->findChild<TFrameAV*>("AVRecvPri_4242");
    QVERIFY(own && own->view()->ownMicrophone());
    QCOMPARE(av.viewerCount(), size_t(2));
    dispatch(*w, left(kSelf, kSelf, 0, 0));
    QVERIFY(av.active());
    QCOMPARE(mic0->userId(), 0);
    own->toolButton("imgClose")->click(); // closing one's own private panel leaves it
    pump();
    QVERIFY(!av.active());
    QCOMPARE(av.viewerCount(), size_t(0));
    QCOMPARE(w->microphones().mic()->OwnKind(), 0);
}

// The owner of a confirmation microphone is asked; 确认 adds the requester to the viewers.
void MicRoomTest::confirmationRequest() {
    auto w = openRoom(0b01111110);
    dispatch(*w, taken(kSelf, kSelf, 0, 4, -1));
    proto::VideoRequestFrom r;
    r.requesterId = 5001;
    r.confirm = 1;
    dispatch(*w, r.encode());
    pump();
    TfrmReqVideo* ask = nullptr;
    for (QWidget* t : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<TfrmReqVideo*>(t); d && d->isVisible()) ask = d;
    QVERIFY(ask);
    QCOMPARE(ask->text(), QString("小红(5001)请求连接你的视频"));
    if (const QString shots = shotsDir(); !shots.isEmpty()) {
        (void)QTest::qWaitForWindowExposed(ask);
        ask->grab().save(shots + "/mic_request_window.png");
        w->grab().save(shots + "/mic_room_own_private_panel.png");
    }
    ask->findChild<QPushButton*>("btnOK")->click();
    pump();
    const auto& viewers = w->microphones().mic()->Viewers();
    QCOMPARE(viewers.size(), size_t(1));
    QCOMPARE(viewers[0].userId, 5001);
}

// The microphone menu as an owner (every kind) and as a plain member (queue and public).
void MicRoomTest::controlBarMenus() {
    const QString shots = shotsDir();
    for (const auto& [rights, name, items] :
         {std::tuple{uint8_t(0b01111110), "owner", 8}, std::tuple{uint8_t(0b01000010), "member", 4}}) {
        auto w = openRoom(rights);
        auto* bar = w->findChild<TFrameControl*>("FrameControl");
        int visible = 0;
        for (QAction* a : bar->micMenu()->actions()) visible += a->isVisible();
        QCOMPARE(visible, items); // kinds shown, the separator and 放麦
        if (shots.isEmpty()) continue;
        bar->grab().save(shots + QString("/control_bar_%1.png").arg(name));
        shootMenu(bar->micMenu(), bar->findChild<QPushButton*>("btnMic"),
                  shots + QString("/control_bar_mic_menu_%1.png").arg(name));
        shootMenu(bar->manageMenu(), bar->findChild<QPushButton*>("btnManage"),
                  shots + QString("/control_bar_manage_menu_%1.png").arg(name));
        shootMenu(bar->audioMenu(), bar->findChild<QPushButton*>("btnAudio"),
                  shots + QString("/control_bar_audio_menu_%1.png").arg(name));
    }
}

// Right click on a member in the user list: the member menu shows the microphone items that
// can act on him, for a staff member and for a plain member; a click acts on that member.
void MicRoomTest::memberMenus() {
    const QString shots = shotsDir();
    struct Row {
        int32_t id;
        QStringList staff, plain; // visible captions
    };
    const Row rows[] = {
        {5001, {"请求单连视频", "强制用户下麦"}, {"请求单连视频"}}, // private microphone
        {5002, {"强制用户下麦", "添加麦时"}, {}},                  // public microphone 1
        {5003, {"邀请用户上麦", "调整麦序"}, {}},                  // first in the queue
        {5005, {"邀请用户上麦"}, {}},                              // no microphone
        {kSelf, {}, {}},
    };
    for (const bool staff : {true, false}) {
        auto w = openRoom(0b01111110, staff ? Staff::yes : Staff::no);
        dispatch(*w, taken(5001, 5001, 0, 2, -1));
        dispatch(*w, taken(5002, 5002, 0, 1, 0, 0, 600000));
        dispatch(*w, taken(5003, 5003, 0, 6, -1));
        dispatch(*w, taken(5004, 5004, 0, 6, -1));
        pump();
        auto* list = w->findChild<TCustomUserView*>("uvUser");
        QVERIFY(list);
        TMemberMenu& menu = w->memberMenu();
        auto rightClick = [&](int32_t id) {
            const auto ids = list->userIds();
            const int row = int(std::find(ids.begin(), ids.end(), id) - ids.begin());
            QTest::mouseClick(list->viewport(), Qt::RightButton, {}, list->visualItemRect(list->item(row)).center());
            pump();
        };
        for (const auto& r : rows) {
            rightClick(r.id);
            QStringList shown;
            for (QAction* a : menu.actions())
                if (a->isVisible()) shown << a->text();
            QVERIFY2(shown == (staff ? r.staff : r.plain), qPrintable(QString::number(r.id) + ": " + shown.join(",")));
            QCOMPARE(menu.isVisible(), !shown.isEmpty());
            if (!shots.isEmpty() && menu.isVisible() && (r.id == (staff ? 5002 : 5001))) {
                (void)QTest::qWaitForWindowExposed(&menu);
                menu.grab().save(shots + QString("/member_menu_%1.png").arg(staff ? "owner" : "member"));
            }
            menu.hide();
        }
        // The queue moves for the first entry: down and to the bottom only.
        rightClick(5003);
        QStringList moves;
        for (QAction* a : menu.queueMenu()->actions())
            if (a->isVisible()) moves << a->text();
        const QStringList wantMoves = staff ? QStringList{"向下", "最后"} : QStringList{};
        QCOMPARE(moves, wantMoves);
        if (staff && !shots.isEmpty()) {
            menu.queueMenu()->popup(menu.mapToGlobal(QPoint(menu.width(), 0)));
            (void)QTest::qWaitForWindowExposed(menu.queueMenu());
            menu.grab().save(shots + "/member_menu_owner_queued.png");
            menu.queueMenu()->grab().save(shots + "/member_menu_owner_queue_moves.png");
            menu.queueMenu()->hide();
        }
        QCOMPARE(w->microphones().mic()->SelectedQueueUser(), staff ? 5003 : 0);
        menu.hide();
        // 请求单连视频 asks for the member's private microphone and waits for the answer.
        rightClick(5001);
        menu.action(MicMemberMenu::kConnectPrivate)->trigger();
        QVERIFY(w->session().timeouts().Pending(proto::code::kVideoRequest, 5001));
        menu.hide();
    }
}

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    MicRoomTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "mic_room_test.moc"
