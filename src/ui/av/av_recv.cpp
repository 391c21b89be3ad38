/*
 * Receives one member's sound and video from a relay channel, plays the sound and paints the
 * picture with spectrum bars on top. Packets arrive on the socket thread and are sorted by channel
 * into the video pipe or the audio receiver, while GUI timers step the channel, the pipe and the
 * spectrum. Frames pass through a one-frame slot under frameLock_ to drawPending, which turns them
 * into the widget's images. pipeLock_ guards the pipe between the socket and GUI threads. Start
 * and Stop frame the whole reception; VideoOff and VideoOn suspend and resume it without
 * forgetting the owner.
 */
#include "ui/av/av_recv.h"

#include <QFileInfo>
#include <QLinearGradient>
#include <QMetaObject>
#include <QPainter>
#include <QPointer>

#include <cstring>

#include "devices/qt_audio.h"
#include "media/audio_frame.h"
#include "media/audio_recv.h"
#include "media/audio_spectrum.h"
#include "media/imc_stream.h"
#include "media/video_recv.h"
#include "net/relay_wire.h"
#include "net/vel_recv_udp.h"

namespace vel {

namespace {

constexpr int kAudioStepMs = 10;  // jitter buffer release and spectrum
constexpr int kChannelEvery = 2;  // channel step every second audio step (20 ms)
constexpr int kVideoStepMs = 3;   // the video pipe's release step
constexpr int kDefaultWidth = 160;
constexpr int kDefaultHeight = 120;
constexpr int kMaxFrameSide = 4096;

} // namespace

TvelAVRecv::TvelAVRecv(QWidget* parent) : QWidget(parent) { init(Devices{}); }

TvelAVRecv::TvelAVRecv(Devices devices, QWidget* parent) : QWidget(parent) { init(std::move(devices)); }

void TvelAVRecv::init(Devices devices) {
    setObjectName("vvAVRecv");
    // Qt no longer erases the background, so paintEvent has to cover the whole widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(kDefaultWidth, kDefaultHeight);
    const bool systemClock = devices.clock == nullptr;
    clock_ = systemClock ? &SystemClock::instance() : devices.clock;
    playback_ = std::move(devices.playback);
    // An injected device wins; the system one is kept only if present, and otherwise the audio
    // receiver is built with a null playback.
    if (!playback_ && devices.useSystemPlayback) {
        auto sys = std::make_unique<QtAudioPlayback>();
        if (sys->present()) playback_ = std::move(sys);
    }
    decoder_ = std::make_unique<ImcVoiceBlockDecoder>();
    audio_ = std::make_unique<TvelAudioRecv>(*clock_, *decoder_, playback_.get());
    channel_ = devices.registrationKey.empty() ? std::make_unique<TvelRecvUDP>(*clock_)
                                               : std::make_unique<TvelRecvUDP>(*clock_, devices.registrationKey);
    channel_->OnAVPack = [this](TvelRecvUDP&, uint8_t channel, const uint8_t* pack, size_t size) {
        onAVPack(channel, pack, size);
    };
    audioTimer_.setInterval(kAudioStepMs);
    connect(&audioTimer_, &QTimer::timeout, this, [this] { onAudioTimer(); });
    videoTimer_.setInterval(kVideoStepMs);
    connect(&videoTimer_, &QTimer::timeout, this, [this] { onVideoTimer(); });
    // Runs for the widget's whole life, even while nothing is received; the video timer runs only
    // on demand.
    audioTimer_.start();
    // On the system clock the jitter buffer releases from its own thread: a late release
    // leaves the speaker empty and adds its lateness to the delay of all that follows, and
    // the GUI thread is often late by tens of milliseconds. A test's fake clock keeps the
    // release on the timer, where the test drives it.
    if (systemClock) releaser_.start(std::chrono::milliseconds(kAudioStepMs), [this] { audio_->release(); });
}

TvelAVRecv::~TvelAVRecv() {
    // The release thread calls into audio_, so it has to end before the audio is stopped and
    // destroyed.
    releaser_.stop();
    audioTimer_.stop();
    videoTimer_.stop();
    channel_->Stop(); // joins the socket thread: nothing reaches the pipe or the audio after this
    audio_->stop();
    std::lock_guard l(pipeLock_);
    if (pipe_) pipe_->stop();
}

void TvelAVRecv::Start(int32_t ownerId, bool ownMicrophone, int32_t session, uint16_t relayPort,
                       uint32_t relayAddress) {
    ownerId_ = ownerId;
    own_ = ownMicrophone;
    session_ = session;
    relayPort_ = relayPort;
    relayAddress_ = relayAddress;
    {
        std::lock_guard l(pipeLock_);
        if (pipe_) pipe_->start();
    }
    audio_->start(ownMicrophone);
    // The own microphone opens no relay channel. An active channel is not started again, so
    // switching to another owner takes a Stop first.
    if (!ownMicrophone && !channel_->Active()) startChannel();
    active_ = true;
    updateVideoTimer();
    update();
}

void TvelAVRecv::Stop() {
    ownerId_ = 0;
    own_ = false;
    session_ = 0;
    relayPort_ = 0;
    relayAddress_ = 0;
    active_ = false;
    {
        std::lock_guard l(pipeLock_);
        if (pipe_) pipe_->stop();
    }
    updateVideoTimer();
    clearPicture();
    channel_->Stop();
    audio_->stop();
    audio_->spectrum().clear();
    barsDrawn_ = 0;
    update();
}

// Silences the sound and closes the channel as well as the picture; owner, session and relay
// address stay stored for VideoOn.
void TvelAVRecv::VideoOff() {
    videoOn_ = false;
    {
        std::lock_guard l(pipeLock_);
        if (pipe_) pipe_->stop();
    }
    updateVideoTimer();
    clearPicture();
    audio_->pause();
    channel_->Stop();
}

void TvelAVRecv::VideoOn() {
    videoOn_ = true;
    {
        std::lock_guard l(pipeLock_);
        if (pipe_) pipe_->start();
    }
    updateVideoTimer();
    audio_->resume();
    // Reopens with the values kept from Start; after a Stop active_ is false and no channel is
    // opened.
    if (active_ && !own_ && !channel_->Active()) startChannel();
}

void TvelAVRecv::AudioOff() { audio_->pause(); }

void TvelAVRecv::AudioOn() { audio_->resume(); }

bool TvelAVRecv::audioOn() const { return audio_->active(); }

void TvelAVRecv::startChannel() {
    channel_->Start(ownerId_, own_, session_, true, true, relayPort_, relayAddress_);
}

void TvelAVRecv::setDefaultImage(const QString& path) {
    defaultImagePath_ = path;
    // During reception the path is only stored, and the image appears at the next clearPicture.
    if (!active_ && QFileInfo::exists(path)) clearPicture();
}

void TvelAVRecv::setVideoPipe(std::unique_ptr<VideoReceivePipe> pipe) {
    {
        // The swap happens under the lock so the socket thread cannot feed a pipe while it is
        // being replaced. A null pipe is allowed and leaves the video timer off.
        std::lock_guard l(pipeLock_);
        if (pipe_) pipe_->stop();
        pipe_ = std::move(pipe);
        if (pipe_ && active_ && videoOn_) pipe_->start();
    }
    updateVideoTimer();
}

// Must be called after a change to the pipe, active_ or videoOn_, since the timer runs only when
// all three allow it. A running timer is left alone, because starting it again would restart its
// interval.
void TvelAVRecv::updateVideoTimer() {
    bool want;
    {
        std::lock_guard l(pipeLock_);
        want = pipe_ && active_ && videoOn_;
    }
    if (want && !videoTimer_.isActive()) videoTimer_.start();
    if (!want) videoTimer_.stop();
}

// Socket thread.
void TvelAVRecv::onAVPack(uint8_t channel, const uint8_t* pack, size_t size) {
    try {
        const std::span<const uint8_t> data(pack, size);
        if (channel == relay::kVideoChannel) {
            std::lock_guard l(pipeLock_);
            if (pipe_) pipe_->addFragment(data);
        } else if (channel == kAudioStreamKind) {
            audio_->addFrame(data);
        }
    } catch (...) {
        // a packet that cannot be taken is lost like a dropped one
    }
}

void TvelAVRecv::onAudioTimer() {
    // With the releaser thread running, release is its job and only the spectrum is stepped here.
    if (releaser_.running())
        audio_->spectrum().onTick();
    else
        audio_->onTick();
    if (++channelStep_ >= kChannelEvery) {
        channelStep_ = 0;
        channel_->onTimer();
    }
    const bool drawSpectrum = active_ && audio_->active();
    // barsDrawn_ keeps repaints coming after the sound pauses, until a paint without bars sets it
    // to 0 and so wipes the last ones.
    if (drawSpectrum || barsDrawn_ > 0) {
        // The spectrum recomputes every 50 ms; repaint at that pace only.
        static_assert(AudioSpectrum::kIntervalMs % kAudioStepMs == 0);
        // Compares numbers of 50 ms slots: ticks 100 to 149 all give 2 and cause one repaint, and
        // 150 gives 3 and causes the next.
        if (clock_->tickMs() / AudioSpectrum::kIntervalMs != lastSpectrumPaint_) {
            lastSpectrumPaint_ = clock_->tickMs() / AudioSpectrum::kIntervalMs;
            update();
        }
    }
}

void TvelAVRecv::onVideoTimer() {
    std::lock_guard l(pipeLock_);
    // The pipe gets this widget as its frame target while pipeLock_ is held; showFrame takes only
    // frameLock_ and defers the drawing.
    if (pipe_) pipe_->onTick(*this);
}

// Copies the frame, so the caller keeps its buffer. Rows are expected bottom-up at three bytes a
// pixel without padding: 160 x 120 takes 57600 bytes. A frame not yet drawn is overwritten and
// counted in replaced_.
void TvelAVRecv::showFrame(const uint8_t* rgb, int width, int height) {
    if (!rgb || width <= 0 || height <= 0 || width > kMaxFrameSide || height > kMaxFrameSide) return;
    bool post = false;
    {
        std::lock_guard l(frameLock_);
        if (pendingSet_) ++replaced_;
        pending_.assign(rgb, rgb + size_t(width) * size_t(height) * 3);
        pendingW_ = width;
        pendingH_ = height;
        pendingSet_ = true;
        // A call is posted only when none is waiting, so a busy GUI thread draws the newest frame
        // once instead of working through a backlog.
        if (!drawQueued_) drawQueued_ = post = true;
    }
    if (post) QMetaObject::invokeMethod(this, [this] { drawPending(); }, Qt::QueuedConnection);
}

uint64_t TvelAVRecv::framesReplaced() const {
    std::lock_guard l(frameLock_);
    return replaced_;
}

void TvelAVRecv::drawPending() {
    std::vector<uint8_t> pixels;
    int w, h;
    {
        std::lock_guard l(frameLock_);
        // Cleared before the empty-slot return; otherwise a clearPicture in between would leave
        // the flag set and no later frame would be posted.
        drawQueued_ = false;
        if (!pendingSet_) return;
        pendingSet_ = false;
        // Swapping keeps the lock short; the row copy below then runs without holding up
        // showFrame.
        pixels.swap(pending_);
        w = pendingW_;
        h = pendingH_;
    }
    // A call queued before Stop or VideoOff can still arrive with a frame, which must not replace
    // the default image.
    if (!active_ || !videoOn_) return;
    // Bottom-up rows to a top-down picture.
    if (source_.width() != w || source_.height() != h || source_.format() != QImage::Format_RGB888)
        source_ = QImage(w, h, QImage::Format_RGB888);
    const size_t row = size_t(w) * 3;
    for (int y = 0; y < h; ++y) std::memcpy(source_.scanLine(y), pixels.data() + size_t(h - 1 - y) * row, row);
    showingDefault_ = false;
    ++framesShown_;
    rescale();
    update();
}

void TvelAVRecv::rescale() {
    // The default image is not scaled here; paintEvent stretches it to the widget.
    if (showingDefault_ || source_.isNull()) return;
    // The fixed-point bilinear scaling of the video pipeline, on the rows bottom-up as the
    // frames come (both images are walked from their last line).
    const int W = std::max(1, width()), H = std::max(1, height());
    if (view_.width() != W || view_.height() != H || view_.format() != QImage::Format_RGB888)
        view_ = QImage(W, H, QImage::Format_RGB888);
    scaleBilinear(source_.constScanLine(source_.height() - 1), source_.width(), source_.height(),
                  -ptrdiff_t(source_.bytesPerLine()), view_.scanLine(H - 1), W, H, -ptrdiff_t(view_.bytesPerLine()));
}

void TvelAVRecv::clearPicture() {
    {
        std::lock_guard l(frameLock_);
        // A drawPending already queued then finds the slot empty and leaves the cleared picture
        // alone.
        pendingSet_ = false;
        pending_.clear();
    }
    source_ = QImage();
    view_ = QImage();
    showingDefault_ = true;
    // With no path, or a file that cannot be loaded, view_ stays null and paintEvent fills with
    // black.
    if (!defaultImagePath_.isEmpty() && QFileInfo::exists(defaultImagePath_)) view_ = QImage(defaultImagePath_);
    update();
}

void TvelAVRecv::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    rescale();
}

void TvelAVRecv::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (view_.isNull())
        p.fillRect(rect(), Qt::black);
    else if (showingDefault_)
        p.drawImage(rect(), view_);
    else
        p.drawImage(0, 0, view_);
    // Reset ahead of the early return, so onAudioTimer learns that no bars are left on screen.
    barsDrawn_ = 0;
    if (!active_ || !audio_->active()) return;
    const auto mags = audio_->spectrum().magnitudes();
    const auto bars = spectrumBars(mags);
    // The gradient lies in widget coordinates, 20 pixels up from the bars' bottom line, so bars
    // share the same colour at the same height.
    QLinearGradient g(0, kFftBarBottom, 0, kFftBarBottom - 20);
    for (const auto& stop : kSpectrumGradient) g.setColorAt(stop.at, QColor::fromRgb(QRgb(stop.rgb)));
    for (const auto& b : bars) p.fillRect(QRect(b.left, b.top, b.width, b.bottom - b.top), g);
    barsDrawn_ = int(bars.size());
}

AudioSpectrum& TvelAVRecv::spectrumPipe() { return audio_->spectrum(); }

TvelAudioRecv& TvelAVRecv::audio() { return *audio_; }

bool TvelAVRecv::receiving() const { return channel_->Active(); }

TvelRecvUDP& TvelAVRecv::channel() { return *channel_; }

} // namespace vel
