// GUI test of a lost server: communityd is stopped (SIGSTOP) under a signed-in hall with an
// open room; both show the connection-lost bar within 15 s, and lose it once the server runs
// again. Then the sign-in ends and the client restarts: the new hall offers the room again.
#include <QApplication>
#include <QDBusConnection>
#include <QProcess>
#include <QComboBox>
#include <QLineEdit>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <sys/types.h>

#include "core/client_config.h"
#include "core/identity.h"
#include "hall/reopen_rooms.h"
#include "net/tea.h"
#include "room/room_session.h"
#include "ui/common/app_services.h"
#include "ui/common/skins.h"
#include "ui/hall/login_window.h"
#include "ui/hall/room_hall.h"
#include "ui/hall/tabs_bar.h"
#include "ui/hall/tray.h"
#include "ui/room/room_window.h"
#include "ui_fixture.h"

using namespace vel;
using namespace vel::ui;

namespace {

// openHall() spells the same loopback address as numbers, ipv4(127, 136, 0, 1). Change both
// together, or the hall looks for a server where none listens.
constexpr const char* kAddress = "127.136.0.1";

QLabel* bannerOf(QWidget* w) { return w->findChild<QLabel*>(QStringLiteral("lblConnectionLost")); }

// Hidden boxes and other titles are passed over, and null means no match yet, so the call can be
// polled inside QTRY_VERIFY while a box is still on its way.
QMessageBox* visibleBox(QWidget* w, const QString& title) {
    for (QMessageBox* b : w->findChildren<QMessageBox*>())
        if (b->isVisible() && b->windowTitle() == title) return b;
    return nullptr;
}

// Does nothing unless ROOM_GUI_SHOTS names a folder, so normal runs write no pictures. The folder
// is created when needed.
void shoot(QWidget* w, const char* name) {
    const QString dir = qEnvironmentVariable("ROOM_GUI_SHOTS");
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    w->grab().save(dir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
}

// A desktop notification service on a private bus: records what it is asked to show.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    QStringList shown; // "summary|body"
public slots:
    // Qt D-Bus exports this slot with the signature it derives from the parameter types, so the
    // unused ones must stay for a caller's Notify to match. The list grows before its size is
    // returned, so the first notification gets ID 1, not 0.
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap&, int) {
        shown << summary + QLatin1Char('|') + body;
        return uint(shown.size());
    }
};

} // namespace

// Qt Test runs the slots in the order they are declared, and they share state. initTestCase signs
// in once and keeps the user for every hall opened later. The first test leaves the hall and its
// room open, and the second one starts from them. The last two tests need no hall, just the
// configuration.
class ConnectionLostTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::DemoServer> server_;
    std::unique_ptr<test::AppDir> app_;
    std::unique_ptr<TvelChatCFG> cfg_;
    std::unique_ptr<TEncrypt> cipher_;
    std::unique_ptr<TGlobalDM> dm_;
    test::ShiftClock clock_;
    // Becomes null when the hall is deleted, whoever deletes it, so cleanupTestCase can delete
    // hall_.data() whether or not a test has already done so.
    QPointer<TfrmRoomHall> hall_;
    proto::SignedInUser user_;
    // Counts the calls of the restart action that initTestCase installs, so that asking for a
    // restart leaves the test process running.
    int restarts_ = 0;

    void openHall() {
        HallSetup setup;
        setup.servers = {ipv4(127, 136, 0, 1)};
        setup.adapterAddress = "0A0B0C0D0E0F";
        hall_ = new TfrmRoomHall(*cfg_, *cipher_, *dm_, clock_, setup, user_);
        QSignalSpy loaded(hall_.data(), &TfrmRoomHall::hallPageLoaded);
        hall_->show();
        QVERIFY(loaded.wait(20000));
        QCOMPARE(hall_->session().state(), HallSession::State::SignedIn);
    }
    // Null while no room is open. The tests open one room at a time, so the first is the one
    // meant.
    RoomWindow* room() const { return hall_->rooms().isEmpty() ? nullptr : hall_->rooms().first(); }

private slots:
    void initTestCase() {
        server_ = std::make_unique<test::DemoServer>(kAddress);
        QVERIFY(server_->start());
        app_ = std::make_unique<test::AppDir>();
        cfg_ = std::make_unique<TvelChatCFG>(app_->path(), ChatCfgOptions{"", app_->path() + "keys"});
        cipher_ = std::make_unique<TEncrypt>(cfg_->keys().command);
        dm_ = std::make_unique<TGlobalDM>(app_->path());
        setRestartAction([this](const QStringList&) { ++restarts_; });
        TfrmLogin login(*cfg_, *cipher_, *dm_);
        login.show();
        // keyClicks types into whatever text is there, so an ID already in the box would be joined
        // with the typed one.
        login.idBox()->lineEdit()->clear();
        QTest::keyClicks(login.idBox()->lineEdit(), QStringLiteral("10003"));
        QTest::keyClicks(login.passwordEdit(), QStringLiteral("pass123"));
        QTest::mouseClick(login.loginButton(), Qt::LeftButton);
        // Read straight after the click with no wait between, so the whole sign-in has to finish
        // inside mouseClick.
        QCOMPARE(login.result(), int(QDialog::Accepted));
        user_ = login.user();
    }
    void cleanupTestCase() {
        // If a check fails between SIGSTOP and SIGCONT, the server is still frozen here and could
        // not act on an ordinary request to end. The test for a positive pid matters because
        // kill() with 0 signals the caller's own process group.
        if (server_ && server_->pid() > 0) ::kill(pid_t(server_->pid()), SIGCONT);
        // The hall was built on *cfg_, *cipher_ and *dm_, so it goes before they do.
        delete hall_.data();
        // The installed action captures this, so it is taken out before the test object is gone.
        setRestartAction({});
        dm_.reset();
        cfg_.reset();
        server_.reset();
    }

    void stoppedServerIsShownWithin15SecondsAndRunningAgainClearsIt() {
        openHall();
        QVERIFY(!visibleBox(hall_, QStringLiteral("重新进入房间"))); // nothing to offer at first
        QSignalSpy opened(hall_.data(), &TfrmRoomHall::roomOpened);
        hall_->session().enterRoomFromRoom(1001);
        QVERIFY(opened.wait(10000));
        RoomWindow* r = room();
        QVERIFY(r);
        QTRY_VERIFY_WITH_TIMEOUT(r->session().users().Peek(10003) != nullptr, 10000); // joined
        // isHidden() looks at the banner's own state. !isVisible() would also hold when just a
        // parent is out of sight, for example on a tab that is not in front.
        QVERIFY(bannerOf(hall_)->isHidden());
        QVERIFY(bannerOf(r)->isHidden());

        QElapsedTimer stopped;
        // A stopped process keeps its sockets open, so the client sees no closed connection and
        // has to notice the silence itself.
        QCOMPARE(::kill(pid_t(server_->pid()), SIGSTOP), 0);
        stopped.start();
        QTRY_VERIFY_WITH_TIMEOUT(bannerOf(hall_)->isVisible() && bannerOf(r)->isVisible(), 15000);
        qInfo("connection-lost state shown %lld ms after the server stopped", stopped.elapsed());
        QVERIFY(hall_->session().linkLost());
        QVERIFY(r->session().LinkLost());
        // A line typed now never reaches the server: it gets the undelivered mark.
        r->session().SendChatLine(0, false, "服务器停下时发出的消息", FontSpec{"宋体", 12, 0, 0}, false);
        // Waits out the default delivery window plus 1.5 s, so that the undelivered mark can be in
        // the picture. The time is taken from LinkWatch::Settings and follows a change of the
        // default.
        QTest::qWait(int(LinkWatch::Settings{}.deliveryWindowMs) + 1500);
        shoot(hall_, "connection_lost_room");
        hall_->tabs()->SetActiveTabIndex(0);
        QTest::qWait(300);
        shoot(hall_, "connection_lost_hall");
        hall_->tabs()->SetActiveTabIndex(1);

        QElapsedTimer resumed;
        QCOMPARE(::kill(pid_t(server_->pid()), SIGCONT), 0);
        resumed.start();
        QTRY_VERIFY_WITH_TIMEOUT(bannerOf(hall_)->isHidden() && bannerOf(r)->isHidden(), 15000);
        qInfo("connection-lost state cleared %lld ms after the server ran again", resumed.elapsed());
        // Still signed in and in the room: the long silence rules never fired.
        QCOMPARE(hall_->session().state(), HallSession::State::SignedIn);
        QVERIFY(r->session().running());
    }

    void roomsOpenWhenTheSignInWasLostAreOfferedAfterTheRestart() {
        // Needs the hall and the room the previous test left open, so this test cannot run alone.
        QVERIFY(hall_ && room());
        QCOMPARE(parseRoomsToReopen(cfg_->userText(kReopenSection, kReopenKey)),
                 (std::vector<RoomToReopen>{{1001, "欢乐大厅"}}));
        // The sign-in is lost: the rooms close, the member chooses to sign in again.
        static_cast<HallView&>(*hall_).signInLost("网络连接超时，是否重新登录？");
        QMessageBox* ask = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((ask = visibleBox(hall_, QStringLiteral("提示"))) != nullptr, 5000);
        // The rooms are already closed by the time the question shows, before the member has
        // answered it.
        QCOMPARE(hall_->rooms().size(), 0);
        QTest::mouseClick(ask->button(QMessageBox::Yes), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(restarts_, 1, 5000);
        // Deleting the hall and opening another on the same cfg_ plays the restart: what the new
        // hall offers can come from the stored settings, not from the old window.
        delete hall_.data();
        // The rooms closing with the sign-in did not empty the list.
        QCOMPARE(parseRoomsToReopen(cfg_->userText(kReopenSection, kReopenKey)).size(), 1u);

        openHall();
        QMessageBox* offer = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((offer = visibleBox(hall_, QStringLiteral("重新进入房间"))) != nullptr, 5000);
        QVERIFY(offer->text().contains(QStringLiteral("欢乐大厅(1001)")));
        QTest::qWait(300);
        shoot(offer, "rooms_offered_again");
        QSignalSpy opened(hall_.data(), &TfrmRoomHall::roomOpened);
        QTest::mouseClick(offer->button(QMessageBox::Yes), Qt::LeftButton);
        QVERIFY(opened.wait(10000));
        QCOMPARE(room()->roomId(), 1001);

        // Closing the room by choice: it is not offered next time.
        hall_->tabs()->SetActiveTabIndex(1);
        // With the room's tab in front, closing the hall window closes that room and leaves the
        // hall in place, which is why hall_ can still be asked for its rooms below.
        hall_->close(); // closes the room in front
        QTRY_COMPARE_WITH_TIMEOUT(hall_->rooms().size(), 0, 5000);
        QVERIFY(cfg_->userText(kReopenSection, kReopenKey).empty());
    }

    void aWhisperWhileAwayIsCountedAndNotifiedEvenWithoutATray() {
        QWidget window; // the client's window, not the active one
        window.resize(300, 200);
        TrayAgent tray(*cfg_, &window);
        // No connection of this name was ever opened, so the object is disconnected and the agent
        // has to show its own popup window.
        tray.setNotificationBus(QDBusConnection(QStringLiteral("no-bus"))); // whatever the desktop runs
        // A bare X server has no tray: no icon, no error, and notifications still appear.
        QCOMPARE(tray.hasTray(), QSystemTrayIcon::isSystemTrayAvailable());
        ChatLineView whisper;
        whisper.senderId = 10004;
        whisper.senderName = "小红";
        whisper.receiverId = 10003;
        whisper.receiverName = "小明";
        whisper.whisper = true;
        whisper.html = "<b>小明</b>，今晚八点的演唱会你来吗？";
        tray.chatLine(whisper, QStringLiteral("欢乐大厅"), 10003, "小明");
        QCOMPARE(tray.unreadWhispers(), 1);
        if (!tray.hasTray()) {
            QVERIFY(tray.popup() && tray.popup()->isVisible());
            QCOMPARE(tray.popup()->findChild<QLabel*>(QStringLiteral("lblTitle"))->text(),
                     QStringLiteral("小红 对您悄悄说（欢乐大厅）"));
            // The message's bold tags are gone: the label gets the plain text of the HTML.
            QCOMPARE(tray.popup()->findChild<QLabel*>(QStringLiteral("lblBody"))->text(),
                     QStringLiteral("小明，今晚八点的演唱会你来吗？"));
            QTest::qWait(300);
            shoot(tray.popup(), "notification");
        }
        // The icon carries the count (drawn even where no tray shows it).
        QVERIFY(!tray.currentIcon().isNull());

        // The menu, as the tray (or the hall's own menu) shows it.
        tray.menu()->popup(QPoint(40, 40));
        QTRY_VERIFY_WITH_TIMEOUT(tray.menu()->isVisible(), 3000);
        QTest::qWait(300);
        shoot(tray.menu(), "tray_menu");
        QStringList items;
        for (QAction* a : tray.menu()->actions())
            if (!a->isSeparator()) items << a->text();
        QCOMPARE(items, (QStringList{QStringLiteral("显示主窗口"), QStringLiteral("显示托盘图标"),
                                     QStringLiteral("桌面通知（悄悄话和提到我）"), QStringLiteral("退出")}));
        tray.menu()->close();

        // Notifications switched off: counted, not shown; the switch is the member's setting.
        tray.notifyAction()->setChecked(false);
        QCOMPARE(cfg_->userText("Set", "Notify"), std::string("0"));
        // The popup from the first whisper must be gone first, or the check after the second
        // whisper could not tell an old window from a new one.
        if (tray.popup()) tray.popup()->close();
        QTRY_VERIFY_WITH_TIMEOUT(!tray.popup(), 3000);
        tray.chatLine(whisper, QStringLiteral("欢乐大厅"), 10003, "小明");
        QCOMPARE(tray.unreadWhispers(), 2);
        QVERIFY(!tray.popup());
        // A second agent on the same configuration shows that the switch was stored and not just
        // kept in the first agent.
        TrayAgent again(*cfg_, &window);
        QVERIFY(!again.settings().notifications);
        QVERIFY(again.settings().trayIcon);
        // The configuration is shared with the next test, which expects notifications to be on.
        tray.notifyAction()->setChecked(true);
        QSignalSpy quit(&tray, &TrayAgent::quitRequested);
        // Quit is the last entry, as the list compared above shows, so a new entry after it would
        // break this step.
        tray.menu()->actions().last()->trigger();
        QCOMPARE(quit.count(), 1);
    }

    void notificationsGoToTheDesktopServiceWhereOneRuns() {
        QProcess daemon;
        daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                     QStringLiteral("--print-address")});
        if (!daemon.waitForStarted(3000)) QSKIP("no dbus-daemon on this machine");
        QVERIFY(daemon.waitForReadyRead(5000));
        // The daemon prints its address as its first line of output, and both connections below
        // need it.
        const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
        {
            // The inner block ends the agent, the fake service and these connection objects before
            // disconnectFromBus drops the two named connections.
            QDBusConnection service = QDBusConnection::connectToBus(address, QStringLiteral("notify-service"));
            QDBusConnection client = QDBusConnection::connectToBus(address, QStringLiteral("notify-client"));
            QVERIFY(service.isConnected() && client.isConnected());
            FakeNotifications fake;
            QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &fake,
                                           QDBusConnection::ExportAllSlots));
            QWidget window;
            TrayAgent tray(*cfg_, &window);
            tray.setNotificationBus(client);
            ChatLineView mention;
            mention.senderId = 10004;
            mention.senderName = "小红";
            mention.html = "欢迎<i>小明</i> & 大家";
            // No service on the bus yet: the corner window (where no tray shows messages).
            tray.chatLine(mention, QStringLiteral("欢乐大厅"), 10003, "小明");
            QCOMPARE(bool(tray.popup()), !tray.hasTray());
            if (tray.popup()) tray.popup()->close();
            // The object was registered before the name is claimed, so a client that sees the name
            // also finds something to call.
            QVERIFY(service.registerService(QStringLiteral("org.freedesktop.Notifications")));
            tray.chatLine(mention, QStringLiteral("欢乐大厅"), 10003, "小明");
            if (!tray.hasTray()) {
                // A count of exactly 1 also shows that the first mention, sent before the name was
                // on the bus, did not arrive here later.
                QTRY_COMPARE_WITH_TIMEOUT(fake.shown.size(), 1, 5000);
                // The tags are dropped but the ampersand is escaped: "欢迎<i>小明</i> & 大家" arrives as
                // "欢迎小明 &amp; 大家". The popup's label in the previous test takes plain text
                // instead.
                QCOMPARE(fake.shown.front(), QStringLiteral("小红 提到了您（欢乐大厅）|欢迎小明 &amp; 大家"));
                QTRY_VERIFY_WITH_TIMEOUT(!tray.popup(), 3000);
            }
            service.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("notify-client"));
        QDBusConnection::disconnectFromBus(QStringLiteral("notify-service"));
        daemon.terminate();
        daemon.waitForFinished(3000);
    }
};

int main(int argc, char** argv) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // Flags set by the caller are kept, and the defaults apply just when the variable is unset or
    // empty.
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu");
    // Qt takes this attribute into account when the application object is created, so it has to be
    // set before that.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    ConnectionLostTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "connlost_test.moc"
