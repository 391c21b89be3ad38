// roomclient: the desktop client. Start-up: the command cipher, the configuration, the skins;
// sign-in details from two command-line arguments or from the login window; then the hall
// window until it closes.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QLoggingCategory>
#include <QTranslator>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/client_config.h"
#include "core/clock.h"
#include "core/identity.h"
#include "core/launcher_args.h"
#include "core/user_folders.h"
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

// The client's own options, taken out of the argument list before the two-argument sign-in
// is looked at: "--server HOST[,HOST]" (or "--server=...") and "--login-id=N" (the ID the
// login window shows; a restart passes it on).
struct ClientOptions {
    QString serverHosts;
    int32_t loginId = 0;
};

ClientOptions takeClientOptions(QStringList& args) {
    ClientOptions o;
    for (int i = 0; i < args.size();) {
        const QString a = args[i];
        if (a == QLatin1String("--server") && i + 1 < args.size()) {
            o.serverHosts = args[i + 1];
            args.remove(i, 2);
        } else if (a.startsWith(QLatin1String("--server="))) {
            o.serverHosts = a.mid(9);
            args.removeAt(i);
        } else if (a.startsWith(QLatin1String("--login-id="))) {
            o.loginId = a.mid(11).toInt();
            args.removeAt(i);
        } else {
            ++i;
        }
    }
    return o;
}

void warn(const QString& text) {
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8(vel::login_text::kCaption), text, QMessageBox::Ok);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    box.exec();
}

int runClient(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The web engine prints its GL set-up on every start; users have no use for it.
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
    QApplication app(argc, argv);
    // Qt's own dialogs, menus and buttons in Chinese, like the rest of the client.
    for (const char* name : {"qtbase_zh_CN", "qtwebengine_zh_CN"}) {
        auto* tr = new QTranslator(&app);
        if (tr->load(QLocale(QLocale::Chinese, QLocale::China), QString::fromLatin1(name).section(QLatin1Char('_'), 0, 0),
                     QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
            QCoreApplication::installTranslator(tr);
        else
            delete tr;
    }
    QApplication::setApplicationName(QStringLiteral("roomclient"));
    vel::ui::keepWindowsOnScreen(&app); // dialogs too fit a scaled or small screen
    // The installed desktop entry and icon (the window list and the dock match them).
    QGuiApplication::setDesktopFileName(QStringLiteral("roomclient"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("roomclient")));
    vel::ui::timingMark("process-start");

    // The shipped folder is the executable's; what the user changes lives in his own folders
    // (or beside the executable, with a "portable" marker there).
    const std::string appDir = vel::ui::u8(QCoreApplication::applicationDirPath()) + "/";
    const vel::OpenedAppFolder opened = vel::openAppFolder(appDir, vel::UserHome::fromEnvironment());
    if (!opened.error.empty())
        warn(QStringLiteral("无法建立用户文件夹（%1），设置可能无法保存。").arg(vel::ui::qs(opened.error)));
    vel::TvelChatCFG cfg(appDir);
    vel::TEncrypt cipher(cfg.keys().command);
    vel::ui::TGlobalDM dm(appDir);

    QStringList qargs = app.arguments().mid(1);
    const ClientOptions options = takeClientOptions(qargs);
    if (!options.serverHosts.isEmpty()) cfg.useServerHosts(vel::ui::u8(options.serverHosts));
    if (cfg.serverList().empty()) {
        warn(QStringLiteral("没有可用的服务器地址。\n请用 --server 主机名 启动客户端，"
                            "或在 %1 的 [Servers] 节写入 Hosts=主机名（多个用逗号分开）。")
                 .arg(vel::ui::qs(cfg.appPath("Config.ini"))));
        return 1;
    }
    std::vector<std::string> args;
    for (const QString& a : qargs) args.push_back(vel::ui::u8(a));
    const vel::SignInDecode decoded = vel::decodeSignInArguments(args, cfg.keys().signInId, cfg.keys().signInPwd);

    vel::proto::SignedInUser user;
    bool haveUser = false;
    if (decoded.kind == vel::SignInDecode::Kind::SignedIn) {
        user.userId = decoded.userId;
        user.password = decoded.password;
        haveUser = true;
    } else if (decoded.kind == vel::SignInDecode::Kind::Invalid) {
        warn(QStringLiteral("启动参数无效，请重新登录。"));
    }
    if (!haveUser) {
        vel::ui::TfrmLogin login(cfg, cipher, dm);
        if (options.loginId > 0) login.presetUserId(options.loginId);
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
    return app.exec();
}

} // namespace

int main(int argc, char** argv) {
    const int rc = runClient(argc, argv);
    // Everything Qt (the web engine with its helper processes among it) is gone now, so the
    // new process inherits none of it.
    if (auto restart = vel::ui::takeRestartRequest()) {
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            self[n] = 0;
            vel::ui::spawnDetached(QString::fromLocal8Bit(self), *restart);
        }
    }
    return rc;
}
