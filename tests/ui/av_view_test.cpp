// The audio-video view of a microphone panel: the default picture while inactive, the
// latest-frame slot between a producing thread and the painting, the video pipe seam
// (started, stopped, fed and drained with the view), the own microphone without a
// subscription, the subscription following the video switch, and the spectrum drawn over
// the picture (fake clock, no waiting).
#include <QApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/identity.h"
#include "media/audio_recv.h"
#include "media/audio_spectrum.h"
#include "net/vel_recv_udp.h"
#include "ui/av/av_recv.h"

using namespace vel;

namespace {

// Loopback addresses of these tests: 127.225.1.x.
constexpr uint16_t kDirectoryPort = 8500;
uint32_t directoryAddress() { return ipv4(127, 225, 1, 1); }

// A bottom-up frame whose upper half (as seen) is `top` and lower half `bottom`.
std::vector<uint8_t> twoTone(int w, int h, QRgb top, QRgb bottom) {
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 3);
    for (int row = 0; row < h; ++row) {          // row 0 is the bottom line on screen
        const QRgb c = row < h / 2 ? bottom : top;
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(row) * size_t(w) + size_t(x)) * 3];
            p[0] = uint8_t(qRed(c)), p[1] = uint8_t(qGreen(c)), p[2] = uint8_t(qBlue(c));
        }
    }
    return px;
}

// A stand-in for the video side: counts its life cycle and draws one frame per tick.
struct FakePipe final : VideoReceivePipe {
    std::atomic<int>* starts;
    std::atomic<int>* stops;
    std::atomic<int>* fragments;
    std::vector<uint8_t> frame = twoTone(8, 6, qRgb(0, 0, 255), qRgb(0, 0, 255));
    FakePipe(std::atomic<int>* a, std::atomic<int>* b, std::atomic<int>* f) : starts(a), stops(b), fragments(f) {}
    void start() override { ++*starts; }
    void stop() override { ++*stops; }
    int addFragment(std::span<const uint8_t>) override { return ++*fragments, 0; }
    void onTick(VideoFrameSink& sink) override { sink.showFrame(frame.data(), 8, 6); }
};

TvelAVRecv::Devices quietDevices(Clock* clock = nullptr) {
    TvelAVRecv::Devices d;
    d.clock = clock;
    d.useSystemPlayback = false;
    return d;
}

QRgb pixelAt(const QImage& img, int x, int y) { return img.pixel(x, y) & 0xFFFFFF; }

} // namespace

class AVViewTest : public QObject {
    Q_OBJECT
private slots:
    void defaultPictureWhileInactive();
    void latestFrameReplacesUndrawnOne();
    void videoPipeFollowsTheView();
    void subscriptionFollowsVideoSwitch();
    void spectrumDrawnOverPicture();
};

// The default picture shows before Start and again after Stop; frames reach the screen only
// while the view is active.
void AVViewTest::defaultPictureWhileInactive() {
    QTemporaryDir dir;
    const QString path = dir.filePath("back.bmp");
    QImage back(22, 18, QImage::Format_RGB888);
    back.fill(qRgb(10, 200, 30));
    QVERIFY(back.save(path, "BMP"));

    TvelAVRecv view(quietDevices(), nullptr);
    view.resize(220, 180);
    view.setDefaultImage(path);
    QCOMPARE(pixelAt(view.viewImage(), 3, 3), qRgb(10, 200, 30) & 0xFFFFFF);

    const auto red = twoTone(4, 4, qRgb(255, 0, 0), qRgb(255, 0, 0));
    view.showFrame(red.data(), 4, 4); // inactive: ignored
    QCoreApplication::processEvents();
    QCOMPARE(view.framesShown(), uint64_t(0));

    view.Start(10003, true, 7, kDirectoryPort, directoryAddress());
    QVERIFY(view.Active());
    QVERIFY(!view.receiving()); // own microphone: nothing subscribed
    view.showFrame(red.data(), 4, 4);
    QCoreApplication::processEvents();
    QCOMPARE(view.framesShown(), uint64_t(1));
    QCOMPARE(view.viewImage().size(), QSize(220, 180)); // scaled to the view
    QCOMPARE(pixelAt(view.viewImage(), 110, 90), qRgb(255, 0, 0) & 0xFFFFFF);

    view.Stop();
    QVERIFY(!view.Active());
    QCOMPARE(view.ownerId(), 0);
    QCOMPARE(pixelAt(view.viewImage(), 3, 3), qRgb(10, 200, 30) & 0xFFFFFF);
}

// Frames from another thread faster than the screen draws them: only the newest is drawn,
// the others are counted as replaced; bottom-up rows come out the right way up.
void AVViewTest::latestFrameReplacesUndrawnOne() {
    TvelAVRecv view(quietDevices(), nullptr);
    view.resize(40, 40);
    view.Start(10003, true, 7, kDirectoryPort, directoryAddress());
    const auto first = twoTone(16, 16, qRgb(255, 0, 0), qRgb(255, 0, 0));
    const auto second = twoTone(16, 16, qRgb(0, 255, 0), qRgb(0, 255, 0));
    const auto last = twoTone(20, 10, qRgb(255, 255, 255), qRgb(0, 0, 0));
    std::thread producer([&] {
        view.showFrame(first.data(), 16, 16);
        view.showFrame(second.data(), 16, 16);
        view.showFrame(last.data(), 20, 10);
    });
    producer.join();
    QCOMPARE(view.framesReplaced(), uint64_t(2));
    QCoreApplication::processEvents();
    QCOMPARE(view.framesShown(), uint64_t(1));
    QCOMPARE(pixelAt(view.viewImage(), 20, 2), qRgb(255, 255, 255) & 0xFFFFFF); // top
    QCOMPARE(pixelAt(view.viewImage(), 20, 37), 0u); // bottom

    // Hostile sizes never reach the picture.
    view.showFrame(last.data(), 0, 10);
    view.showFrame(last.data(), 20, -1);
    view.showFrame(nullptr, 20, 10);
    QCoreApplication::processEvents();
    QCOMPARE(view.framesShown(), uint64_t(1));
}

// The pipe is started with the view, ticked by the view's timer (its frames reach the
// screen), stopped by VideoOff and Stop, and a pipe set on a running view starts at once.
void AVViewTest::videoPipeFollowsTheView() {
    std::atomic<int> starts{0}, stops{0}, fragments{0};
    TvelAVRecv view(quietDevices(), nullptr);
    view.resize(22, 18);
    view.setVideoPipe(std::make_unique<FakePipe>(&starts, &stops, &fragments));
    QCOMPARE(starts.load(), 0); // inactive: not started
    view.Start(10003, true, 7, kDirectoryPort, directoryAddress());
    QCOMPARE(starts.load(), 1);
    QVERIFY(QTest::qWaitFor([&] { return view.framesShown() > 0; }, 5000));
    QCOMPARE(pixelAt(view.viewImage(), 10, 9), qRgb(0, 0, 255) & 0xFFFFFF);

    view.VideoOff();
    QCOMPARE(stops.load(), 1);
    view.VideoOn();
    QCOMPARE(starts.load(), 2);
    view.Stop();
    QCOMPARE(stops.load(), 2);

    // Replacing the pipe of a running view stops the old one and starts the new one.
    std::atomic<int> starts2{0}, stops2{0}, fragments2{0};
    view.Start(10003, true, 7, kDirectoryPort, directoryAddress());
    view.setVideoPipe(std::make_unique<FakePipe>(&starts2, &stops2, &fragments2));
    QCOMPARE(stops.load(), 3);
    QCOMPARE(starts2.load(), 1);
}

// Another member's stream is subscribed while active and video is on; video off ends the
// subscription and pauses the sound, video on takes both up again.
void AVViewTest::subscriptionFollowsVideoSwitch() {
    TvelAVRecv view(quietDevices(), nullptr);
    view.Start(10004, false, 7, kDirectoryPort, directoryAddress());
    QVERIFY(view.receiving());
    QCOMPARE(view.channel().userId(), 10004);
    QVERIFY(view.audioOn());
    view.VideoOff();
    QVERIFY(!view.receiving());
    QVERIFY(!view.audioOn());
    view.VideoOn();
    QVERIFY(view.receiving());
    QVERIFY(view.audioOn());
    view.AudioOff();
    QVERIFY(!view.audioOn());
    QVERIFY(view.receiving()); // sound off keeps the picture's subscription
    view.AudioOn();
    view.Stop();
    QVERIFY(!view.receiving());
    QVERIFY(!view.audioOn());
}

// A low tone fed to the spectrum pipe draws bars in the panel's corner, green at their foot;
// after Stop nothing is drawn over the default picture.
void AVViewTest::spectrumDrawnOverPicture() {
    FakeClock clock;
    TvelAVRecv view(quietDevices(&clock), nullptr);
    view.resize(220, 180);
    view.Start(10003, true, 7, kDirectoryPort, directoryAddress());
    std::vector<int16_t> tone(256);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = int16_t(8000 * std::sin(2 * M_PI * 4 * double(i) / 256));
    view.spectrumPipe().writePcm(tone);
    clock.advance(AudioSpectrum::kIntervalMs);
    QVERIFY(view.spectrumPipe().onTick());
    const QImage shot = view.grab().toImage();
    QVERIFY(view.spectrumBarsDrawn() > 0);
    // Bin 4 is the fifth bar: x = 8 + 4 * 4; its foot (y = 29) is green.
    const QRgb foot = shot.pixel(8 + 16 + 1, 29);
    QVERIFY2(qGreen(foot) > 200 && qRed(foot) < 100, qPrintable(QString::number(foot, 16)));
    QCOMPARE(shot.pixel(8 + 16 + 1, 100) & 0xFFFFFF, 0u); // below the bars: the black picture

    view.Stop();
    view.grab();
    QCOMPARE(view.spectrumBarsDrawn(), 0);
}

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AVViewTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "av_view_test.moc"
