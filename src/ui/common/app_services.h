#pragma once
// Process-level services of the client shell: restarting the client, starting the side
// programs that may lie in the application folder, and the optional start-up timing marks.
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>

class QCoreApplication;
class QObject;
class QWidget;

namespace vel::ui {

// Asks for this executable to be started again with `args` (the login window comes up
// anew; "--login-id=N" keeps the typed ID). The default action only records the request:
// main starts the new process after the application, and with it the web engine and its
// helper processes, has shut down (a process started earlier inherits the web engine's
// sockets and keeps its helpers alive). The action can be replaced (tests, embedders).
void restartClient(const QStringList& args = {});
void setRestartAction(std::function<void(const QStringList&)> action);

// The arguments of a recorded restart request, if any (cleared by the call).
std::optional<QStringList> takeRestartRequest();

// Starts `program` with `args` as a new session, detached, with every inherited descriptor
// above stderr closed. Usable after QCoreApplication is gone. True when the process started.
bool spawnDetached(const QString& program, const QStringList& args);

// Starts `fileName` from the application folder with `args` when the file exists there;
// nothing happens otherwise. Never goes through a shell. True when a process was started.
bool startSideProgram(const std::string& appDir, const QString& fileName, const QStringList& args);

// The side programs' names: Config.ini [Programs] AutoUpdate and GameCenter, with the
// long-standing names as defaults.
QString autoUpdateProgram(const std::string& appDir);
QString gameCenterProgram(const std::string& appDir);

// The geometry of a window that wants `wanted` on a screen whose free area is `available`:
// at most the free area, centred in it.
QRect fittedGeometry(QSize wanted, const QRect& available);
// Resizes and centres `w` by fittedGeometry on the screen under the mouse pointer.
void fitToScreen(QWidget* w, QSize wanted);

// The geometry of a window at `current` on a screen whose free area is `available`: at
// most the free area, moved only as far as it must to lie inside it.
QRect keptInside(const QRect& current, const QRect& available);
// From now on every top-level window and dialog of the application lies, when shown, inside
// the free area of the screen it opens on (made smaller when it would not fit), so a scaled
// or small screen never hides part of one. The returned filter belongs to `app`; deleting it
// ends the rule.
QObject* keepWindowsOnScreen(QCoreApplication* app);

// With VEL_CLIENT_TIMING set in the environment, prints "VEL_TIMING <event> <epoch ms>" to
// stderr; otherwise does nothing.
void timingMark(const char* event);

} // namespace vel::ui
