#include "ui/common/app_services.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>
#include <cstdlib>

#include "core/ini_file.h"
#include "ui/common/ui_text.h"

namespace vel::ui {

namespace {

std::function<void()>& restartAction() {
    static std::function<void()> action;
    return action;
}

QString programName(const std::string& appDir, const char* key, const char* def) {
    IniFile ini(AppFolder(appDir).appPath("Config.ini"));
    return fromGbk(ini.readString("Programs", key, def));
}

} // namespace

void setRestartAction(std::function<void()> action) { restartAction() = std::move(action); }

void restartClient() {
    if (restartAction()) {
        restartAction()();
        return;
    }
    QProcess::startDetached(QCoreApplication::applicationFilePath(), QStringList{});
}

bool startSideProgram(const std::string& appDir, const QString& fileName, const QStringList& args) {
    if (fileName.isEmpty()) return false;
    const QString path = qs(AppFolder(appDir).appPath(u8(fileName)));
    QFileInfo info(path);
    if (!info.exists() || !info.isFile()) return false;
    return QProcess::startDetached(path, args, info.absolutePath());
}

QString autoUpdateProgram(const std::string& appDir) { return programName(appDir, "AutoUpdate", "AutoUpdate.exe"); }
QString gameCenterProgram(const std::string& appDir) { return programName(appDir, "GameCenter", "GameCenter.exe"); }

void timingMark(const char* event) {
    static const bool on = std::getenv("VEL_CLIENT_TIMING") != nullptr;
    if (!on) return;
    std::fprintf(stderr, "VEL_TIMING %s %lld\n", event, static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
    std::fflush(stderr);
}

} // namespace vel::ui
