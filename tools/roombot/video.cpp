/*
 * Sends and receives video for the bot and measures how well it arrived. VideoSender takes
 * pictures from a generated or file camera, adds an optional tone and passes both through Output
 * into one relay channel, starting capture only once that channel is registered. VideoReceiver
 * feeds fragments to pipe_, whose ticks lead to shown(), where pictures are written to a file and,
 * if they carry a readable frame number, compared with a fresh rendering. Both need start(), then
 * frequent step() calls, then stop(); feedLock_ keeps incoming datagrams apart from the channel's
 * timer, start and stop.
 */
#include "video.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/identity.h"
#include "devices/camera.h"
#include "devices/tone_source.h"

namespace vel::bot {

namespace {

constexpr uint32_t kChannelStepMs = 20;

// A due time is reached when it lies less than half the 32-bit range behind now, which still works
// when the tick counter wraps: now = 5 and due = 0xFFFFFFFB differ by 10, so it is reached, while
// a due time 1 ms ahead differs by 0xFFFFFFFF and is not.
bool reached(uint32_t now, uint32_t due) { return tickDiff(now, due) < 0x80000000u; }
uint32_t realMs() { return SystemClock::instance().tickMs(); }
std::string endpoint(uint32_t addr, uint16_t port) { return addressText(addr) + ":" + std::to_string(port); }

std::string lossText(const MediaDropper* d) {
    if (!d || !d->enabled()) return {};
    return ", dropped " + std::to_string(d->dropped()) + " of " + std::to_string(d->seen()) + " media datagrams";
}

// Takes the vector by value because it sorts it. Adding 0.5 rounds to the nearest index: four
// values at p = 0.5 give 0.5 * 3 + 0.5 = 2, the third smallest. An empty vector gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

} // namespace

// ---- VideoSender ----

// Payloads from the camera and audio threads to the relay channel.
class VideoSender::Output final : public MediaPayloadSender {
public:
    explicit Output(TvelSendUDP& channel) : channel_(channel) {}
    // A payload the channel does not take is counted in refused and not tried again. Kinds other
    // than kVideoStreamKind count as audio.
    void sendPayload(uint8_t kind, std::span<const uint8_t> payload) override {
        if (channel_.Send(kind, payload.data(), payload.size())) ++(kind == kVideoStreamKind ? video : audio);
        else ++refused;
    }
    // Atomic because the camera and audio threads raise them while step() reads video on its own
    // thread.
    std::atomic<uint64_t> video{0}, audio{0}, refused{0};

private:
    TvelSendUDP& channel_;
};

VideoSender::VideoSender(Setup setup, LineSink& out) : setup_(std::move(setup)), out_(out) {}
VideoSender::~VideoSender() { stop(); }

// Datagrams that arrive while there is no channel or client are dropped.
void VideoSender::feed(uint32_t addr, uint16_t port, const uint8_t* data, size_t len) {
    vel::MutexLock l(feedLock_);
    if (TSendClient* c = channel_ ? channel_->client() : nullptr) c->buffer().handleDatagram(addr, port, data, len);
}

// Builds the sending chain and begins registration; the camera and the tone start later, in
// step(). Each false return comes after a line with the reason.
bool VideoSender::start() {
    VideoCameraProvider cameras;
    if (setup_.source == "synthetic") {
        cameras = [](int) { return std::make_unique<SyntheticCamera>(); };
    } else {
        // Tried on a throwaway camera so that a bad file fails here with a reason, not after
        // registration. The factory below makes a fresh FileCamera per call and holds its own copy
        // of the path.
        FileCamera probe(setup_.source);
        if (!probe.probe()) {
            out_.line("[error] send-video: " + setup_.source + ": " + probe.error());
            return false;
        }
        const std::string path = setup_.source;
        cameras = [path](int) { return std::make_unique<FileCamera>(path); };
    }
    if (!setup_.audio.empty()) {
        const double hz = setup_.audio.rfind("tone:", 0) == 0 ? std::atof(setup_.audio.c_str() + 5) : 0;
        // Written as a negated range so that NaN, which fails both comparisons, is refused too.
        // atof gives 0 for text without a number, so "tone:x" also ends here.
        if (!(hz > 0 && hz < 8000)) {
            out_.line("[error] send-video: bad audio source " + setup_.audio + " (tone:HZ)");
            return false;
        }
        ToneSource::Options o;
        o.frequencyHz = hz;
        tone_ = std::make_unique<ToneSource>(o);
    }
    // With a dropper the channel sends through socket_, and what that socket receives comes back
    // to the channel through feed().
    if (setup_.dropper && setup_.dropper->enabled()) {
        socket_ = std::make_unique<LossyMediaSocket>(*setup_.dropper);
        channel_ = std::make_unique<TvelSendUDP>(SystemClock::instance(), setup_.registrationKey, socket_->sender());
        if (!socket_->open([this](uint32_t a, uint16_t p, const uint8_t* d, size_t n) { feed(a, p, d, n); })) {
            out_.line("[error] send-video: no media socket");
            return false;
        }
    } else {
        channel_ = std::make_unique<TvelSendUDP>(SystemClock::instance(), setup_.registrationKey);
    }
    // output_ must exist before capture starts, as the fragment callback and the audio sender both
    // use it.
    output_ = std::make_unique<Output>(*channel_);
    video_ = std::make_unique<TvelVideoSend>(SystemClock::instance(), cameras);
    video_->setVideoMode(vm320);
    video_->onFragment = [this](std::span<const uint8_t> f) { output_->sendPayload(kVideoStreamKind, f); };
    if (tone_) audio_ = std::make_unique<TvelAudioSend>(SystemClock::instance(), *tone_, encoder_, output_.get());
    out_.line("[video] send registering with relay " + endpoint(setup_.relayAddr, setup_.relayPort) + " session " +
              std::to_string(setup_.session));
    {
        vel::MutexLock l(feedLock_);
        channel_->Start(0, setup_.relayAddr, setup_.session, setup_.relayPort);
    }
    // Due at once, so the first step() runs the channel timer. The now given to step() must come
    // from the same clock as realMs().
    nextTimer_ = realMs();
    return true;
}

void VideoSender::step(uint32_t now) {
    if (!channel_) return;
    if (reached(now, nextTimer_)) {
        // Counted from now, not from the old due time, so a late loop runs the timer once instead
        // of in a burst.
        nextTimer_ = now + kChannelStepMs;
        vel::MutexLock l(feedLock_);
        channel_->onTimer();
    }
    const int state = channel_->state();
    if (state != lastState_) {
        lastState_ = state;
        if (state == TSendClient::kRegistered) out_.line("[video] send registered");
        // sending_ lets this happen once: a later registration is printed again but does not
        // restart the camera or the tone.
        if (state == TSendClient::kRegistered && !sending_) {
            sending_ = true;
            video_->start(0);
            if (!video_->capturing()) out_.line("[error] send-video: the camera does not start");
            if (audio_ && audio_->start() != 0) out_.line("[error] send-video: the audio source does not open");
        }
    }
    if (!firstReported_ && output_ && output_->video > 0) {
        firstReported_ = true;
        out_.line("[video] first fragment sent");
    }
}

// channel_ is null before start() and after a full stop, so a second call, such as the
// destructor's, returns at once. The producers stop before the channel, so that they do not hand
// payloads to a stopped one.
void VideoSender::stop() {
    if (!channel_) return;
    if (video_) video_->stop(); // joins the camera thread
    if (audio_) audio_->stop();
    {
        vel::MutexLock l(feedLock_);
        channel_->Stop();
    }
    if (socket_) socket_->close();
    // A start that failed at the socket leaves channel_ set but neither video_ nor output_, and
    // the totals line reads both.
    if (video_)
        out_.line("[video] send stopped: frames " + std::to_string(video_->framesEncoded()) + ", key frames " +
                  std::to_string(video_->keyFrames()) + ", fragments " + std::to_string(output_->video.load()) +
                  ", audio frames " + std::to_string(output_->audio.load()) + lossText(setup_.dropper));
    // Users go before what they use: audio_ was given tone_ and output_, output_ refers to
    // channel_, and channel_ sends through socket_.
    audio_.reset();
    video_.reset();
    output_.reset();
    channel_.reset();
    socket_.reset();
    tone_.reset();
}

// ---- VideoReceiver ----

class VideoReceiver::Sink final : public VideoFrameSink {
public:
    explicit Sink(VideoReceiver& r) : r_(r) {}
    void showFrame(const uint8_t* rgb, int width, int height) override { r_.shown(rgb, width, height); }

private:
    VideoReceiver& r_;
};

VideoReceiver::VideoReceiver(Setup setup, LineSink& out)
    : setup_(std::move(setup)), out_(out), pipe_(SystemClock::instance()), sink_(std::make_unique<Sink>(*this)) {}
VideoReceiver::~VideoReceiver() { stop(); }

void VideoReceiver::feed(uint32_t addr, uint16_t port, const uint8_t* data, size_t len) {
    vel::MutexLock l(feedLock_);
    TRecvClient* c = channel_ ? channel_->client() : nullptr;
    if (!c) return;
    // Address and port must both match for a datagram to count as the directory's; the rest goes
    // to the media side.
    if (addr == setup_.directoryAddr && port == setup_.directoryPort)
        c->directory().handleDatagram(addr, port, data, len);
    else
        c->media().handleDatagram(addr, port, data, len);
}

bool VideoReceiver::start() {
    if (setup_.dropper && setup_.dropper->enabled()) {
        socket_ = std::make_unique<LossyMediaSocket>(*setup_.dropper);
        channel_ = std::make_unique<TvelRecvUDP>(SystemClock::instance(), setup_.registrationKey, socket_->sender());
        if (!socket_->open([this](uint32_t a, uint16_t p, const uint8_t* d, size_t n) { feed(a, p, d, n); })) {
            out_.line("[error] recv-video: no media socket");
            // channel_ is already set here, so this flag is what makes step() and stop() return at
            // once.
            stopped_ = true;
            return false;
        }
    } else {
        channel_ = std::make_unique<TvelRecvUDP>(SystemClock::instance(), setup_.registrationKey);
    }
    // Kinds other than video are not counted. fragments_ includes those pipe_ refuses, so the
    // accepted number is fragments_ minus refused_.
    channel_->OnAVPack = [this](TvelRecvUDP&, uint8_t channel, const uint8_t* pack, size_t size) {
        if (channel != kVideoStreamKind) return;
        ++fragments_;
        if (pipe_.addFragment(std::span<const uint8_t>(pack, size)) != 0) ++refused_;
    };
    // Started before the channel, so that the first fragment finds the pipe running.
    pipe_.start();
    out_.line("[video] recv registering with directory " + endpoint(setup_.directoryAddr, setup_.directoryPort) +
              " for user " + std::to_string(setup_.userId));
    {
        vel::MutexLock l(feedLock_);
        channel_->Start(setup_.userId, false, setup_.session, false, true, setup_.directoryPort, setup_.directoryAddr);
    }
    started_ = nextTimer_ = nextTick_ = realMs();
    return true;
}

// Runs inside step(), by way of Sink, so time spent rendering and comparing here delays the loop.
void VideoReceiver::shown(const uint8_t* rgb, int width, int height) {
    const uint32_t now = realMs();
    ++frames_;
    if (!firstShown_) {
        firstShown_ = true;
        out_.line("[video] first picture " + std::to_string(width) + "x" + std::to_string(height) + " shown " +
                  std::to_string(tickDiff(now, started_)) + " ms after the start");
    }
    if (!setup_.outPath.empty()) {
        // The file takes the size of the first picture. One that write() refuses is counted in
        // resized_, and the measuring below goes on.
        if (file_.frames() == 0 && file_.width() == 0 && !file_.open(setup_.outPath, width, height, 10, 1))
            out_.line("[error] recv-video: cannot write " + setup_.outPath);
        if (!file_.write(rgb, width, height)) ++resized_;
    }
    const auto n = SyntheticCamera::readFrameNumber(rgb, width, height);
    if (!n) {
        ++unreadable_;
        if (setup_.frameLines) out_.line("[video] shown frame ? (number not readable)");
        return;
    }
    int64_t number = *n;
    // Only the low 16 bits of the difference count, read as signed, so numbers can pass 65535 and
    // also step back: 0 read after 65535 differs by 1 and becomes 65536, and 65535 read after that
    // differs by -1 and becomes 65535 again. Jumps must stay below 32768 frames.
    if (lastNumber_ >= 0) number = lastNumber_ + int16_t(uint16_t(*n - uint32_t(lastNumber_)));
    if (firstNumber_ < 0) firstNumber_ = number;
    lastNumber_ = number;
    // The same frame drawn again is the reference.
    reference_.resize(size_t(width) * height * 3);
    // The picture's time is derived from its number, multiplied in int64_t so that the factor 1000
    // does not overflow.
    SyntheticCamera::render(reference_.data(), width, height, uint32_t(number),
                            uint32_t(number * 1000 / SyntheticCamera::kFps));
    double se = 0;
    for (size_t i = 0; i < reference_.size(); ++i) {
        const int d = int(rgb[i]) - int(reference_[i]);
        se += double(d * d);
    }
    // Identical pictures have no error to divide by, so 99 stands for them. Otherwise this is the
    // PSNR in dB over all colour bytes: if each byte is off by 5, the mean square is 25 and 10 *
    // log10(65025 / 25) gives about 34.15.
    const double p = se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(reference_.size()) / se);
    psnr_.push_back(p);
    if (setup_.frameLines) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "[video] shown frame %lld psnr %.2f", static_cast<long long>(number), p);
        out_.line(buf);
    }
}

void VideoReceiver::step(uint32_t now) {
    if (stopped_ || !channel_) return;
    if (reached(now, nextTimer_)) {
        nextTimer_ = now + kChannelStepMs;
        vel::MutexLock l(feedLock_);
        channel_->onTimer();
    }
    if (TRecvClient* c = channel_->client()) {
        const int state = c->state();
        if (state != lastState_) {
            lastState_ = state;
            if (state == TRecvClient::kRegistered)
                out_.line("[video] recv registered at relay " + endpoint(c->relayAddress(), c->relayPort()));
            else if (state == 3 || state == 4)
                out_.line("[video] recv " + std::string(state == 3 ? "refused" : "no answer"));
        }
    }
    // The 3 ms release step; a late loop catches up by whole steps, at most a second of them.
    if (tickDiff(now, nextTick_) > 1000 && reached(now, nextTick_)) nextTick_ = now - 1000;
    // After a 5 s stall nextTick_ has been moved to now - 1000, so at 3 ms a step this runs 334
    // times. The reached() test above matters because a tick just ahead would give a huge unsigned
    // difference and look late.
    while (reached(now, nextTick_)) {
        nextTick_ += TVideoCache::kTimerMs;
        pipe_.onTick(*sink_);
    }
    // Zero seconds means no limit. The time counts from start(), not from registration: 10 stops
    // the receiver once 10000 ms have passed.
    if (setup_.seconds && tickDiff(now, started_) >= setup_.seconds * 1000u) stop();
}

void VideoReceiver::stop() {
    // channel_ is kept after a stop here, unlike in the sender, so stopped_ marks the end and the
    // summary is printed once.
    if (stopped_ || !channel_) return;
    stopped_ = true;
    {
        vel::MutexLock l(feedLock_);
        channel_->Stop();
    }
    if (socket_) socket_->close();
    const auto& cache = pipe_.cache();
    // Copied before pipe_.stop(), so the totals do not depend on what stopping does to the cache.
    const uint64_t completed = cache.framesCompleted(), skipped = cache.framesSkipped();
    pipe_.stop();
    file_.close();
    char buf[512];
    // snprintf cuts the text at 511 characters instead of overrunning buf, and the loss text is
    // appended outside it. Without a readable frame both PSNR values print as 0.00.
    std::snprintf(buf, sizeof buf,
                  "[video] recv stopped: fragments %llu (refused %llu), frames completed %llu, shown %llu, "
                  "skipped %llu; synthetic frames %lld..%lld, psnr median %.2f p5 %.2f over %zu, unreadable %llu; "
                  "y4m %llu frames",
                  (unsigned long long)fragments_.load(), (unsigned long long)refused_.load(),
                  (unsigned long long)completed, (unsigned long long)frames_, (unsigned long long)skipped,
                  static_cast<long long>(firstNumber_), static_cast<long long>(lastNumber_), percentile(psnr_, 0.5),
                  percentile(psnr_, 0.05), psnr_.size(), (unsigned long long)unreadable_,
                  (unsigned long long)file_.frames());
    out_.line(buf + lossText(setup_.dropper));
}

} // namespace vel::bot
