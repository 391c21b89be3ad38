// Every skin keeps text readable: on the login window, the hall window's caption and tab strip
// and a room window, each visible piece of text must stand out from what is actually drawn
// behind it by at least 4.5:1 (the WCAG AA level for normal text). The text colour is the one
// the widget paints with (its palette, or the tab strip's colour for the tab's state); the
// background is read from the pixels of the window as rendered.
//
// Screenshots of every window in every skin go to $ROOM_GUI_SHOTS when it is set.

// The system's headers first: they use names that Qt keeps as macros (slots, emit).
#include "core/codecs.h"
#include "core/gbk.h"
#include "hall/hall_session.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTabBar>
#include <QTest>
#include <QTextEdit>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "hall_member.h"
#include "net/tea.h"
#include "ui/common/app_services.h"
#include "ui/common/skins.h"
#include "ui/common/status_panel.h"
#include "ui/hall/login_window.h"
#include "ui/hall/room_hall.h"
#include "ui/hall/tabs_bar.h"
#include "ui/room/room_window.h"
#include "ui_fixture.h"

using namespace vel;
using namespace vel::ui;

namespace {

constexpr double kMinRatio = 4.5;

double channel(int c8) {
    const double c = c8 / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
double luminance(QColor c) {
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}
double contrast(QColor a, QColor b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The contrast of `text` against the background rendered in `area` of the window's image: the
// median over the area's pixels (the glyphs themselves cover well under half of any control,
// and a gradient counts by its middle).
double renderedContrast(const QImage& image, QRect area, QColor text) {
    area &= image.rect();
    std::vector<double> ratios;
    ratios.reserve(size_t(std::max(0, area.width() * area.height())));
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) ratios.push_back(contrast(text, image.pixelColor(x, y)));
    if (ratios.empty()) return 0;
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    return ratios[ratios.size() / 2];
}

struct Finding {
    QString what;
    double ratio;
};

QString describe(const QWidget* w, const QString& text) {
    QString name = QString::fromLatin1(w->metaObject()->className());
    if (!w->objectName().isEmpty()) name += QLatin1Char('#') + w->objectName();
    if (!text.isEmpty()) name += QStringLiteral(" \"%1\"").arg(text.left(28));
    return name;
}

// Every visible, enabled piece of text in `window`, with its contrast as rendered.
std::vector<Finding> measure(QWidget* window, const QImage& image) {
    std::vector<Finding> out;
    auto add = [&](const QWidget* w, const QString& text, QRect local, QColor ink) {
        const QRect area(w->mapTo(window, local.topLeft()), local.size());
        if (!area.intersects(image.rect())) return;
        out.push_back({describe(w, text), renderedContrast(image, area, ink)});
    };
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window) || !w->isEnabled() || w->width() <= 0 || w->height() <= 0) continue;
        const QColor ink = w->palette().color(QPalette::Active, w->foregroundRole());
        if (auto* tabs = qobject_cast<TTabsBar*>(w)) {
            for (int i = 0; i < tabs->TabCount(); ++i) {
                const TObjectTab* tab = tabs->TabAt(i);
                // The rounded corners show what lies behind the strip: inset them.
                add(w, tab->caption() + QStringLiteral(" (state %1%2)").arg(tab->state()).arg(tab->hover() ? ", hover" : ""), tab->rect().adjusted(3, 3, -3, -1),
                    tabs->tabTextColor(tab));
            }
        } else if (auto* bar = qobject_cast<QTabBar*>(w)) {
            for (int i = 0; i < bar->count(); ++i) {
                const QColor own = bar->tabTextColor(i);
                add(w, bar->tabText(i), bar->tabRect(i).adjusted(3, 3, -3, -3),
                    own.isValid() ? own : bar->palette().color(QPalette::Active, QPalette::WindowText));
            }
        } else if (auto* view = qobject_cast<QAbstractItemView*>(w)) {
            QWidget* port = view->viewport();
            const QRect r = QRect(port->mapTo(w, QPoint()), port->size());
            add(w, QString(), r, view->palette().color(QPalette::Active, QPalette::Text));
        } else if (auto* text = qobject_cast<QTextEdit*>(w)) {
            add(w, QString(), QRect(text->viewport()->mapTo(w, QPoint()), text->viewport()->size()),
                text->palette().color(QPalette::Active, QPalette::Text));
        } else if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) {
            add(w, QString(), QRect(plain->viewport()->mapTo(w, QPoint()), plain->viewport()->size()),
                plain->palette().color(QPalette::Active, QPalette::Text));
        } else if (auto* label = qobject_cast<QLabel*>(w)) {
            if (!label->text().trimmed().isEmpty()) add(w, label->text(), w->rect(), ink);
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            if (!button->text().trimmed().isEmpty()) add(w, button->text(), w->rect(), ink);
        } else if (qobject_cast<QLineEdit*>(w)) {
            add(w, QString(), w->rect(), ink);
        } else if (auto* combo = qobject_cast<QComboBox*>(w); combo && !combo->isEditable()) {
            add(w, combo->currentText(), w->rect(), ink);
        }
    }
    return out;
}

QImage render(QWidget* window, const QString& shotName) {
    window->show();
    if (!QTest::qWaitForWindowExposed(window)) qWarning("window not exposed: %s", qPrintable(shotName));
    QCoreApplication::processEvents();
    const QImage image = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QString shots = qEnvironmentVariable("ROOM_GUI_SHOTS");
    if (!shots.isEmpty() && !shotName.isEmpty()) {
        QDir().mkpath(shots);
        image.save(shots + QStringLiteral("/contrast-%1.png").arg(shotName));
    }
    return image;
}

} // namespace

class SkinContrastTest : public QObject {
    Q_OBJECT
    std::unique_ptr<test::AppDir> app_;
    std::unique_ptr<TvelChatCFG> cfg_;
    std::unique_ptr<TEncrypt> cipher_;
    std::unique_ptr<TGlobalDM> dm_;
    test::ShiftClock clock_;

    // The windows of one skin, as far as they are built without a server.
    QImage loginWindow(std::unique_ptr<QWidget>& out, const QString& shot) {
        auto login = std::make_unique<TfrmLogin>(*cfg_, *cipher_, *dm_);
        login->idBox()->setEditText(QStringLiteral("10003"));
        login->passwordEdit()->setText(QStringLiteral("pass123"));
        QImage image = render(login.get(), shot);
        out = std::move(login);
        return image;
    }
    QImage hallWindow(std::unique_ptr<QWidget>& out, const QString& shot) {
        HallSetup setup;
        setup.servers = {ipv4(127, 71, 14, 9)}; // nobody answers there
        setup.adapterAddress = "0A0B0C0D0E0F";
        proto::SignedInUser user;
        user.userId = 10003;
        user.nickname = gbk("小明");
        auto hall = std::make_unique<TfrmRoomHall>(*cfg_, *cipher_, *dm_, clock_, setup, user);
        hall->nicknameLabel()->setText(QStringLiteral("昵称：小明"));
        // A room in front and one that wants attention, beside the hall's own tab.
        hall->tabs()->AddTab(QStringLiteral("欢乐大厅"), new QWidget);
        auto* waiting = new QWidget;
        hall->tabs()->AddTab(QStringLiteral("音乐之家"), waiting);
        hall->tabs()->SetActiveTabIndex(1);
        hall->tabs()->MarkAttention(waiting);
        hall->tabs()->TabAt(2)->SetImageIndex(1);
        hall->show();
        if (!QTest::qWaitForWindowExposed(hall.get())) qWarning("hall window not exposed");
        // The pointer rests on the hall's tab: a normal tab is drawn lighter under it.
        const QPointF over = hall->tabs()->TabAt(0)->rect().center();
        QMouseEvent move(QEvent::MouseMove, over, hall->tabs()->mapToGlobal(over), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(hall->tabs(), &move);
        QImage image = render(hall.get(), shot);
        out = std::move(hall);
        return image;
    }
    QImage roomWindow(std::unique_ptr<QWidget>& out, const QString& shot) {
        proto::RoomConnection c;
        c.userId = 4242;
        c.nickname = gbk("测试员");
        proto::RoomInfo info;
        info.roomId = 77;
        info.name = gbk("欢乐大厅");
        info.micCount = 3;
        info.micFlags = 0b010001;
        info.portSelector = 1;
        info.serverAddress = 127 | 71 << 8 | 14 << 16 | 9u << 24; // nobody answers there
        AdmittedRoom room{77, "欢乐大厅", c.encode(), info.encode()};
        auto window = std::make_unique<RoomWindow>(RoomWindowContext{*cfg_, *cipher_, SystemClock::instance(), hall_},
                                                   room);
        window->resize(1000, 700);
        QImage image = render(window.get(), shot);
        out = std::move(window);
        return image;
    }
    HallData hall_;

private slots:
    void initTestCase() {
        setRestartAction([](const QStringList&) {});
        app_ = std::make_unique<test::AppDir>();
        cfg_ = std::make_unique<TvelChatCFG>(app_->path(), test::noServerList());
        cfg_->load();
        cfg_->setCurrentUserId(4242);
        QDir().mkpath(QString::fromStdString(cfg_->userFolder(4242)));
        cipher_ = std::make_unique<TEncrypt>();
        dm_ = std::make_unique<TGlobalDM>(app_->path());
        QCOMPARE(dm_->SkinList().size(), 3);
    }
    void cleanupTestCase() {
        setRestartAction({});
        dm_.reset();
        cfg_.reset();
        app_.reset();
    }

    // The measuring itself: the background is what is drawn (a style sheet's fill, not the
    // palette's), and poor text is seen as poor.
    void measuringReadsTheDrawnBackground_data() {
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<double>("low");
        QTest::addColumn<double>("high");
        QTest::newRow("black on white") << "color: #000000; background: #FFFFFF;" << 20.0 << 21.1;
        QTest::newRow("grey on grey") << "color: #777777; background: #888888;" << 1.0 << 1.5;
        QTest::newRow("light on light, dark palette")
            << "color: #E6E8EB; background: #EFEFEF;" << 1.0 << 1.2;
    }
    void measuringReadsTheDrawnBackground() {
        QFETCH(QString, sheet);
        QFETCH(double, low);
        QFETCH(double, high);
        QWidget window;
        QPalette dark = window.palette();
        dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
        window.setPalette(dark);
        auto* label = new QLabel(QStringLiteral("字体 Abc"), &window);
        label->setStyleSheet(sheet);
        label->setGeometry(10, 10, 120, 30);
        window.resize(140, 50);
        const std::vector<Finding> found = measure(&window, render(&window, QString()));
        QCOMPARE(found.size(), size_t(1));
        QVERIFY2(found[0].ratio >= low && found[0].ratio <= high, qPrintable(QString::number(found[0].ratio)));
    }

    void textStandsOutInEverySkin_data() {
        QTest::addColumn<int>("skin");
        QTest::addColumn<QString>("window");
        const char* files[] = {"blue", "green", "dark"};
        for (int skin = 0; skin < 3; ++skin)
            for (const char* window : {"login", "hall", "room"})
                QTest::addRow("%s %s", files[skin], window) << skin << QString::fromLatin1(window);
    }
    void textStandsOutInEverySkin() {
        QFETCH(int, skin);
        QFETCH(QString, window);
        dm_->setSkinIndex(skin);
        QCOMPARE(dm_->SkinIndex(), skin);
        const QString shot = QStringLiteral("%1-%2").arg(skin).arg(window);
        std::unique_ptr<QWidget> w;
        const QImage image = window == QLatin1String("login") ? loginWindow(w, shot)
                             : window == QLatin1String("hall") ? hallWindow(w, shot)
                                                               : roomWindow(w, shot);
        QVERIFY(!image.isNull());
        if (auto* hall = qobject_cast<TfrmRoomHall*>(w.get())) QVERIFY(hall->tabs()->TabAt(0)->hover());
        const std::vector<Finding> found = measure(w.get(), image);
        QVERIFY2(found.size() >= 3, "too few texts found to judge the window");
        QStringList poor;
        for (const Finding& f : found) {
            qInfo("%-60s %5.2f", qPrintable(f.what), f.ratio);
            if (f.ratio < kMinRatio) poor << QStringLiteral("%1: %2:1").arg(f.what).arg(f.ratio, 0, 'f', 2);
        }
        QVERIFY2(poor.isEmpty(), qPrintable(QStringLiteral("below %1:1 -> ").arg(kMinRatio) + poor.join(QStringLiteral("; "))));
    }
};

int main(int argc, char** argv) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    SkinContrastTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "skin_contrast_test.moc"
