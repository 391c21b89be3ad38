// The microphone panel, the control bar and the two private-microphone windows on their own:
// the 11:9 sizing rule (table), the microphone time text (table), the panel's switches with
// their pictures and what reaches the view, hover and sizing by the mouse, the close picture
// per mode, the menu events (none on an empty panel), the microphone menu by rights byte
// (table), the two switches, the recording radio items, the 音频 menu without a sound server,
// and the request and viewer windows.
#include <QAction>
#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include <vector>

#include "core/identity.h"
#include "ui/room/frame_av.h"
#include "ui/room/frame_control.h"
#include "ui/room/mic_dialogs.h"
#include "ui_fixture.h"

using namespace vel;

namespace {

TvelAVRecv::Devices quiet() {
    TvelAVRecv::Devices d;
    d.useSystemPlayback = false;
    return d;
}

// A panel showing member 10004 on the loopback addresses of these tests (127.225.2.x).
void startMember(TFrameAV& p, int32_t id = 10004) {
    p.StartView(id, "小红", 7, 8500, ipv4(127, 225, 2, 1), false);
}

void sendMouse(QWidget* w, QEvent::Type type, QPoint local, Qt::MouseButtons buttons) {
    QMouseEvent e(type, QPointF(local), QPointF(w->mapToGlobal(local)),
                  type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}

QStringList visibleItems(QMenu* m) {
    QStringList out;
    for (QAction* a : m->actions())
        if (!a->isSeparator() && a->isVisible()) out << a->text();
    return out;
}

} // namespace

class MicPanelsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void sizingRule_data();
    void sizingRule();
    void micTime_data();
    void micTime();
    void panelSwitches();
    void hoverAndSizingByMouse();
    void closePictureByMode();
    void panelEventsNeedAMember();
    void micMenuByRights_data();
    void micMenuByRights();
    void controlSwitchesAndMenus();
    void requestWindow();
    void viewerWindow();

private:
    std::unique_ptr<test::AppDir> app;
};

void MicPanelsTest::initTestCase() {
    // No sound server for these: the mixer reads 0 and the 音频 menu has no card.
    qputenv("PULSE_SERVER", "unix:/nonexistent/room-ui-test/native");
    app = std::make_unique<test::AppDir>();
}

void MicPanelsTest::sizingRule_data() {
    QTest::addColumn<QSize>("requested");
    QTest::addColumn<QSize>("minPicture");
    QTest::addColumn<QSize>("panel");
    QTest::newRow("as created") << QSize(222, 201) << QSize(220, 180) << QSize(222, 201);
    QTest::newRow("wider, height follows") << QSize(400, 300) << QSize(220, 180) << QSize(398, 345);
    QTest::newRow("taller, width follows") << QSize(230, 400) << QSize(220, 180) << QSize(466, 399);
    QTest::newRow("at most 640 x 480") << QSize(1000, 1000) << QSize(220, 180) << QSize(642, 501);
    QTest::newRow("never below the set size") << QSize(100, 100) << QSize(220, 180) << QSize(222, 201);
    QTest::newRow("small set size") << QSize(150, 100) << QSize(100, 80) << QSize(146, 138);
    QTest::newRow("degenerate request") << QSize(0, 0) << QSize(100, 80) << QSize(102, 101);
}

void MicPanelsTest::sizingRule() {
    QFETCH(QSize, requested);
    QFETCH(QSize, minPicture);
    QFETCH(QSize, panel);
    const QSize got = TFrameAV::sizeForRequest(requested, minPicture);
    QCOMPARE(got, panel);
    QCOMPARE((got.width() - 2) % 4, 0);
}

void MicPanelsTest::micTime_data() {
    QTest::addColumn<int>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << 0 << "";
    QTest::newRow("under a second") << 999 << "";
    QTest::newRow("negative") << -5000 << "";
    QTest::newRow("one second") << 1000 << "0:1";
    QTest::newRow("no leading zeros") << 65000 << "1:5";
    QTest::newRow("just under a minute") << 59999 << "0:59";
    QTest::newRow("design width") << 59999000 << "999:59";
}

void MicPanelsTest::micTime() {
    QFETCH(int, ms);
    QFETCH(QString, text);
    QCOMPARE(TFrameAV::micTimeText(ms), text);
}

// Each switch shows its picture and hint and reaches the view; turning audio and video on
// again leaves the sound off when the panel's sound switch is off.
void MicPanelsTest::panelSwitches() {
    TFrameAV p(app->path(), quiet());
    startMember(p);
    TvelAVRecv* v = p.view();
    QVERIFY(v->Active() && v->audioOn() && v->videoOn());
    QCOMPARE(p.toolButton("imgAudio")->toolTip(), QString("关闭声音"));
    QVERIFY(!p.toolButton("imgAudio")->icon().isNull());

    p.SetSoundOn(false);
    QCOMPARE(p.toolButton("imgAudio")->toolTip(), QString("打开声音"));
    QVERIFY(!v->audioOn());
    p.SetAVOn(false);
    QCOMPARE(p.toolButton("imgVideo")->toolTip(), QString("打开音视频"));
    QVERIFY(!v->videoOn() && !v->receiving());
    p.SetAVOn(true);
    QCOMPARE(p.toolButton("imgVideo")->toolTip(), QString("关闭音视频"));
    QVERIFY(v->videoOn() && v->receiving());
    QVERIFY(!v->audioOn()); // the sound switch is still off
    p.SetSoundOn(true);
    QVERIFY(v->audioOn());

    // Clicks flip the switch and raise the matching event.
    QStringList events;
    p.OnTurnOffAudio = [&](TFrameAV*) { events << "audio off"; };
    p.OnTurnOnAudio = [&](TFrameAV*) { events << "audio on"; };
    p.OnTurnOffAV = [&](TFrameAV*) { events << "av off"; };
    p.OnTurnOnAV = [&](TFrameAV*) { events << "av on"; };
    p.toolButton("imgAudio")->click();
    p.toolButton("imgVideo")->click();
    p.toolButton("imgVideo")->click();
    p.toolButton("imgAudio")->click();
    QCOMPARE(events, (QStringList{"audio off", "av off", "av on", "audio on"}));

    p.setMicTime(125000);
    QCOMPARE(p.micTimeShown(), QString("2:5"));
    p.ClearView();
    QVERIFY(!v->Active());
    QCOMPARE(p.userId(), 0);
    QCOMPARE(p.nickShown(), QString());
    QCOMPARE(p.micTimeShown(), QString());
}

// The tool bar shows while the mouse is over the panel; pressing in the 5-pixel border sizes
// the panel by the 11:9 rule, pressing inside moves it, pressing on the nick only moves.
void MicPanelsTest::hoverAndSizingByMouse() {
    QWidget room;
    room.resize(900, 700);
    TFrameAV p(app->path(), quiet(), &room);
    p.setDockedGeometry(QRect(10, 10, 222, 201));
    room.show();
    QVERIFY(!p.toolBar()->isVisible());
    QEnterEvent enter(QPointF(50, 50), QPointF(50, 50), QPointF(p.mapToGlobal(QPoint(50, 50))));
    QCoreApplication::sendEvent(&p, &enter);
    QVERIFY(p.toolBar()->isVisible());
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&p, &leave);
    QVERIFY(!p.toolBar()->isVisible());

    QCOMPARE(p.edgesAt(QPoint(220, 199)), Qt::RightEdge | Qt::BottomEdge);
    QCOMPARE(p.edgesAt(QPoint(2, 100)), Qt::Edges(Qt::LeftEdge));
    QCOMPARE(p.edgesAt(QPoint(100, 100)), Qt::Edges());

    // Drag the bottom-right corner (inside the view) by 180 x 20: width leads.
    QWidget* view = p.view();
    const QPoint corner = view->mapFrom(&p, QPoint(219, 198));
    sendMouse(view, QEvent::MouseButtonPress, corner, Qt::LeftButton);
    sendMouse(view, QEvent::MouseMove, corner + QPoint(180, 20), Qt::LeftButton);
    sendMouse(view, QEvent::MouseButtonRelease, corner + QPoint(180, 20), Qt::NoButton);
    QCOMPARE(p.geometry(), QRect(QPoint(10, 10), TFrameAV::sizeForRequest(QSize(402, 221), QSize(220, 180))));
    QCOMPARE(p.view()->size(), p.size() - QSize(2, 21));
    QCOMPARE(p.minPicture(), QSize(220, 180)); // sizing by hand keeps the set size

    // Drag the left edge: the right edge stays.
    const int right = p.geometry().right();
    const QPoint left = view->mapFrom(&p, QPoint(2, 100));
    sendMouse(view, QEvent::MouseButtonPress, left, Qt::LeftButton);
    sendMouse(view, QEvent::MouseMove, left - QPoint(60, 0), Qt::LeftButton);
    sendMouse(view, QEvent::MouseButtonRelease, left - QPoint(60, 0), Qt::NoButton);
    QCOMPARE(p.geometry().right(), right);

    // Inside: a move, size unchanged; the nick moves even at the border.
    const QSize size = p.size();
    const QPoint from = p.geometry().topLeft();
    sendMouse(view, QEvent::MouseButtonPress, QPoint(100, 80), Qt::LeftButton);
    sendMouse(view, QEvent::MouseMove, QPoint(130, 95), Qt::LeftButton);
    sendMouse(view, QEvent::MouseButtonRelease, QPoint(130, 95), Qt::NoButton);
    QCOMPARE(p.geometry(), QRect(from + QPoint(30, 15), size));
    auto* nick = p.findChild<QLabel*>("lblNick");
    sendMouse(nick, QEvent::MouseButtonPress, QPoint(0, 2), Qt::LeftButton);
    sendMouse(nick, QEvent::MouseMove, QPoint(10, 2), Qt::LeftButton);
    sendMouse(nick, QEvent::MouseButtonRelease, QPoint(10, 2), Qt::NoButton);
    QCOMPARE(p.size(), size);
    QCOMPARE(p.geometry().topLeft(), from + QPoint(40, 15));
}

// Modes 0 and 1: the close picture puts the panel back where the room placed it. Mode 2: it
// clears the panel and raises close with the member who was shown.
void MicPanelsTest::closePictureByMode() {
    QWidget room;
    room.resize(900, 700);
    TFrameAV pub(app->path(), quiet(), &room);
    pub.SetMode(1);
    QCOMPARE(pub.toolButton("imgClose")->toolTip(), QString("返回"));
    pub.setDockedGeometry(QRect(5, 5, 222, 201));
    pub.setGeometry(300, 200, 400, 345);
    pub.toolButton("imgClose")->click();
    QCOMPARE(pub.geometry(), QRect(5, 5, 222, 201));

    TFrameAV pri(app->path(), quiet(), &room);
    pri.SetMode(TFrameAV::kModePrivate);
    QCOMPARE(pri.toolButton("imgClose")->toolTip(), QString("关闭"));
    QVERIFY(!pri.toolButton("imgClose")->icon().isNull());
    int32_t closed = -1;
    pri.OnClose = [&](TFrameAV*, int32_t id) { closed = id; };
    startMember(pri, 10005);
    pri.toolButton("imgClose")->click();
    QCOMPARE(closed, 10005);
    QVERIFY(!pri.view()->Active());
    QCOMPARE(pri.userId(), 0);
}

// Menu items, give and short gift carry the member shown; an empty panel raises nothing. The
// role picture comes from the room through OnGetUserRolePic.
void MicPanelsTest::panelEventsNeedAMember() {
    TFrameAV p(app->path(), quiet());
    QStringList got;
    auto rec = [&](const char* what) { return [&got, what](TFrameAV*, int32_t id) { got << QString("%1 %2").arg(what).arg(id); }; };
    p.OnChat = rec("chat");
    p.OnGiveGift = rec("give");
    p.OnProfile = rec("profile");
    p.OnTakeOffMic = rec("off");
    p.OnAddMicTime = rec("time");
    p.OnShortGift = [&](TFrameAV*, int32_t id, QPoint) { got << QString("short %1").arg(id); };
    auto fireAll = [&] {
        for (QAction* a : p.menu()->actions())
            if (!a->isSeparator()) a->trigger();
        p.findChild<QToolButton*>("btnGive")->click();
        p.findChild<QToolButton*>("btnShortGift")->click();
    };
    fireAll();
    QVERIFY(got.isEmpty());

    p.OnGetUserRolePic = [&](int32_t) { return app->qpath() + "/Picture/User/房主.bmp"; };
    startMember(p, 10000);
    QVERIFY(!p.headPicture()->pixmap().isNull());
    fireAll();
    QCOMPARE(got, (QStringList{"chat 10000", "give 10000", "profile 10000", "off 10000", "time 10000",
                               "give 10000", "short 10000"}));
    QCOMPARE(p.menu()->actions().size(), 6);
    p.ClearView();
    QVERIFY(p.headPicture()->pixmap().isNull());
}

void MicPanelsTest::micMenuByRights_data() {
    QTest::addColumn<int>("rights");
    QTest::addColumn<QStringList>("items");
    const QString rel = "放麦";
    QTest::newRow("plain member: queue and public") << 0b01000010 << QStringList{"排麦", "公麦", rel};
    QTest::newRow("owner: every kind")
        << 0b01111110
        << QStringList{"排麦", "公麦", "私麦(所有人可连接)", "私麦(仅好友可连接)", "私麦(需确认可连接)", "私麦(收费私麦)", rel};
    QTest::newRow("none") << 0 << QStringList{rel};
    QTest::newRow("private with confirmation only") << 0b00010000 << QStringList{"私麦(需确认可连接)", rel};
    QTest::newRow("bits 0 and 7 show nothing") << 0b10000001 << QStringList{rel};
}

void MicPanelsTest::micMenuByRights() {
    QFETCH(int, rights);
    QFETCH(QStringList, items);
    TFrameControl bar(app->path());
    bar.SetRights(uint8_t(rights), false);
    QCOMPARE(visibleItems(bar.micMenu()), items);
    QList<int> kinds;
    bar.OnMicMenu = [&](int k) { kinds << k; };
    for (QAction* a : bar.micMenu()->actions())
        if (a->isVisible() && !a->isSeparator()) a->trigger();
    QCOMPARE(kinds.size(), items.size());
    QCOMPARE(kinds.back(), 0); // 放麦 releases
}

// The microphone switch starts closed and the mute switch not muted; each click flips the
// picture and hint and raises its event. 录像设置 starts on 禁止录像; 房间配置 follows the
// right; no sound server: no card in the 音频 menu, sliders at 0; the setup program's name
// comes from Config.ini.
void MicPanelsTest::controlSwitchesAndMenus() {
    TFrameControl bar(app->path());
    bar.resize(222, 56);
    bar.show();
    QVERIFY(!bar.micOpen());
    QCOMPARE(bar.micSwitch()->toolTip(), QString("打开麦克风"));
    QCOMPARE(bar.muteSwitch()->toolTip(), QString("设置静音"));
    QList<bool> mic, mute;
    bar.OnMicSwitch = [&](bool closed) { mic << closed; };
    bar.OnMuteSwitch = [&](bool muted) { mute << muted; };
    bar.micSwitch()->click();
    QCOMPARE(bar.micSwitch()->toolTip(), QString("关闭麦克风"));
    bar.micSwitch()->click();
    bar.muteSwitch()->click();
    QCOMPARE(bar.muteSwitch()->toolTip(), QString("取消静音"));
    QCOMPARE(mic, (QList<bool>{false, true}));
    QCOMPARE(mute, (QList<bool>{true}));

    QStringList manage;
    for (QAction* a : bar.manageMenu()->actions()) manage << a->text();
    QCOMPARE(manage, (QStringList{"我的私麦", "房间配置", "录像设置"}));
    QAction* settings = bar.manageMenu()->actions()[1];
    QVERIFY(!settings->isEnabled());
    bar.SetRights(0x42, true);
    QVERIFY(settings->isEnabled());
    QMenu* recording = bar.manageMenu()->actions()[2]->menu();
    QVERIFY(!bar.recordingAllowed());
    recording->actions()[0]->trigger();
    QVERIFY(bar.recordingAllowed());
    QVERIFY(!recording->actions()[1]->isChecked());

    QCOMPARE(bar.audioMenu()->actions().size(), 1);
    QCOMPARE(bar.audioMenu()->actions()[0]->text(), QString("没有声卡"));
    QCOMPARE(bar.volumeSlider()->value(), 0);
    QCOMPARE(bar.micSlider()->maximum(), 65535);
    QVERIFY(bar.setupProgram().endsWith("avwizard"));

    // Sliders stretch to 5 pixels from the right edge; 管理 sits 8 from it.
    QCOMPARE(bar.volumeSlider()->geometry().right() + 1, 222 - 5);
    QCOMPARE(bar.findChild<QPushButton*>("btnManage")->geometry().right() + 1, 222 - 8);
}

// The owner is asked once; 确认 accepts, 取消 and closing refuse; the nick is plain text.
void MicPanelsTest::requestWindow() {
    QList<bool> answers;
    auto* w = new TfrmReqVideo(TfrmReqVideo::requestText("小明", 10003), 10003, [&](bool ok) { answers << ok; });
    QCOMPARE(w->windowTitle(), QString("提示"));
    QCOMPARE(w->text(), QString("小明(10003)请求连接你的视频"));
    QVERIFY(w->windowFlags() & Qt::WindowStaysOnTopHint);
    w->show();
    w->findChild<QPushButton*>("btnOK")->click();
    QCOMPARE(answers, QList<bool>{true});

    auto* r = new TfrmReqVideo(TfrmReqVideo::requestText("<b>x</b>", 10004), 10004, [&](bool ok) { answers << ok; });
    QCOMPARE(r->findChild<QLabel*>("lblText")->textFormat(), Qt::PlainText);
    r->show();
    r->close();
    QCOMPARE(answers, (QList<bool>{true, false}));
}

// 删除 removes the selected viewer and forbids him; without a selection nothing happens.
void MicPanelsTest::viewerWindow() {
    QList<int32_t> forbidden;
    auto* w = new TfrmPriMicMng({{10004, "小红"}, {10005, "小 刚"}}, [&](int32_t id) { forbidden << id; });
    QCOMPARE(w->windowTitle(), QString("私麦管理"));
    QCOMPARE(w->list()->item(1)->text(), QString("10005 小 刚"));
    w->removeSelected();
    QVERIFY(forbidden.isEmpty());
    w->list()->setCurrentRow(1);
    w->findChild<QPushButton*>("btnDelete")->click();
    QCOMPARE(forbidden, QList<int32_t>{10005});
    QCOMPARE(w->list()->count(), 1);
    w->close();
}

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    MicPanelsTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "mic_panels_test.moc"
