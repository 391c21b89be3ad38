// avwizard: the audio and video setup program that the room's 视频 button starts from the
// application folder (Config.ini [Programs] AVWizard). It writes AVSet.ini beside itself.
#include <QApplication>
#include <QDir>

#include "ui/av/av_wizard.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    vel::TAVWizard w(QDir(QCoreApplication::applicationDirPath()).absolutePath().toStdString() + "/");
    w.show();
    return app.exec();
}
