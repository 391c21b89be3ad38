// Live voice between two room windows on communityd (own loopback address 127.225.4.1),
// under the private PulseAudio daemon (scripts/pulse-test-env.sh): member A takes a public
// microphone from the control bar's menu and opens his microphone switch. His microphone is
// a pipe source that this test feeds in real time: silence, then a tone at a known moment
// (the daemon's own sine source delivers in blocks of seconds, too coarse to time a voice).
// Member B's panel subscribes through the relay and plays to the daemon's null sink, whose
// monitor this test records. The recording must carry the tone (its share of the power at
// the tone's frequency), B's panel must draw the spectrum, and the time from the tone
// entering A's microphone to the tone at B's speaker is reported as the mouth-to-ear
// latency: the playout delay of 1000 ms and the rest (capture chunking, network, playback).
//
// Screenshots of both windows go to $ROOM_GUI_SHOTS.
#include "core/codecs.h"
#include "core/gbk.h"
#include "core/ini_file.h"
#include "hall/hall_session.h"
#include "media/audio_recv.h"
#include "media/av_send.h"
#include "net/vel_recv_udp.h"
#include "room/mic_queue.h"
#include "room/room_session.h"
#include "server/communityd.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QMenu>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "hall_member.h"
#include "ui/av/av_wizard.h"
#include "ui/room/frame_av.h"
#include "ui/room/frame_control.h"
#include "ui/room/room_mic_panels.h"
#include "ui/room/room_window.h"
#include "ui_fixture.h"

using namespace vel;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kRate = 16000;
constexpr double kToneHz = 300;

std::string demoSeed() {
    std::ifstream in(DEMO_SEED_PATH, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Records the null sink's monitor on a thread: 16 kHz mono, stamped with the steady clock
// at the start of the stream.
class MonitorRecorder {
public:
    bool start(const std::string& monitor) {
        const pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, kRate, 1};
        pa_buffer_attr attr{};
        attr.maxlength = uint32_t(-1);
        attr.fragsize = kRate / 100 * 2; // 10 ms reads
        int err = 0;
        s_ = pa_simple_new(nullptr, "mic-live-test", PA_STREAM_RECORD, monitor.c_str(), "monitor", &sampleFormat, nullptr,
                           &attr, &err);
        if (!s_) {
            error_ = pa_strerror(err);
            return false;
        }
        started_ = Steady::now();
        thread_ = std::thread([this] {
            std::vector<int16_t> buf(kRate / 100);
            while (!stop_) {
                int err = 0;
                if (pa_simple_read(s_, buf.data(), buf.size() * 2, &err) < 0) break;
                const pa_usec_t latency = pa_simple_get_latency(s_, &err);
                std::lock_guard l(lock_);
                samples_.insert(samples_.end(), buf.begin(), buf.end());
                // The last sample read was at the sink this long ago.
                lastAt_ = Steady::now() - std::chrono::microseconds(latency);
            }
        });
        return true;
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (s_) pa_simple_free(s_);
        s_ = nullptr;
    }
    ~MonitorRecorder() { stop(); }
    std::vector<int16_t> samples() {
        std::lock_guard l(lock_);
        return samples_;
    }
    // When sample i of the recording passed the sink, from the time of the last read.
    Steady::time_point timeOf(size_t i) {
        std::lock_guard l(lock_);
        return lastAt_ - std::chrono::microseconds(int64_t(samples_.size() - 1 - i) * 1000000 / kRate);
    }
    const std::string& error() const { return error_; }

private:
    pa_simple* s_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<int16_t> samples_;
    Steady::time_point started_;
    Steady::time_point lastAt_;
    std::string error_;
};

// Power of a Goertzel filter at hz, relative to the whole power of the block (0..1).
double toneShare(const int16_t* x, size_t n, double hz) {
    const double w = 2 * M_PI * hz / kRate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0, total = 0;
    for (size_t i = 0; i < n; ++i) {
        const double s = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s;
        total += double(x[i]) * x[i];
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2; // |X|^2
    return total > 0 ? 2 * power / (double(n) * total) : 0;
}

// First sample from which 10 ms blocks stay loud (RMS above the threshold) for 50 ms.
size_t onset(const std::vector<int16_t>& x, double threshold) {
    const size_t block = kRate / 100;
    int loud = 0;
    for (size_t b = 0; b + block <= x.size(); b += block) {
        double e = 0;
        for (size_t i = b; i < b + block; ++i) e += double(x[i]) * x[i];
        if (std::sqrt(e / double(block)) > threshold) {
            if (++loud == 5) return b - 4 * block;
        } else {
            loud = 0;
        }
    }
    return size_t(-1);
}

// Feeds a FIFO that the daemon's pipe source reads, 10 ms at a time on the real clock:
// silence until toneOn(), then a sine; notes when the first tone block went in.
class MouthWriter {
public:
    MouthWriter(std::string fifo, double hz) : fifo_(std::move(fifo)), hz_(hz) {}
    bool start() {
        // Never blocks: a block the source has no room for is dropped.
        fd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd_ < 0) return false;
        thread_ = std::thread([this] {
            std::vector<int16_t> block(kRate / 100);
            auto due = Steady::now();
            uint64_t n = 0;
            while (!stop_) {
                const bool tone = tone_;
                for (auto& v : block) v = tone ? int16_t(8000 * std::sin(2 * M_PI * hz_ * double(n++) / kRate)) : 0;
                if (tone && toneAt_.load() == Steady::time_point{}) toneAt_ = Steady::now();
                if (::write(fd_, block.data(), block.size() * 2) < 0 && tone) ++droppedTone_;
                due += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(due);
            }
        });
        return true;
    }
    void toneOn() { tone_ = true; }
    Steady::time_point toneAt() const { return toneAt_; }
    uint64_t droppedTone() const { return droppedTone_; }
    ~MouthWriter() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }

private:
    std::string fifo_;
    double hz_;
    int fd_ = -1;
    std::atomic<uint64_t> droppedTone_{0};
    std::thread thread_;
    std::atomic<bool> stop_{false}, tone_{false};
    std::atomic<Steady::time_point> toneAt_{};
};

// pactl with an argument list against the private daemon.
bool pactl(const QStringList& args) {
    QProcess p;
    p.start("pactl", args);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

struct Client : test::HallMember {
    using HallMember::HallMember;
    std::unique_ptr<RoomWindow> window;
};

} // namespace

class MicLiveTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void setupProgramListsAndSaves();
    void voiceFromMicrophoneToSpeaker();

private:
    template <class F>
    bool pumpUntil(F done, std::vector<Client*> clients, int ms = 15000) {
        const auto end = Steady::now() + std::chrono::milliseconds(ms);
        while (Steady::now() < end) {
            QCoreApplication::processEvents();
            for (auto* c : clients) c->hall->onTick();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        return done();
    }
    QTemporaryDir pipeDir_;
    QString fifo_;
    QString skip_;
    void pumpFor(int ms, std::vector<Client*> clients) { pumpUntil([] { return false; }, clients, ms); }
};

// A's microphone: a pipe source that the test feeds, the default input before any audio
// device of the process is opened (a low tone shows in the spectrum).
void MicLiveTest::initTestCase() {
    if (qEnvironmentVariableIsSet("ROOM_PULSE_UNAVAILABLE"))
        skip_ = "no PulseAudio daemon: " + qEnvironmentVariable("ROOM_PULSE_UNAVAILABLE");
    else if (!qEnvironmentVariableIsSet("ROOM_PULSE_MONITOR"))
        skip_ = "run through scripts/pulse-test-env.sh";
    if (!skip_.isEmpty()) return;
    fifo_ = pipeDir_.filePath("mouth");
    QVERIFY(pactl({"load-module", "module-pipe-source", "source_name=room_test_mouth", "file=" + fifo_,
                   "format=s16le", "rate=16000", "channels=1"}));
    QVERIFY(pactl({"set-default-source", "room_test_mouth"}));
}

// The setup program lists the daemon's input (not the sink's monitor) and output, chosen
// by default, and writes the choice to AVSet.ini.
void MicLiveTest::setupProgramListsAndSaves() {
    if (!skip_.isEmpty()) QSKIP(qPrintable(skip_));
    test::AppDir app;
    TAVWizard w(app.path());
    QCOMPARE(w.inputs()->count(), 1);
    QCOMPARE(w.inputs()->currentData().toString(), QString("room_test_mouth"));
    QCOMPARE(w.outputs()->currentData().toString(), qEnvironmentVariable("ROOM_PULSE_SINK"));
    QVERIFY(w.save());
    IniFile ini(app.path() + "AVSet.ini");
    QCOMPARE(QString::fromStdString(ini.readString("AVSet", "AudioInput", "")), QString("room_test_mouth"));
    QCOMPARE(QString::fromStdString(ini.readString("AVSet", "AudioOutput", "")), qEnvironmentVariable("ROOM_PULSE_SINK"));
    QCOMPARE(ini.readInteger("AVSet", "VideoDrvIndex", -1), 0);
    if (const QString shots = qEnvironmentVariable("ROOM_GUI_SHOTS"); !shots.isEmpty()) {
        QDir().mkpath(shots);
        w.show();
        (void)QTest::qWaitForWindowExposed(&w);
        w.grab().save(shots + "/avwizard.png");
    }
}

void MicLiveTest::voiceFromMicrophoneToSpeaker() {
    if (!skip_.isEmpty()) QSKIP(qPrintable(skip_));
    MouthWriter mouth(fifo_.toStdString(), kToneHz);
    const uint32_t address = ipv4(127, 225, 4, 1);
    server::CommunitydOptions o;
    o.config.address = address;
    o.config.addressText = "127.225.4.1";
    o.seedSql = demoSeed();
    o.http = false;
    server::Communityd server(o, SystemClock::instance());
    server.start();

    test::AppDir app;
    Client a(address, 10003, "pass123", app.path());
    Client b(address, 10004, "pass123", app.path());
    std::vector<Client*> both{&a, &b};
    QVERIFY(pumpUntil([&] {
        return a.hall->state() == HallSession::State::SignedIn && b.hall->state() == HallSession::State::SignedIn;
    }, both));
    for (Client* c : both) {
        c->hall->enterRoomFromRoom(1001);
        QVERIFY(pumpUntil([&] { return !c->view.admitted.empty(); }, both));
        c->window = std::make_unique<RoomWindow>(
            RoomWindowContext{c->cfg, c->cipher, SystemClock::instance(), c->hall->data()}, c->view.admitted.back());
        c->window->resize(1100, 720);
        c->window->show();
    }
    QVERIFY(pumpUntil([&] {
        return a.window->session().users().Peek(10004) && b.window->session().users().Peek(10003);
    }, both));

    // A takes a public microphone from the control bar's menu.
    auto* barA = a.window->findChild<TFrameControl*>("FrameControl");
    QAction* take = barA->micAction(1);
    QVERIFY(take && take->isVisible());
    take->trigger();
    TvelAVSend& av = a.window->microphones().sender();
    RoomMic* micA = a.window->microphones().mic();
    QVERIFY(pumpUntil([&] { return av.active() && micA->OwnPublicIndex() >= 0; }, both));
    const int index = micA->OwnPublicIndex();
    const QString panelName = "AVRecv" + QString::number(index);
    auto* panelB = b.window->findChild<TFrameAV*>(panelName);
    QVERIFY(pumpUntil([&] {
        TRecvClient* c = panelB->view()->channel().client();
        return panelB->userId() == 10003 && c && c->state() == TRecvClient::kRegistered &&
               av.channel().state() == TSendClient::kRegistered;
    }, both));
    QVERIFY(!av.audioOn()); // the microphone switch is still closed

    MonitorRecorder rec;
    QVERIFY2(rec.start(qEnvironmentVariable("ROOM_PULSE_MONITOR").toStdString()), rec.error().c_str());
    pumpFor(300, both); // silence before

    // A opens his microphone; the feed starts in real time (the pipe holds no backlog, which
    // would reach the listener as a burst), and once A captures, the tone goes in.
    barA->micSwitch()->click();
    QVERIFY(av.audioOn());
    QVERIFY(mouth.start());
    QVERIFY(pumpUntil([&] { return av.audio().sender().nextSeq() > 2; }, both));
    mouth.toneOn();
    QVERIFY(pumpUntil([&] { return mouth.toneAt() != Steady::time_point{}; }, both));
    const auto opened = mouth.toneAt();
    // Where the time goes: the tone is played by B (its spectrum rises).
    Steady::time_point firstPlayed{};
    auto loud = [&] {
        const auto m = panelB->view()->spectrumPipe().magnitudes();
        return *std::max_element(m.begin(), m.end()) > 100000.f;
    };
    QVERIFY2(pumpUntil([&] {
        if (loud()) firstPlayed = Steady::now();
        return loud();
    }, both), qPrintable(QString("frames queued at the listener: %1, sender capturing: %2")
                            .arg(panelB->view()->audio().cache().size())
                            .arg(av.audio().sender().capturing())));
    QVERIFY(pumpUntil([&] {
        panelB->view()->grab();
        return panelB->view()->spectrumBarsDrawn() > 0;
    }, both));
    pumpFor(4000, both); // four seconds of voice (a loaded machine may take long to play it)
    if (const QString shots = qEnvironmentVariable("ROOM_GUI_SHOTS"); !shots.isEmpty()) {
        QDir().mkpath(shots);
        panelB->view()->grab();
        b.window->grab().save(shots + "/mic_live_listener_room.png");
        a.window->grab().save(shots + "/mic_live_speaker_room.png");
        panelB->grab().save(shots + "/mic_live_listener_panel.png");
    }
    rec.stop();

    const std::vector<int16_t> heard = rec.samples();
    QVERIFY(heard.size() > size_t(kRate * 2));
    const size_t start = onset(heard, 300);
    QVERIFY2(start != size_t(-1), "nothing reached the speaker");
    const double onsetMs = std::chrono::duration<double, std::milli>(rec.timeOf(start) - opened).count();
    // The tone itself: in every 100 ms after the onset, its share of the power, weighted by
    // the block's power (a gap where the listener's playback ran dry weighs nothing, and is
    // counted apart).
    size_t blocks = 0, toneBlocks = 0;
    double weighted = 0, power = 0;
    for (size_t b = start + kRate / 10; b + kRate / 10 <= heard.size(); b += kRate / 10, ++blocks) {
        const double share = toneShare(heard.data() + b, kRate / 10, kToneHz);
        double e = 0;
        for (size_t i = b; i < b + kRate / 10; ++i) e += double(heard[i]) * heard[i];
        weighted += share * e;
        power += e;
        if (share > 0.8) ++toneBlocks;
    }
    const double toneOverall = power > 0 ? weighted / power : 0;
    const double off = toneShare(heard.data() + start, heard.size() - start, kToneHz * 1.37);
    auto ms = [&](Steady::time_point t) { return std::chrono::duration<double, std::milli>(t - opened).count(); };
    if (qEnvironmentVariableIsSet("ROOM_MIC_LIVE_DUMP")) {
        std::ofstream raw(qEnvironmentVariable("ROOM_MIC_LIVE_DUMP").toStdString(), std::ios::binary);
        raw.write(reinterpret_cast<const char*>(heard.data()), std::streamsize(heard.size() * 2));
    }
    qInfo("tone decoded at the listener %.0f ms after it entered the microphone, at its speaker %.0f ms after",
          ms(firstPlayed), onsetMs);
    qInfo("mouth-to-ear: %.0f ms (playout delay %d ms, the rest %.0f ms); tone share of the power heard %.3f; "
          "%zu of %zu blocks of 100 ms after the onset are the whole tone (share > 0.8), the others hold gaps; "
          "power at %.0f Hz: %.4f; tone blocks the microphone feed dropped: %llu",
          onsetMs, int(panelB->view()->audio().maxCacheTick()), onsetMs - panelB->view()->audio().maxCacheTick(),
          toneOverall, toneBlocks, blocks, kToneHz * 1.37, off, (unsigned long long)mouth.droppedTone());
    QVERIFY(blocks >= 10);
    QVERIFY2(toneOverall > 0.8, qPrintable(QString::number(toneOverall)));
    QVERIFY2(toneBlocks * 2 >= blocks, qPrintable(QString("%1 of %2").arg(toneBlocks).arg(blocks)));
    QVERIFY(off < 0.05);
    QVERIFY(onsetMs > 1000); // the playout delay is kept

    // A leaves the microphone: B's panel empties.
    QAction* release = barA->micAction(0);
    release->trigger();
    QVERIFY(pumpUntil([&] { return panelB->userId() == 0 && !av.active(); }, both));
    for (Client* c : both) c->window.reset();
    for (Client* c : both) c->hall->signOut();
    server.stop();
}

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    MicLiveTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "mic_live_test.moc"
