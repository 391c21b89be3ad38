/*
 * Keeps at most one pending restart request, starts other programs and places windows on the
 * screen. A restart goes to the replacement action when one is set; otherwise its arguments wait
 * in a function-local static until takeRestartRequest moves them out. The window helpers split
 * into pure rectangle arithmetic, which needs no screen, and thin callers that look up the screen
 * and apply the result.
 */
#include "ui/common/app_services.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QDateTime>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>
#include <cstdlib>

#include "core/ini_file.h"
#include "ui/common/ui_text.h"

namespace vel::ui {

namespace {

std::function<void(const QStringList&)>& restartAction() {
    static std::function<void(const QStringList&)> action;
    return action;
}

std::optional<QStringList>& restartRequest() {
    static std::optional<QStringList> request;
    return request;
}

QString programName(const std::string& appDir, const char* key, const char* def) {
    IniFile ini(AppFolder(appDir).appPath("Config.ini"));
    return fromGbk(ini.readString("Programs", key, def));
}

} // namespace

void setRestartAction(std::function<void(const QStringList&)> action) { restartAction() = std::move(action); }

void restartClient(const QStringList& args) {
    if (restartAction()) {
        restartAction()(args);
        return;
    }
    // A later request replaces an earlier one, and an empty argument list still counts as a
    // request because the optional itself is set.
    restartRequest() = args;
}

std::optional<QStringList> takeRestartRequest() { return std::exchange(restartRequest(), std::nullopt); }

bool spawnDetached(const QString& program, const QStringList& args) {
    const std::string path = program.toStdString();
    std::vector<std::string> store{path};
    for (const QString& a : args) store.push_back(a.toStdString());
    // The pointers are taken only once store is complete, since a growing vector would move its
    // strings. All allocation happens before fork, because the child of a threaded process may
    // only make async-signal-safe calls until exec.
    std::vector<char*> argv;
    for (std::string& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::setsid();
        ::close_range(3, ~0U, 0);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    return true;
}

bool startSideProgram(const std::string& appDir, const QString& fileName, const QStringList& args) {
    if (fileName.isEmpty()) return false;
    const QString path = qs(AppFolder(appDir).appPath(u8(fileName)));
    QFileInfo info(path);
    if (!info.exists() || !info.isFile()) return false;
    // The working directory becomes the program's own folder, not that of the client.
    return QProcess::startDetached(path, args, info.absolutePath());
}

QString autoUpdateProgram(const std::string& appDir) { return programName(appDir, "AutoUpdate", "AutoUpdate.exe"); }
QString gameCenterProgram(const std::string& appDir) { return programName(appDir, "GameCenter", "GameCenter.exe"); }

QRect fittedGeometry(QSize wanted, const QRect& available) {
    // A wish of 800x600 on a free area of 1920x1040 at (0,0) keeps its size and lands at
    // (560,220).
    const QSize size = wanted.boundedTo(available.size());
    return QRect(available.x() + (available.width() - size.width()) / 2,
                 available.y() + (available.height() - size.height()) / 2, size.width(), size.height());
}

void fitToScreen(QWidget* w, QSize wanted) {
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) {
        w->resize(wanted);
        return;
    }
    const QRect r = fittedGeometry(wanted.expandedTo(w->minimumSizeHint().boundedTo(wanted)), screen->availableGeometry());
    w->setGeometry(r);
}

QRect keptInside(const QRect& current, const QRect& available) {
    // Shrinking comes first, so the moves below cannot push the opposite edge out. With a free
    // area 1920 wide from 0, a window 400 wide at x=1800 has its right edge at 2199; moving that
    // to 1919 puts x at 1520.
    QRect r(current.topLeft(), current.size().boundedTo(available.size()));
    if (r.right() > available.right()) r.moveRight(available.right());
    if (r.bottom() > available.bottom()) r.moveBottom(available.bottom());
    if (r.left() < available.left()) r.moveLeft(available.left());
    if (r.top() < available.top()) r.moveTop(available.top());
    return r;
}

namespace {
class ScreenKeeper : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() != QEvent::Show || !watched->isWidgetType()) return false;
        auto* w = static_cast<QWidget*>(watched);
        const Qt::WindowType type = w->windowType();
        // Popups, tool tips and other window types keep the place their opener chose, and
        // maximised or full-screen windows keep their state.
        if (!w->isWindow() || (type != Qt::Window && type != Qt::Dialog) || w->isMaximized() || w->isFullScreen())
            return false;
        QScreen* screen = w->screen();
        if (!screen) return false;
        const QRect fitted = keptInside(w->geometry(), screen->availableGeometry());
        if (fitted != w->geometry()) w->setGeometry(fitted);
        // Returning false lets the widget still receive its Show event.
        return false;
    }
};
} // namespace

QObject* keepWindowsOnScreen(QCoreApplication* app) {
    auto* keeper = new ScreenKeeper(app);
    app->installEventFilter(keeper);
    return keeper;
}

void timingMark(const char* event) {
    // The environment is read on the first call only; later changes have no effect.
    static const bool on = std::getenv("VEL_CLIENT_TIMING") != nullptr;
    if (!on) return;
    std::fprintf(stderr, "VEL_TIMING %s %lld\n", event, static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
    std::fflush(stderr);
}

} // namespace vel::ui
