// Live video in the room window, communityd in process on 127.226.20.1 and 127.226.21.1.
// The window of the room's owner in room 1001, three roombot members on the three public
// microphones and a fourth on a private microphone (kind 2), each sending the synthetic
// camera: the window's panels subscribe through the relay and decode; every panel must show
// pictures of the pattern (the frame number read back from the view), and the private panel
// opens when the owner connects to the private microphone.
// The owner's own private microphone shows his camera's raw frames in his own panel, with no
// subscription (the synthetic camera, last in the list, is the one VideoDrvIndex 0 picks on a
// machine without a camera).
//
// Screenshots of the room and of the panels go to $ROOM_GUI_SHOTS.
#include "core/identity.h"
#include "devices/camera.h"
#include "devices/synthetic_camera.h"
#include "hall/hall_session.h"
#include "room/mic_queue.h"
#include "room/room_session.h"
#include "server/communityd.h"

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QTest>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "hall_member.h"
#include "ui/av/av_recv.h"
#include "ui/room/frame_av.h"
#include "ui/room/room_mic_panels.h"
#include "ui/room/room_window.h"
#include "ui_fixture.h"

using namespace vel;

namespace {

using Steady = std::chrono::steady_clock;
constexpr const char* kAddress = "127.226.20.1";

std::string demoSeed() {
    std::ifstream in(DEMO_SEED_PATH, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Client : test::HallMember {
    using HallMember::HallMember;
    std::unique_ptr<RoomWindow> window;
};

// A roombot member in room 1001 that takes a microphone of `kind` with the synthetic camera.
class MicBot {
public:
    MicBot(int32_t id, const char* password, int kind) {
        proc_.setProcessChannelMode(QProcess::MergedChannels);
        proc_.start(QStringLiteral(ROOM_APP_DIR "/roombot"),
                    {"--server", kAddress, "--script", "-"});
        proc_.write(QString("login %1 %2\nenter 1001\nmic %3 synthetic\n").arg(id).arg(password).arg(kind).toUtf8());
    }
    ~MicBot() {
        proc_.write("quit\n");
        proc_.closeWriteChannel();
        if (!proc_.waitForFinished(3000)) proc_.kill();
        proc_.waitForFinished(1000);
    }
    QString output() {
        out_ += QString::fromUtf8(proc_.readAll());
        return out_;
    }

private:
    QProcess proc_;
    QString out_;
};

// Whether the view shows a picture of the synthetic pattern (the number strip reads back).
bool showsPattern(TvelAVRecv* view) {
    const QImage img = view->viewImage().convertToFormat(QImage::Format_RGB888);
    if (img.isNull() || view->framesShown() == 0) return false;
    // The view is the stream scaled; scale it back to 320 x 240 top-down, then bottom-up.
    const QImage back = img.scaled(320, 240, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).mirrored();
    std::vector<uint8_t> rgb(320 * 240 * 3);
    for (int y = 0; y < 240; ++y) std::memcpy(rgb.data() + size_t(y) * 960, back.constScanLine(y), 960);
    return SyntheticCamera::readFrameNumber(rgb.data(), 320, 240).has_value();
}

} // namespace

class VideoRoomTest : public QObject {
    Q_OBJECT
private slots:
    void threePublicAndOnePrivate();
    void ownMicrophonePreview();

private:
    template <class F>
    bool pumpUntil(F done, Client& c, int ms = 20000) {
        const auto end = Steady::now() + std::chrono::milliseconds(ms);
        while (Steady::now() < end) {
            QCoreApplication::processEvents();
            c.hall->onTick();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        return done();
    }
};

void VideoRoomTest::threePublicAndOnePrivate() {
    server::CommunitydOptions o;
    o.config.address = ipv4(127, 226, 20, 1);
    o.config.addressText = kAddress;
    o.seedSql = demoSeed();
    o.http = false;
    server::Communityd server(o, SystemClock::instance());
    server.start();

    test::AppDir app;
    Client owner(o.config.address, 10000, "owner123", app.path());
    QVERIFY(pumpUntil([&] { return owner.hall->state() == HallSession::State::SignedIn; }, owner));
    owner.hall->enterRoomFromRoom(1001);
    QVERIFY(pumpUntil([&] { return !owner.view.admitted.empty(); }, owner));
    owner.window = std::make_unique<RoomWindow>(
        RoomWindowContext{owner.cfg, owner.cipher, SystemClock::instance(), owner.hall->data()}, owner.view.admitted.back());
    owner.window->resize(1100, 720);
    owner.window->show();
    RoomWindow& w = *owner.window;

    std::vector<std::unique_ptr<MicBot>> bots;
    const int32_t publicIds[] = {10003, 10004, 10005};
    for (int32_t id : publicIds) {
        bots.push_back(std::make_unique<MicBot>(id, "pass123", 1));
        // One after the other, each on a free public microphone.
        QVERIFY2(pumpUntil([&] {
            RoomMic* m = w.microphones().mic();
            return m && (m->PublicOccupant(0) == id || m->PublicOccupant(1) == id || m->PublicOccupant(2) == id);
        }, owner), qPrintable(bots.back()->output()));
    }
    bots.push_back(std::make_unique<MicBot>(10001, "admin123", 2));
    QVERIFY2(pumpUntil([&] { return bots.back()->output().contains("[video] send registered"); }, owner),
             qPrintable(bots.back()->output()));
    w.microphones().mic()->ConnectPrivateMic(10001);
    QVERIFY(pumpUntil([&] { return w.microphones().mic()->PrivateOpen(10001); }, owner));

    std::vector<TFrameAV*> panels;
    for (int i = 0; i < 3; ++i) panels.push_back(w.findChild<TFrameAV*>("AVRecv" + QString::number(i)));
    panels.push_back(w.findChild<TFrameAV*>("AVRecvPri_10001"));
    for (TFrameAV* p : panels) QVERIFY(p);
    // Every panel shows the pattern: the stream went through the relay, the jitter buffer,
    // the decoder and the view's scaling.
    QVERIFY2(pumpUntil([&] {
        for (TFrameAV* p : panels) {
            p->view()->grab();
            if (p->view()->framesShown() < 10 || !showsPattern(p->view())) return false;
        }
        return true;
    }, owner, 30000), qPrintable(QString("frames shown %1 %2 %3 %4")
                                     .arg(panels[0]->view()->framesShown())
                                     .arg(panels[1]->view()->framesShown())
                                     .arg(panels[2]->view()->framesShown())
                                     .arg(panels[3]->view()->framesShown())));
    if (const QString shots = qEnvironmentVariable("ROOM_GUI_SHOTS"); !shots.isEmpty()) {
        QDir().mkpath(shots);
        w.grab().save(shots + "/video_room_three_public_one_private.png");
        panels[0]->grab().save(shots + "/video_panel.png");
    }
    bots.clear();
    owner.window.reset();
    owner.hall->signOut();
    server.stop();
}

void VideoRoomTest::ownMicrophonePreview() {
    if (listCameras().size() != 1) QSKIP("a camera is attached: VideoDrvIndex 0 is not the synthetic camera");
    server::CommunitydOptions o;
    o.config.address = ipv4(127, 226, 21, 1);
    o.config.addressText = "127.226.21.1";
    o.seedSql = demoSeed();
    o.http = false;
    server::Communityd server(o, SystemClock::instance());
    server.start();

    test::AppDir app;
    Client owner(o.config.address, 10000, "owner123", app.path());
    QVERIFY(pumpUntil([&] { return owner.hall->state() == HallSession::State::SignedIn; }, owner));
    owner.hall->enterRoomFromRoom(1001);
    QVERIFY(pumpUntil([&] { return !owner.view.admitted.empty(); }, owner));
    owner.window = std::make_unique<RoomWindow>(
        RoomWindowContext{owner.cfg, owner.cipher, SystemClock::instance(), owner.hall->data()}, owner.view.admitted.back());
    owner.window->resize(1100, 720);
    owner.window->show();
    RoomWindow& w = *owner.window;
    QVERIFY(pumpUntil([&] { return w.microphones().mic() != nullptr; }, owner));
    w.microphones().mic()->MicMenu(2); // a private microphone anyone may connect to
    TFrameAV* own = nullptr;
    QVERIFY(pumpUntil([&] {
        own = w.findChild<TFrameAV*>("AVRecvPri_10000");
        return own && own->view()->framesShown() >= 5 && showsPattern(own->view());
    }, owner));
    QVERIFY(!own->view()->receiving()); // no subscription for one's own microphone
    if (const QString shots = qEnvironmentVariable("ROOM_GUI_SHOTS"); !shots.isEmpty()) {
        QDir().mkpath(shots);
        own->grab().save(shots + "/video_own_private_panel.png");
    }
    owner.window.reset();
    owner.hall->signOut();
    server.stop();
}

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    VideoRoomTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "video_room_test.moc"
