#pragma once
// Process-level services of the client shell: restarting the client, starting the side
// programs that may lie in the application folder, and the optional start-up timing marks.
#include <QString>
#include <QStringList>

#include <functional>
#include <string>

namespace vel::ui {

// Starts this executable again with no arguments (the login window comes up anew). The
// action can be replaced (tests, embedders); the default uses QProcess::startDetached.
void restartClient();
void setRestartAction(std::function<void()> action);

// Starts `fileName` from the application folder with `args` when the file exists there;
// nothing happens otherwise. Never goes through a shell. True when a process was started.
bool startSideProgram(const std::string& appDir, const QString& fileName, const QStringList& args);

// The side programs' names: Config.ini [Programs] AutoUpdate and GameCenter, with the
// long-standing names as defaults.
QString autoUpdateProgram(const std::string& appDir);
QString gameCenterProgram(const std::string& appDir);

// With VEL_CLIENT_TIMING set in the environment, prints "VEL_TIMING <event> <epoch ms>" to
// stderr; otherwise does nothing.
void timingMark(const char* event);

} // namespace vel::ui
