// GUI tests of the client shell: message window, tab strip, hall links, login window, and
// the hall window signed in to the demo community server.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QScreen>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QWebEngineView>

#include <filesystem>
#include <fstream>

#include "core/client_config.h"
#include "core/codecs.h"
#include "hall/login.h"
#include "net/tea.h"
#include "ui/common/app_services.h"
#include "ui/common/skins.h"
#include "ui/common/link_label.h"
#include "ui/common/message_window.h"
#include "ui/common/status_panel.h"
#include "ui/hall/hall_page.h"
#include "ui/hall/login_window.h"
#include "ui/hall/room_hall.h"
#include "ui/hall/tabs_bar.h"
#include "ui_fixture.h"

using namespace vel;
using namespace vel::ui;

namespace {

// The open message box of a window (the login window's messages), or nullptr.
QMessageBox* messageBoxOf(QWidget* w) {
    // findChildren() searches the whole subtree, and a box that has been closed can still be a
    // child until it is deleted. Visibility, not mere existence, therefore decides, so a test can
    // also wait for this to become nullptr after pressing a button.
    for (QMessageBox* box : w->findChildren<QMessageBox*>())
        if (box->isVisible()) return box;
    return nullptr;
}

// First visible descendant of type T, or nullptr. Tests poll it inside QTRY_VERIFY until a dialog
// or menu appears. `w` is dereferenced at once, so it must not be null. With several visible
// matches the first one findChildren() lists wins.
template <class T>
T* visibleChild(QWidget* w) {
    for (T* c : w->findChildren<T*>())
        if (c->isVisible()) return c;
    return nullptr;
}

// Sends one key event per character, so validators and length limits act as they do for a user;
// setText() would go around a validator. A line edit is cleared first, so the text replaces what
// was there; in other widgets the keys just go in.
void typeInto(QWidget* w, const QString& text) {
    if (auto* e = qobject_cast<QLineEdit*>(w)) e->clear();
    QTest::keyClicks(w, text);
}

} // namespace

// ------------------------------------------------------------------ widgets without a server

class ShellWidgetsTest : public QObject {
    Q_OBJECT
private slots:
    // Drives the countdown by calling tick() by hand. The caption starts at 5, one tick gives 4
    // and four more reach 0. No event loop runs between these calls and the caption checks, so a
    // timer cannot change the caption in the middle. The empty title passed in also shows the
    // default caption being used.
    void messageWindowCountsDownAndClosesItself() {
        int closed = 0;
        QPointer<TfrmShowMessage> w = ShowMessageWindow(QString(), QStringLiteral("服务器连接超时！"), [&] { ++closed; });
        QCOMPARE(w->windowTitle(), QStringLiteral("提示"));
        QCOMPARE(w->buttonText(), QStringLiteral("确认(5)"));
        w->tick();
        QCOMPARE(w->buttonText(), QStringLiteral("确认(4)"));
        for (int i = 0; i < 4; ++i) w->tick();
        QTRY_VERIFY_WITH_TIMEOUT(w.isNull(), 5000); // clicked itself at 0 and freed itself
        // The callback holds `closed` by reference, so the test has to see it run before
        // returning. It is polled apart from the deletion because either may come first.
        QTRY_COMPARE_WITH_TIMEOUT(closed, 1, 5000);
    }

    // The rows stress different parts of the layout: a text that fits on one line, a sentence
    // repeated six times that has to wrap, 300 letters without a space to break at, and explicit
    // newlines.
    void messageWindowKeepsAnyTextInsideItsFrame_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("short") << QStringLiteral("密码错误");
        QTest::newRow("sentence") << QStringLiteral("用户在别处登录，被迫下线。是否重新登录？").repeated(6);
        QTest::newRow("one long word") << QString(300, QLatin1Char('W'));
        QTest::newRow("lines") << QStringLiteral("第一行\n第二行\n第三行，稍微长一点的一行文字");
    }
    void messageWindowKeepsAnyTextInsideItsFrame() {
        QFETCH(QString, text);
        QPointer<TfrmShowMessage> w = ShowMessageWindow(QStringLiteral("登录"), text);
        QVERIFY(QTest::qWaitForWindowExposed(w.data()));
        QCOMPARE(w->text(), text);
        auto* label = w->findChild<QLabel*>();
        auto* button = w->findChild<QPushButton*>();
        QVERIFY(label && button);
        // geometry() is in the parent's coordinates and rect() in the window's own, so these
        // comparisons rely on the label and the button being direct children of the window.
        QVERIFY2(w->rect().contains(label->geometry()), "text outside the window");
        QVERIFY(w->rect().contains(button->geometry()));
        QVERIFY(!label->geometry().intersects(button->geometry()));
        // The wrapped text needs no more room than the label has.
        QVERIFY(label->heightForWidth(label->width()) <= label->height());
        QVERIFY(w->width() >= TfrmShowMessage::kMinWidth);
        // kMaxTextWidth limits the text, not the window; the extra 40 pixels are the allowance for
        // what surrounds the text.
        QVERIFY(w->width() <= TfrmShowMessage::kMaxTextWidth + 40);
        w->close();
    }

    void windowsFitTheScreenTheyOpenOn_data() {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("want");
        // A window that fits is centred: (1600 - 1024) / 2 = 288 and (1000 - 738) / 2 = 131. In
        // the next row neither dimension fits, so the window takes the whole 800 x 500.
        QTest::newRow("room to spare") << QRect(0, 0, 1600, 1000) << QRect(288, 131, 1024, 738);
        QTest::newRow("2x scaling of 1600x1000") << QRect(0, 0, 800, 500) << QRect(0, 0, 800, 500);
        // Each axis is handled separately and counted from the screen's own origin. The width
        // fits, so x = 1600 + (1920 - 1024) / 2 = 2048; the height of 738 does not, so it becomes
        // 600 and y is the area's top, 40.
        QTest::newRow("second screen, short") << QRect(1600, 40, 1920, 600) << QRect(2048, 40, 1024, 600);
    }
    void windowsFitTheScreenTheyOpenOn() {
        QFETCH(QRect, available);
        QFETCH(QRect, want);
        QCOMPARE(fittedGeometry(QSize(1024, 738), available), want);
    }

    // Dialogs and other windows: inside the screen's free area, moved no further than needed.
    void dialogsStayOnTheScreen_data() {
        QTest::addColumn<QRect>("current");
        QTest::addColumn<QRect>("want");
        QTest::newRow("inside: unchanged") << QRect(100, 50, 420, 320) << QRect(100, 50, 420, 320);
        // The right edge would be at 600 + 420 = 1020, so x drops to 800 - 420 = 380; the bottom
        // would be at 400 + 320 = 720, so y drops to 500 - 320 = 180. The size stays as it was.
        QTest::newRow("off the right and bottom") << QRect(600, 400, 420, 320) << QRect(380, 180, 420, 320);
        QTest::newRow("off the left and top") << QRect(-50, -20, 300, 200) << QRect(0, 0, 300, 200);
        QTest::newRow("larger than the screen") << QRect(10, 10, 960, 640) << QRect(0, 0, 800, 500);
        // Only the axis that does not fit changes: 300 + 380 = 680 is within 800, so x and width
        // stay, while 700 is cut to 500 and y goes to 0.
        QTest::newRow("taller only") << QRect(300, 10, 380, 700) << QRect(300, 0, 380, 500);
    }
    void dialogsStayOnTheScreen() {
        QFETCH(QRect, current);
        QFETCH(QRect, want);
        QCOMPARE(keptInside(current, QRect(0, 0, 800, 500)), want); // 1600 x 1000 at 2x
    }
    void aDialogShownOffTheScreenIsMovedOnIt() {
        // The returned object is owned here, so it is deleted at the end of this test and does not
        // stay behind for the tests that follow.
        std::unique_ptr<QObject> keeper(keepWindowsOnScreen(qApp));
        const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
        QDialog dialog;
        // 200 pixels wider than the free area and placed near its bottom right corner, so the
        // dialog has to be both shrunk and moved to pass.
        dialog.resize(free.width() + 200, 300);
        dialog.move(free.right() - 100, free.bottom() - 100);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QVERIFY2(free.contains(dialog.geometry()), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(dialog.x()).arg(dialog.y())
                                                                .arg(dialog.width()).arg(dialog.height())));
    }

    // One strip is taken through its whole life, so each step depends on the tabs left by the one
    // before. An active index of -1 means that there is no tab at all.
    void tabStripRules() {
        QStackedWidget pages;
        TTabsBar bar(&pages);
        QCOMPARE(bar.ActiveTabIndex(), -1);
        bar.SetActiveTabIndex(3);
        QCOMPARE(bar.ActiveTabIndex(), -1); // nothing to clamp to
        // QPointer turns null when its widget is deleted, which is how the test later sees that
        // closing a tab frees the form in it.
        QPointer<QWidget> w0 = new QWidget, w1 = new QWidget, w2 = new QWidget;
        bar.AddTab(QStringLiteral("聊天大厅"), w0);
        bar.AddTab(QStringLiteral("a"), w1);
        bar.AddTab(QStringLiteral("b"), w2);
        // Adding a tab also activates it, so after three additions the last one is in front and
        // the earlier ones are back to Normal.
        QCOMPARE(bar.ActiveTabIndex(), 2);
        QCOMPARE(bar.TabAt(1)->state(), int(TObjectTab::Normal));

        bar.SetActiveTabIndex(1);
        QCOMPARE(pages.currentWidget(), w1.data());
        bar.SetActiveTabIndex(10); // past the last tab: the last one
        QCOMPARE(bar.ActiveTabIndex(), 2);
        QCOMPARE(pages.currentWidget(), w2.data());
        QCOMPARE(bar.TabAt(1)->state(), int(TObjectTab::Normal));

        bar.MarkAttention(w1);
        bar.MarkAttention(w2); // the active tab never needs attention
        QCOMPARE(bar.TabAt(1)->state(), int(TObjectTab::Attention));
        QCOMPARE(bar.TabAt(2)->state(), int(TObjectTab::Active));

        // Indexes outside the strip are ignored here, unlike in SetActiveTabIndex(), which clamps
        // them: closing "the nearest" tab would destroy a room nobody meant to close.
        bar.CloseTab(7);
        bar.CloseTab(-1);
        QCOMPARE(bar.TabCount(), 3);
        // Closing a tab before the active one keeps the same room in front.
        bar.CloseTabOf(w1);
        QCOMPARE(bar.TabCount(), 2);
        // With w1 gone, w2 has moved from index 2 to 1. Comparing the widget rather than the index
        // shows that the same form stayed in front.
        QCOMPARE(bar.TabAt(bar.ActiveTabIndex())->control(), w2.data());
        QTRY_VERIFY_WITH_TIMEOUT(w1.isNull(), 2000); // the form is freed
        // Closing the active last tab activates the one before.
        bar.CloseTab(1);
        QCOMPARE(bar.ActiveTabIndex(), 0);
        QCOMPARE(pages.currentWidget(), w0.data());
        bar.CloseAll();
        QCOMPARE(bar.TabCount(), 0);
        QCOMPARE(bar.ActiveTabIndex(), -1);
        QTRY_VERIFY_WITH_TIMEOUT(w0.isNull(), 2000);
    }

    // `kind` says which scheme was recognised and `valid` whether the rest could be used, so a
    // broken room link is still a Room link and not an ordinary page. The room and mode columns
    // are compared just for valid room links; the zeros in other rows are fillers.
    void hallLinks_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("roomId");
        QTest::addColumn<int>("mode");
        using K = HallLink::Kind;
        QTest::newRow("room with mode") << "velroomid:1001,3" << int(K::Room) << true << 1001 << 3;
        QTest::newRow("scheme in capitals, no mode") << "VelRoomID:1002" << int(K::Room) << true << 1002 << 0;
        QTest::newRow("room 0 is swallowed") << "velroomid:0,1" << int(K::Room) << false << 0 << 0;
        QTest::newRow("negative room") << "velroomid:-5" << int(K::Room) << false << 0 << 0;
        QTest::newRow("garbage after scheme") << "velroomid:abc,1" << int(K::Room) << false << 0 << 0;
        QTest::newRow("bad mode reads as 0") << "velroomid:1003,x" << int(K::Room) << true << 1003 << 0;
        // The number does not fit into 32 bits. It has to be refused, since cutting it down to
        // size could name some other room.
        QTest::newRow("overflowing room") << "velroomid:99999999999" << int(K::Room) << false << 0 << 0;
        // The name is percent-encoded UTF-8 and must come out as 棋; the remaining fields are the
        // user ID and two numbers. The next row stops after two of the four fields and is
        // therefore invalid.
        QTest::newRow("web game") << "WEBGAME:%E6%A3%8B|10003|7|8" << int(K::WebGame) << true << 0 << 0;
        QTest::newRow("web game short") << "webgame:chess|10003" << int(K::WebGame) << false << 0 << 0;
        QTest::newRow("game centre") << "GameCenter:" << int(K::GameCenter) << true << 0 << 0;
        // The scheme has to stand at the start: the same text inside the path of an http address
        // does not make a room link.
        QTest::newRow("ordinary page") << "http://127.0.0.1/velroomid:1" << int(K::Other) << false << 0 << 0;
    }
    void hallLinks() {
        QFETCH(QString, target);
        QFETCH(int, kind);
        QFETCH(bool, valid);
        QFETCH(int, roomId);
        QFETCH(int, mode);
        const HallLink link = parseHallLink(target);
        QCOMPARE(int(link.kind), kind);
        QCOMPARE(link.valid, valid);
        if (link.kind == HallLink::Kind::Room && valid) {
            QCOMPARE(link.roomId, roomId);
            QCOMPARE(int(link.entryMode), mode);
        }
        if (link.kind == HallLink::Kind::WebGame && valid) {
            QCOMPARE(QString::fromStdString(link.gameName), QStringLiteral("棋"));
            QCOMPARE(link.gameUserId, 10003);
            QCOMPARE(link.first, 7);
            QCOMPARE(link.second, 8);
        }
    }
};

// ------------------------------------------------------------------ login window

class LoginWindowTest : public QObject {
    Q_OBJECT
    std::unique_ptr<test::AppDir> app_;
    // The login window is constructed from these three objects, so they are declared before it.
    // Members are destroyed in reverse order, which takes the window down first.
    std::unique_ptr<TvelChatCFG> cfg_;
    std::unique_ptr<TEncrypt> cipher_;
    std::unique_ptr<TGlobalDM> dm_;
    std::unique_ptr<TfrmLogin> login_;

private slots:
    // Qt Test runs this before each test function and each data row. Every case gets its own
    // AppDir and configuration, so IDs or a saved password from one case cannot change, say, the
    // count of 3 that the delete test expects.
    void init() {
        app_ = std::make_unique<test::AppDir>();
        cfg_ = std::make_unique<TvelChatCFG>(app_->path(), ChatCfgOptions{"", app_->path() + "keys"});
        cipher_ = std::make_unique<TEncrypt>();
        dm_ = std::make_unique<TGlobalDM>(app_->path());
    }
    // Runs after a failed test as well. The window goes first, while the objects it was given
    // still exist, and the directory goes last, after the configuration that was opened on it.
    void cleanup() {
        login_.reset();
        dm_.reset();
        cfg_.reset();
        app_.reset();
    }

    void controlsFollowTheSkinLayout() {
        login_ = std::make_unique<TfrmLogin>(*cfg_, *cipher_, *dm_);
        login_->show();
        QVERIFY(QTest::qWaitForWindowExposed(login_.get()));
        QCOMPARE(login_->idBox()->geometry(), dm_->loginRect("edit_id"));
        QCOMPARE(login_->loginButton()->geometry(), dm_->loginRect("btn_login"));
        QVERIFY(login_->touristButton()->isVisible()); // ClientID 0
        QVERIFY(login_->rect().contains(login_->cancelButton()->geometry()));
    }

    // Letters, the dash and the space are dropped while typing, so "12a3-b4 " leaves 1234. Of the
    // 40 characters typed as a password the first 32 stay.
    void idBoxTakesDigitsOnlyAndPasswordStopsAt32() {
        login_ = std::make_unique<TfrmLogin>(*cfg_, *cipher_, *dm_);
        login_->show();
        typeInto(login_->idBox()->lineEdit(), QStringLiteral("12a3-b4 "));
        QCOMPARE(login_->idBox()->currentText(), QStringLiteral("1234"));
        typeInto(login_->passwordEdit(), QString(40, QLatin1Char('p')));
        QCOMPARE(login_->passwordEdit()->text().size(), 32);
    }

    void refusals_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message");
        const QString empty = QString::fromUtf8(login_text::kEmpty);
        const QString wrong = QString::fromUtf8(login_text::kWrongId);
        QTest::newRow("no id") << "" << "secret" << empty;
        QTest::newRow("no password") << "10003" << "" << empty;
        // Spaces alone count as no password. This agrees with the accepting test below, where the
        // spaces around the password are not part of what gets digested.
        QTest::newRow("blank password") << "10003" << "   " << empty;
        // One more than the largest int32, 2147483647. The row after it does not fit into 64 bits
        // either, so the parser must notice an overflow at any width instead of wrapping to some
        // valid ID.
        QTest::newRow("just past int32") << "2147483648" << "secret" << wrong;
        QTest::newRow("far past 32 bits") << "99999999999999999999" << "secret" << wrong;
    }
    void refusals() {
        QFETCH(QString, id);
        QFETCH(QString, password);
        QFETCH(QString, message);
        login_ = std::make_unique<TfrmLogin>(*cfg_, *cipher_, *dm_);
        login_->show();
        typeInto(login_->idBox()->lineEdit(), id);
        typeInto(login_->passwordEdit(), password);
        QTest::mouseClick(login_->loginButton(), Qt::LeftButton);
        QMessageBox* box = nullptr;
        // The assignment sits inside the polled condition, so `box` ends up holding the pointer
        // from the poll that succeeded.
        QTRY_VERIFY_WITH_TIMEOUT((box = messageBoxOf(login_.get())) != nullptr, 3000);
        QCOMPARE(box->text(), message);
        QVERIFY(login_->isVisible());
        // Rejected is also the value a QDialog starts with, so together with the visible window
        // this shows that the click did not finish the dialog.
        QCOMPARE(login_->result(), int(QDialog::Rejected));
        box->close();
    }

    void loginAcceptsLeadingZerosAndDigestsThePassword() {
        login_ = std::make_unique<TfrmLogin>(*cfg_, *cipher_, *dm_);
        QSignalSpy accepted(login_.get(), &QDialog::accepted);
        login_->show();
        typeInto(login_->idBox()->lineEdit(), QStringLiteral("00012"));
        typeInto(login_->passwordEdit(), QStringLiteral(" pass123 "));
        login_->rememberBox()->setChecked(true);
        QTest::mouseClick(login_->loginButton(), Qt::LeftButton);
        // Checked straight after the click without waiting: the dialog accepts within the click
        // itself and asks no server. Whether the password is right comes out later, in the hall
        // window.
        QCOMPARE(accepted.count(), 1);
        QCOMPARE(login_->user().userId, 12);
        // What leaves the dialog is the MD5 hex text of the trimmed password, "pass123", not the
        // nine characters that were typed.
        QCOMPARE(QString::fromStdString(login_->user().password), QString::fromStdString(md5Hex("pass123")));
        QVERIFY(cfg_->savePwd());
        QVERIFY(!login_->tourist());
    }

    void deleteRecordAsksThenRemovesTheUsersFiles() {
        const std::string info = loginInfoPath(*cfg_);
        // IDs are remembered newest first: adding 5, 7, 3 gives the list 3, 7, 5. Once 7 is
        // deleted, 3 and 5 remain in that order, as the last check expects.
        for (int32_t id : {5, 7, 3}) rememberUserId(info, id);
        // The folder gets a file in it so that the deletion has to cope with a directory that is
        // not empty.
        std::filesystem::create_directories(cfg_->userFolder(7));
        std::ofstream(cfg_->userFolder(7) + "Config.ini") << "[Set]\r\n";
        login_ = std::make_unique<TfrmLogin>(*cfg_, *cipher_, *dm_);
        login_->show();
        QCOMPARE(login_->idBox()->count(), 3);
        login_->idBox()->setCurrentIndex(login_->idBox()->findText(QStringLiteral("7")));

        // Cancel keeps everything.
        QTest::mouseClick(static_cast<QWidget*>(login_->deleteLink()), Qt::LeftButton);
        QMessageBox* box = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((box = messageBoxOf(login_.get())) != nullptr, 3000);
        QCOMPARE(box->text(), QString::fromUtf8(login_text::kDeleteQuestion));
        box->button(QMessageBox::Cancel)->click();
        // The first box has to be gone before the link is clicked again; otherwise the next poll
        // could find the old box and press Ok on that.
        QTRY_VERIFY_WITH_TIMEOUT(messageBoxOf(login_.get()) == nullptr, 3000);
        QVERIFY(cfg_->userFolderExists(7));

        QTest::mouseClick(static_cast<QWidget*>(login_->deleteLink()), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT((box = messageBoxOf(login_.get())) != nullptr, 3000);
        box->button(QMessageBox::Ok)->click();
        QTRY_VERIFY_WITH_TIMEOUT(!cfg_->userFolderExists(7), 3000);
        QCOMPARE(login_->idBox()->count(), 2);
        QCOMPARE(login_->idBox()->currentText(), QStringLiteral("3"));
        QCOMPARE(readRecentIds(info), (std::vector<int32_t>{3, 5}));
    }
};

// ------------------------------------------------------------------ hall window, signed in

class HallWindowTest : public QObject {
    Q_OBJECT
    std::unique_ptr<test::DemoServer> server_;
    // These objects are made once in initTestCase() and shared by all tests of the class, unlike
    // the login tests, which rebuild theirs for every case.
    std::unique_ptr<test::AppDir> app_;
    std::unique_ptr<TvelChatCFG> cfg_;
    std::unique_ptr<TEncrypt> cipher_;
    std::unique_ptr<TGlobalDM> dm_;
    test::ShiftClock clock_;
    // Created by the sign-in test and used by those after it. Tests run in the order they are
    // declared and hand over the open rooms and tabs, so moving or skipping one changes where the
    // next begins. A null pointer means that sign-in never got as far as making the window.
    QPointer<TfrmRoomHall> hall_;
    int restarts_ = 0;
    QStringList restartArgs_;

    // Clicks the hall page's link to `roomId` with the mouse, the way a member does (the
    // browser hands links of unknown schemes over only on a real click); the 2 s rule between
    // room links is passed by moving the clock on.
    void clickRoomLink(int roomId) {
        clock_.advance(HallSession::kEntryIntervalMs + 100);
        QVariant where;
        // The link is scrolled into view first because a mouse click can hit only what is on show.
        // The rectangle is relative to the viewport, and the point lies 4 pixels inside the left
        // edge at half height. A room can be listed in several groups; querySelector() takes the
        // first.
        hall_->hallPage()->runJavaScript(
            QStringLiteral("(function() { var a = document.querySelector('a[href^=\"velroomid:%1\"]');"
                           "a.scrollIntoView({block: 'center'}); var r = a.getBoundingClientRect();"
                           "return [r.left + 4, r.top + r.height / 2]; })()")
                .arg(roomId),
            [&where](const QVariant& v) { where = v; });
        QTRY_VERIFY_WITH_TIMEOUT(where.isValid(), 5000);
        const QVariantList xy = where.toList();
        QCOMPARE(xy.size(), 2);
        // The view draws its page in an inner widget, which is its focus proxy. Mouse events have
        // to go to that widget; sent to the view itself they would not reach the page.
        QWidget* surface = hall_->hallBrowser()->focusProxy();
        QVERIFY(surface);
        QTest::mouseClick(surface, Qt::LeftButton, {}, QPoint(int(xy[0].toDouble()), int(xy[1].toDouble())));
    }
    DlgPwd* passwordDialog() { return visibleChild<DlgPwd>(hall_); }
    // The value of a script run in the hall page (bounded wait).
    QVariant js(const QString& script) {
        // runJavaScript() answers later through the event loop, so the loop below keeps events
        // running for up to 250 x 20 ms = 5 s. `done` is needed besides `got` because a script
        // without a value also yields an invalid QVariant. After a timeout the result is invalid
        // and reads as "" or 0.
        QVariant got;
        bool done = false;
        hall_->hallPage()->runJavaScript(script, [&](const QVariant& v) {
            got = v;
            done = true;
        });
        for (int i = 0; i < 250 && !done; ++i) QTest::qWait(20);
        return got;
    }
    // With $ROOM_GUI_SHOTS set, the hall window (or, with `wholeScreen`, the screen with every
    // window on it) is saved there as `name`.png.
    void shot(const char* name, bool wholeScreen = false) {
        const QString shots = qEnvironmentVariable("ROOM_GUI_SHOTS");
        if (shots.isEmpty()) return;
        QDir().mkpath(shots);
        // Gives the page time to finish painting. grab() draws just the hall window and its child
        // widgets, so a dialog, being a window of its own, appears only in the picture of the
        // whole screen.
        QTest::qWait(1500);
        const QPixmap picture = wholeScreen ? QGuiApplication::primaryScreen()->grabWindow(0) : hall_->grab();
        picture.save(shots + "/" + QLatin1String(name) + ".png");
    }
    // Room numbers of the visible cards, in page order and joined by commas. A card counts as
    // hidden when it or its section is, so each matched card must lie in a section. A room listed
    // in two groups appears twice. The selector is put between single quotes and must not contain
    // any.
    QString cardsShown(const char* selector) {
        return js(QStringLiteral("Array.from(document.querySelectorAll('%1')).filter(function(a){return !a.hidden "
                                 "&& !a.closest('section').hidden}).map(function(a){return a.dataset.room}).join(',')")
                      .arg(QLatin1String(selector)))
            .toString();
    }
    QString onlineText(int roomId) {
        return js(QStringLiteral("document.querySelector('[data-online=\"%1\"]').textContent").arg(roomId)).toString();
    }

private slots:
    // Runs once before the first test. The server has to be up before any window signs in, and the
    // configuration comes before the cipher because the command key is taken from it.
    void initTestCase() {
        server_ = std::make_unique<test::DemoServer>();
        QVERIFY(server_->start());
        app_ = std::make_unique<test::AppDir>();
        cfg_ = std::make_unique<TvelChatCFG>(app_->path(), ChatCfgOptions{"", app_->path() + "keys"});
        cipher_ = std::make_unique<TEncrypt>(cfg_->keys().command);
        dm_ = std::make_unique<TGlobalDM>(app_->path());
        // Records restart requests instead of carrying them out, so the test process lives on and
        // the arguments can be checked.
        setRestartAction([this](const QStringList& args) {
            ++restarts_;
            restartArgs_ = args;
        });
    }
    void cleanupTestCase() {
        // The hall goes first, while the configuration, data module and server it works with still
        // exist. If it is already gone the pointer is null and the delete does nothing.
        delete hall_.data();
        // The installed action captures `this`, so it is taken out before the test object is
        // destroyed.
        setRestartAction({});
        dm_.reset();
        cfg_.reset();
        server_.reset();
    }

    void signInShowsTheHallPage() {
        TfrmLogin login(*cfg_, *cipher_, *dm_);
        login.show();
        typeInto(login.idBox()->lineEdit(), QStringLiteral("10003"));
        typeInto(login.passwordEdit(), QStringLiteral("pass123"));
        QTest::mouseClick(login.loginButton(), Qt::LeftButton);
        QCOMPARE(login.result(), int(QDialog::Accepted));

        HallSetup setup;
        setup.servers = {test::serverAddress()};
        setup.adapterAddress = "0A0B0C0D0E0F";
        hall_ = new TfrmRoomHall(*cfg_, *cipher_, *dm_, clock_, setup, login.user());
        // The spy is connected before show(), so a load that finishes early is still recorded.
        QSignalSpy loaded(hall_.data(), &TfrmRoomHall::hallPageLoaded);
        hall_->show();
        QVERIFY(loaded.wait(20000));
        QCOMPARE(loaded.first().first().toBool(), true);
        QCOMPARE(hall_->session().state(), HallSession::State::SignedIn);
        QCOMPARE(hall_->nicknameLabel()->text(), QStringLiteral("昵称：小明"));
        // With PlainText a nickname containing markup is displayed as typed rather than rendered
        // as rich text.
        QCOMPARE(hall_->nicknameLabel()->textFormat(), Qt::PlainText);
        QVERIFY(hall_->windowTitle().contains(QStringLiteral("小明(10003)")));
        QCOMPARE(hall_->tabs()->TabAt(0)->caption(), QStringLiteral("聊天大厅"));
        QVERIFY(!hall_->statusPanel()->isVisible());
        QVERIFY(hall_->hallBrowser()->url().toString().contains(QStringLiteral("UserID=10003")));
        // The server remembers the sign-in: the page greets the member.
        QString text;
        hall_->hallPage()->toPlainText([&](const QString& t) { text = t; });
        QTRY_VERIFY_WITH_TIMEOUT(text.contains(QStringLiteral("小明(10003)")), 5000);
    }

    void roomLinkOpensTheRoomInATab() {
        QVERIFY(hall_);
        QSignalSpy opened(hall_.data(), &TfrmRoomHall::roomOpened);
        // Two spies tell two failures apart: `links` shows that the click reached the page and
        // came back as a room link, `opened` that the room was then entered.
        QSignalSpy links(hall_->hallPage(), &HallWebPage::roomLink);
        clickRoomLink(1001);
        QTRY_COMPARE_WITH_TIMEOUT(links.count(), 1, 5000);
        QVERIFY(opened.wait(10000));
        QCOMPARE(hall_->rooms().size(), 1);
        QCOMPARE(hall_->tabs()->TabCount(), 2);
        QCOMPARE(hall_->tabs()->ActiveTabIndex(), 1);
        QCOMPARE(hall_->tabs()->TabAt(1)->caption(), QStringLiteral("欢乐大厅"));
        QCOMPARE(hall_->activeRoom()->roomId(), 1001);
        // A second click on the same room only brings its tab to the front.
        hall_->tabs()->SetActiveTabIndex(0);
        // The hall tab was put in front because the helper clicks on the page itself. The active
        // index going from 0 to 1 with still one room shows that no second copy was opened.
        clickRoomLink(1001);
        QTRY_COMPARE_WITH_TIMEOUT(hall_->tabs()->ActiveTabIndex(), 1, 5000);
        QCOMPARE(hall_->rooms().size(), 1);
    }

    void closingWithARoomInFrontClosesOnlyThatRoom() {
        QVERIFY(hall_);
        hall_->tabs()->SetActiveTabIndex(99); // clamps to the room tab
        QCOMPARE(hall_->tabs()->ActiveTabIndex(), 1);
        // close() returns false when the window refuses to close. Here the request is spent on the
        // room in front, and the sign-out window must not appear for it.
        QVERIFY(!hall_->close());
        QVERIFY(hall_->isVisible());
        QCOMPARE(hall_->rooms().size(), 0);
        QCOMPARE(hall_->tabs()->ActiveTabIndex(), 0);
        QVERIFY(!hall_->logoutWindow());

        // With the hall in front the sign-out window asks; cancel keeps the hall.
        QVERIFY(!hall_->close());
        QTRY_VERIFY_WITH_TIMEOUT(hall_->logoutWindow() && hall_->logoutWindow()->isVisible(), 3000);
        QTest::mouseClick(hall_->logoutWindow()->cancelButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!hall_->logoutWindow(), 3000);
        QVERIFY(hall_->isVisible());
        QCOMPARE(hall_->session().state(), HallSession::State::SignedIn);
    }

    void cancellingTheRoomPasswordLeavesTheHallAsItWas() {
        QVERIFY(hall_);
        QSignalSpy opened(hall_.data(), &TfrmRoomHall::roomOpened);
        clickRoomLink(1003);
        QTRY_VERIFY_WITH_TIMEOUT(passwordDialog() != nullptr, 10000);
        // The dialog frees itself after Escape, so it is held by a QPointer, and its turning null
        // is what the test waits for.
        QPointer<DlgPwd> dlg = passwordDialog();
        QCOMPARE(dlg->prompt(), QStringLiteral("该房间需要密码，请输入房间密码："));
        QVERIFY(hall_->statusPanel()->isVisible());
        QTest::keyClick(dlg->edit(), Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(dlg.isNull(), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(!hall_->statusPanel()->isVisible(), 3000);
        QCOMPARE(opened.count(), 0);
        QCOMPARE(hall_->tabs()->TabCount(), 1);
        QVERIFY(!passwordDialog());
    }

    // The hall page: counts follow members without a reload, 收藏房间 puts the room among the
    // member's own rooms at the top, the search box filters the cards, and the context menu
    // offers only what the page needs, in Chinese.
    void thePageCountsLiveListsFavouritesFirstAndSearches() {
        QVERIFY(hall_);
        QCOMPARE(onlineText(1004), QStringLiteral("0"));
        QVERIFY(cardsShown("section.mine a.room").isEmpty());
        QPushButton* favourite = hall_->findChild<QPushButton*>(QStringLiteral("btnFavourite"));
        QVERIFY(!favourite->isEnabled()); // no room in front
        // A variable set on `window` is lost when the page reloads. Reading 1 back later shows
        // that the count changed within the same page.
        js(QStringLiteral("window.notReloaded = 1"));
        QSignalSpy opened(hall_.data(), &TfrmRoomHall::roomOpened);
        clickRoomLink(1004);
        QVERIFY(opened.wait(10000));
        // The comma expression runs on each poll: it asks the page to refresh its counts, then
        // reads the one for room 1004. If the new count arrives only after the read, the next
        // round sees it.
        QTRY_COMPARE_WITH_TIMEOUT((js(QStringLiteral("hallRefresh()")), onlineText(1004)), QStringLiteral("1"), 10000);
        shot("room_window");
        // Gift and exchange controls are shown disabled, saying why.
        for (const char* name : {"btnGiveList", "btnExchange", "btnShortGift", "btnGive"}) {
            const auto buttons = hall_->activeRoom()->findChildren<QToolButton*>(QLatin1String(name));
            QVERIFY2(!buttons.isEmpty(), name);
            for (QToolButton* b : buttons) {
                QVERIFY2(!b->isEnabled(), name);
                QVERIFY2(b->toolTip().endsWith(QStringLiteral("（暂未开放）")), name);
            }
        }
        QCOMPARE(js(QStringLiteral("window.notReloaded")).toInt(), 1);

        // 收藏房间 with the room in front; the reloaded page lists it first.
        QCOMPARE(hall_->activeRoom()->roomId(), 1004);
        QVERIFY(favourite->isEnabled());
        favourite->click();
        // The lambda is called anew on each poll, and each call reloads the page and looks at the
        // member's own group. A reload that comes too early to include the new favourite is thus
        // followed by another.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                QSignalSpy loaded(hall_->hallPage(), &QWebEnginePage::loadFinished);
                hall_->hallPage()->triggerAction(QWebEnginePage::Reload);
                return loaded.wait(5000) && cardsShown("section.mine a.room") == QStringLiteral("1004");
            }(),
            15000);
        QCOMPARE(js(QStringLiteral("document.querySelector('section.mine .tag.mine').textContent")).toString(),
                 QStringLiteral("收藏"));
        hall_->tabs()->SetActiveTabIndex(0);
        shot("hall_page");
        // Puts the room back in front. Further down close() is expected to close this room; with
        // the hall in front it would bring up the sign-out window instead.
        hall_->tabs()->SetActiveTabIndex(1);

        // The search box: by name or number, in every group; nothing found says so.
        struct Search {
            const char* typed;
            // "100" matches all six rooms but gives seven cards, because 1004 stands both among
            // the member's own rooms and in its usual group. The last row empties the box and must
            // bring every card back.
            const char* cards;
        } searches[] = {{"密语", "1003"}, {"100", "1004,1001,1004,1005,1002,1003,1006"}, {"1004", "1004,1004"},
                        {"没有这个", ""}, {"", "1004,1001,1004,1005,1002,1003,1006"}};
        for (const Search& c : searches) {
            // Setting `value` from a script fires no input event, so one is sent by hand to start
            // the filter. `var` matters too: the script runs once per row in the same page, where
            // a repeated `const` or `let` would be an error.
            js(QStringLiteral("var s = document.getElementById('search'); s.value = '%1';"
                              "s.dispatchEvent(new Event('input'));")
                   .arg(QString::fromUtf8(c.typed)));
            QCOMPARE(cardsShown("a.room"), QString::fromUtf8(c.cards));
            // The first character of `cards` is 0 only for an empty list, so the "nothing found"
            // note must be hidden exactly when some card is expected.
            QCOMPARE(js(QStringLiteral("document.getElementById('nomatch').hidden")).toBool(), *c.cards != 0);
        }

        // Leaving the room: the count goes back without a reload.
        js(QStringLiteral("window.notReloaded = 2"));
        QVERIFY(!hall_->close()); // closes the room in front
        QCOMPARE(hall_->rooms().size(), 0);
        QVERIFY(!favourite->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT((js(QStringLiteral("hallRefresh()")), onlineText(1004)), QStringLiteral("0"), 10000);
        QCOMPARE(js(QStringLiteral("window.notReloaded")).toInt(), 2);

        // The context menu: a right click on the page opens the client's own.
        QCOMPARE(hall_->hallBrowser()->contextMenuPolicy(), Qt::CustomContextMenu);
        QWidget* surface = hall_->hallBrowser()->focusProxy();
        QTest::mouseClick(surface, Qt::RightButton, {}, QPoint(400, 300));
        QTRY_VERIFY_WITH_TIMEOUT(visibleChild<QMenu>(hall_->hallBrowser()) != nullptr, 5000);
        QMenu* shown = visibleChild<QMenu>(hall_->hallBrowser());
        QCOMPARE(shown->objectName(), QStringLiteral("pmHallPage"));
        QCOMPARE(shown->actions().last()->text(), QStringLiteral("刷新"));
        shown->close();
        struct Menu {
            bool selection, editable;
            QStringList items;
        } menus[] = {{false, false, {"刷新"}},
                     {true, false, {"复制", "", "刷新"}},
                     {false, true, {"粘贴", "", "刷新"}},
                     {true, true, {"剪切", "复制", "粘贴", "", "刷新"}}};
        for (const Menu& m : menus) {
            // Built directly for each combination without being shown. It is given no parent, so
            // the unique_ptr is its one owner.
            std::unique_ptr<QMenu> menu(hallContextMenu(hall_->hallPage(), m.selection, m.editable, nullptr));
            QStringList items;
            for (QAction* a : menu->actions()) items << a->text();
            QCOMPARE(items, m.items);
        }
    }

    void wrongRoomPasswordAsksAgainAndTheRightOneEnters() {
        QVERIFY(hall_);
        QSignalSpy opened(hall_.data(), &TfrmRoomHall::roomOpened);
        clickRoomLink(1003);
        QTRY_VERIFY_WITH_TIMEOUT(passwordDialog() != nullptr, 10000);
        QPointer<DlgPwd> first = passwordDialog();
        QCOMPARE(first->windowTitle(), QStringLiteral("进入房间"));
        QCOMPARE(first->prompt(), QStringLiteral("该房间需要密码，请输入房间密码："));
        QTest::keyClicks(first->edit(), QStringLiteral("1111"));
        first->accept();
        // Wait for the first dialog to be gone before looking for another; otherwise
        // passwordDialog() could return the first one again.
        QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(passwordDialog() != nullptr, 10000);
        QCOMPARE(opened.count(), 0);
        // The second prompt says why it asks again, and starts empty.
        QCOMPARE(passwordDialog()->prompt(), QStringLiteral("房间密码错误，请重新输入房间密码："));
        QCOMPARE(passwordDialog()->password(), QString());
        shot("room_password_again", true);
        QTest::keyClicks(passwordDialog()->edit(), QStringLiteral("8888"));
        passwordDialog()->accept();
        QVERIFY(opened.wait(10000));
        QCOMPARE(hall_->activeRoom()->roomId(), 1003);
        QCOMPARE(hall_->tabs()->TabAt(1)->caption(), QStringLiteral("密语小屋"));
        QTRY_VERIFY_WITH_TIMEOUT(!hall_->statusPanel()->isVisible(), 3000);
    }

    void aHallPageThatCannotLoadOffersARetry() {
        QVERIFY(hall_);
        // Nothing listens on port 9 of the test address.
        static_cast<HallView&>(*hall_).navigateHall(
            "http://" + addressText(test::serverAddress()) + ":9/hall?UserID=10003");
        // isVisibleTo() asks whether the button would show if the panel did, so the answer does
        // not depend on the panel itself being on show.
        QTRY_VERIFY_WITH_TIMEOUT(hall_->statusPanel()->actionButton()->isVisibleTo(hall_->statusPanel()), 15000);
        QVERIFY(hall_->statusPanel()->text().startsWith(QStringLiteral("大厅页面加载失败")));
        QCOMPARE(hall_->statusPanel()->actionButton()->text(), QStringLiteral("重试"));
        QSignalSpy started(hall_->hallPage(), &QWebEnginePage::loadStarted);
        hall_->statusPanel()->actionButton()->click();
        // The load may start inside click() itself. wait() reacts only to signals that arrive
        // after it is called, so the count is looked at first.
        QVERIFY(started.count() > 0 || started.wait(5000));
        QTRY_VERIFY_WITH_TIMEOUT(hall_->statusPanel()->actionButton()->isVisibleTo(hall_->statusPanel()), 15000);
    }


    void leavingTheHallSignsOut() {
        QVERIFY(hall_);
        QVERIFY(!hall_->close()); // closes the room
        QCOMPARE(hall_->rooms().size(), 0);
        // The room left open by the password test took the first close(); this second one finds
        // the hall in front and brings up the sign-out window.
        QVERIFY(!hall_->close());
        QTRY_VERIFY_WITH_TIMEOUT(hall_->logoutWindow() && hall_->logoutWindow()->isVisible(), 3000);
        QTest::mouseClick(hall_->logoutWindow()->leaveButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!hall_->isVisible(), 3000);
        QVERIFY(hall_->quitWithoutAsking());
        QCOMPARE(restarts_, 0);
        QCOMPARE(hall_->tabs()->TabCount(), 0);
    }

    void wrongPasswordShowsTheMessageThenRestartsWithTheSameId() {
        TfrmLogin login(*cfg_, *cipher_, *dm_);
        login.show();
        typeInto(login.idBox()->lineEdit(), QStringLiteral("10003"));
        typeInto(login.passwordEdit(), QStringLiteral("wrong-password"));
        QTest::mouseClick(login.loginButton(), Qt::LeftButton);
        QCOMPARE(login.result(), int(QDialog::Accepted));

        HallSetup setup;
        setup.servers = {test::serverAddress()};
        setup.adapterAddress = "0A0B0C0D0E0F";
        // A hall of its own, apart from hall_, since the one signed in earlier has been left. The
        // dialog accepted the wrong password because it checks only the form of the input; the
        // server's refusal arrives here as a message window.
        QPointer<TfrmRoomHall> hall = new TfrmRoomHall(*cfg_, *cipher_, *dm_, clock_, setup, login.user());
        hall->show();
        TfrmShowMessage* message = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((message = hall->findChild<TfrmShowMessage*>()) != nullptr, 20000);
        QCOMPARE(message->text(), QStringLiteral("密码错误"));
        QVERIFY(!hall->statusPanel()->isVisible()); // nothing of the sign-in status around the message
        // Set to zero so that only the restart caused by this message is counted. Calling tick()
        // by hand then ends the countdown without waiting for it.
        restarts_ = 0;
        message->tick();
        for (int i = 0; i < TfrmShowMessage::kCountdown; ++i) message->tick();
        QTRY_COMPARE_WITH_TIMEOUT(restarts_, 1, 5000);
        QCOMPARE(restartArgs_, QStringList{QStringLiteral("--login-id=10003")});
        restarts_ = 0;
        // The recording action restarts nothing, so this window has to be removed by hand before
        // the next login window is tried.
        delete hall.data();

        // The new process's login window shows the ID again, ready for the password.
        TfrmLogin again(*cfg_, *cipher_, *dm_);
        // Does what the --login-id argument above asks of a restarted client: the ID is filled in,
        // while the password box stays empty.
        again.presetUserId(10003);
        QCOMPARE(again.idBox()->currentText(), QStringLiteral("10003"));
        QVERIFY(again.passwordEdit()->text().isEmpty());
    }
};

int main(int argc, char** argv) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // The environment has to be set before the web engine starts and reads it. Flags already set
    // by the caller are kept.
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu");
    // Qt WebEngine needs shared OpenGL contexts, and the attribute takes effect only if it is set
    // before the QApplication is constructed.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    int failed = 0;
    {
        // Each test object lives in a block of its own, so its windows and fixtures are destroyed
        // before the next class starts but while the QApplication still exists.
        ShellWidgetsTest t;
        failed += QTest::qExec(&t, argc, argv);
    }
    {
        LoginWindowTest t;
        failed += QTest::qExec(&t, argc, argv);
    }
    {
        HallWindowTest t;
        failed += QTest::qExec(&t, argc, argv);
    }
    // qExec() returns a number of failures. The sum is reduced to 0 or 1 because many systems keep
    // just the low 8 bits of an exit code, where 256 failures would read as success.
    return failed == 0 ? 0 : 1;
}

#include "shell_test.moc"
