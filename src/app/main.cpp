// roomclient: the desktop client. Start-up: the command cipher, the configuration, the skins;
// sign-in details from two command-line arguments or from the login window; then the hall
// window until it closes.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <string>
#include <vector>

#include "core/client_config.h"
#include "core/clock.h"
#include "core/identity.h"
#include "core/launcher_args.h"
#include "hall/hall_session.h"
#include "hall/login.h"
#include "net/tea.h"
#include "ui/common/app_services.h"
#include "ui/common/skins.h"
#include "ui/common/ui_text.h"
#include "ui/hall/login_window.h"
#include "ui/hall/room_hall.h"

namespace {

bool cameraPresent() {
    return !QDir(QStringLiteral("/dev")).entryList({QStringLiteral("video*")}, QDir::System).isEmpty();
}

// Rooms to enter after the hall page has loaded, from VEL_CLIENT_AUTOROOMS ("1001,1004"):
// used by the start-up benchmark to measure the client with rooms open.
void enterRoomsForBenchmark(vel::ui::TfrmRoomHall* hall) {
    const QStringList ids = qEnvironmentVariable("VEL_CLIENT_AUTOROOMS").split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (ids.isEmpty()) return;
    QObject::connect(hall, &vel::ui::TfrmRoomHall::hallPageLoaded, hall, [hall, ids] {
        int delay = int(vel::HallSession::kEntryIntervalMs) + 100;
        for (const QString& id : ids) {
            const int32_t roomId = id.toInt();
            QTimer::singleShot(delay, hall, [hall, roomId] { hall->session().enterRoomFromLink(roomId, 0); });
            delay += int(vel::HallSession::kEntryIntervalMs) + 100;
        }
    }, Qt::SingleShotConnection);
    QObject::connect(hall, &vel::ui::TfrmRoomHall::roomOpened, hall, [] { vel::ui::timingMark("room-opened"); });
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("roomclient"));
    vel::ui::timingMark("process-start");

    const std::string appDir = vel::ui::u8(QCoreApplication::applicationDirPath()) + "/";
    vel::TvelChatCFG cfg(appDir);
    vel::TEncrypt cipher(cfg.keys().command);
    vel::ui::TGlobalDM dm(appDir);

    std::vector<std::string> args;
    for (const QString& a : app.arguments().mid(1)) args.push_back(vel::ui::u8(a));
    const vel::SignInDecode decoded = vel::decodeSignInArguments(args, cfg.keys().signInId, cfg.keys().signInPwd);

    vel::proto::SignedInUser user;
    bool haveUser = false;
    if (decoded.kind == vel::SignInDecode::Kind::SignedIn) {
        user.userId = decoded.userId;
        user.password = decoded.password;
        haveUser = true;
    } else if (decoded.kind == vel::SignInDecode::Kind::Invalid) {
        QMessageBox box(QMessageBox::Warning, QString::fromUtf8(vel::login_text::kCaption),
                        QStringLiteral("启动参数无效，请重新登录。"), QMessageBox::Ok);
        box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
        box.exec();
    }
    if (!haveUser) {
        vel::ui::TfrmLogin login(cfg, cipher, dm);
        if (login.exec() != QDialog::Accepted) return 0;
        user = login.user();
    }

    vel::HallSetup setup;
    setup.servers = cfg.serverList();
    setup.adapterAddress = vel::adapterAddress();
    setup.cameraPresent = cameraPresent();
    auto* hall = new vel::ui::TfrmRoomHall(cfg, cipher, dm, vel::SystemClock::instance(), std::move(setup),
                                           std::move(user));
    hall->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(hall, &QObject::destroyed, &app, &QCoreApplication::quit);
    enterRoomsForBenchmark(hall);
    hall->show();
    vel::ui::timingMark("hall-shown");
    const int rc = app.exec();
    return rc;
}
