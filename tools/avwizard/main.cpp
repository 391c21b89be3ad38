// avwizard: the audio and video setup program that the room's 视频 button starts from the
// application folder (Config.ini [Programs] AVWizard). It writes AVSet.ini to the user's
// settings folder, or beside itself in a portable folder.
#include <QApplication>
#include <QDir>

#include "core/user_folders.h"
#include "ui/av/av_wizard.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const std::string appDir = QDir(QCoreApplication::applicationDirPath()).absolutePath().toStdString() + "/";
    vel::openAppFolder(appDir, vel::UserHome::fromEnvironment());
    vel::TAVWizard w(appDir);
    w.show();
    return app.exec();
}
