#include "devices/qt_audio.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "devices/pcm_queue.h"
#include "devices/qt_audio_thread.h"

namespace vel {

namespace {

size_t bytesFor(const WAVEFORMATEX& format, unsigned ms) {
    return size_t(format.nSamplesPerSec) * ms / 1000 * format.nChannels * sizeof(int16_t);
}

constexpr unsigned kPlaybackKeepMs = 40;
constexpr unsigned kPlaybackTrimWindowMs = 2000;

// Capture fragment: 20 ms.
size_t captureFragmentBytes(const WAVEFORMATEX& format) { return bytesFor(format, 20); }

// Playback buffer: 60 ms, three of the periods of 20 ms in which Qt's PulseAudio sink feeds the
// stream in pull mode. The server trims the target length to three quarters of it (45 ms) and
// starts playing once the buffer holds target length minus minimum request plus one frame
// (about 30 ms); two periods reach that. Below this the stream never starts: asking for 50 ms
// gives a target of 37.5 ms, the sink writes one period (20 ms), has room for less than
// another, and the start threshold (25 ms) is never reached, so nothing is ever heard.
size_t playbackBufferBytes(const WAVEFORMATEX& format) { return bytesFor(format, 60); }

QAudioFormat toQtFormat(const WAVEFORMATEX& format) {
    QAudioFormat qf;
    qf.setSampleRate(int(format.nSamplesPerSec));
    qf.setChannelCount(format.nChannels);
    qf.setSampleFormat(QAudioFormat::Int16);
    return qf;
}

// Write end given to QAudioSource: gathers what the device records and hands it on in whole
// chunks. Lives and is called on the audio thread only.
class CaptureTap final : public QIODevice {
public:
    CaptureTap(PcmSink& consumer, size_t chunk) : consumer_(consumer), chunk_(chunk) {
        pending_.reserve(chunk);
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }
    void detach() { detached_ = true; }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 len) override {
        if (len <= 0) return 0;
        const auto* bytes = reinterpret_cast<const uint8_t*>(data);
        qint64 i = 0;
        if (haveOddByte_) { // a sample split between two writes
            pending_.push_back(int16_t(uint16_t(oddByte_) | uint16_t(bytes[0]) << 8));
            haveOddByte_ = false;
            i = 1;
        }
        for (; i + 1 < len; i += 2) {
            pending_.push_back(int16_t(uint16_t(bytes[i]) | uint16_t(bytes[i + 1]) << 8));
            if (pending_.size() == chunk_) {
                if (!detached_) consumer_.writePcm(pending_);
                pending_.clear();
            }
        }
        if (i < len) {
            oddByte_ = bytes[i];
            haveOddByte_ = true;
        }
        if (pending_.size() == chunk_) { // completed by the odd byte above
            if (!detached_) consumer_.writePcm(pending_);
            pending_.clear();
        }
        return len;
    }

private:
    PcmSink& consumer_;
    const size_t chunk_;
    std::vector<int16_t> pending_;
    uint8_t oddByte_ = 0;
    bool haveOddByte_ = false;
    bool detached_ = false;
};

// Read end given to QAudioSink: takes from the playback queue on the audio thread.
class PlaybackReader final : public QIODevice {
public:
    explicit PlaybackReader(PcmPlaybackQueue& queue) : queue_(queue) {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }
    // The queue is never short of data: silence stands in for what has not arrived.
    qint64 bytesAvailable() const override {
        return std::max<qint64>(qint64(queue_.queued() * sizeof(int16_t)), 4096) + QIODevice::bytesAvailable();
    }

protected:
    qint64 readData(char* data, qint64 maxlen) override {
        scratch_.resize(size_t(std::max<qint64>(maxlen, 0)) / sizeof(int16_t));
        const size_t n = queue_.pull(scratch_);
        auto* out = reinterpret_cast<uint8_t*>(data);
        for (size_t k = 0; k < n; ++k) {
            const auto v = uint16_t(scratch_[k]);
            out[2 * k] = uint8_t(v);
            out[2 * k + 1] = uint8_t(v >> 8);
        }
        return qint64(n * sizeof(int16_t));
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    PcmPlaybackQueue& queue_;
    std::vector<int16_t> scratch_;
};

} // namespace

// ---- capture ----

struct QtAudioCapture::Impl {
    unsigned chunkMs;
    // Touched on the audio thread only.
    QAudioSource* source = nullptr;
    CaptureTap* tap = nullptr;
    std::atomic<bool> open{false};
};

QtAudioCapture::QtAudioCapture(unsigned chunkMs) : impl_(std::make_unique<Impl>()) {
    impl_->chunkMs = chunkMs;
}

QtAudioCapture::~QtAudioCapture() { close(); }

bool QtAudioCapture::present() const {
    bool any = false;
    QtAudioThread::instance().run([&] { any = !QMediaDevices::audioInputs().isEmpty(); });
    return any;
}

bool QtAudioCapture::isOpen() const { return impl_->open; }

bool QtAudioCapture::open(const WAVEFORMATEX& format, PcmSink& consumer) {
    if (impl_->open || !isPlayablePcm(format, impl_->chunkMs)) return false;
    bool ok = false;
    QtAudioThread::instance().run([&] {
        QAudioDevice device = QMediaDevices::defaultAudioInput();
        if (device.isNull()) {
            const auto inputs = QMediaDevices::audioInputs();
            if (inputs.isEmpty()) return;
            device = inputs.front();
        }
        const size_t chunk = chunkSamples(format, impl_->chunkMs);
        auto* source = new QAudioSource(device, toQtFormat(format));
        // The PulseAudio backend asks the server for fragments of the buffer's size and polls
        // once per fragment: a whole chunk here would hold each chunk back by up to another
        // chunk. Small fragments hand the tap a chunk as soon as it is complete.
        source->setBufferSize(qsizetype(captureFragmentBytes(format)));
        auto* tap = new CaptureTap(consumer, chunk);
        source->start(tap);
        if (source->error() != QAudio::NoError || source->state() == QAudio::StoppedState) {
            debugMessage("audio capture: the input device did not start");
            delete source;
            delete tap;
            return;
        }
        impl_->source = source;
        impl_->tap = tap;
        impl_->open = true; // before any chunk can reach the consumer
        ok = true;
    });
    return ok;
}

void QtAudioCapture::close() {
    if (!impl_->open) return;
    auto& audio = QtAudioThread::instance();
    if (audio.isCurrent()) {
        // Called from inside the consumer, in the middle of the source's own call: silence the
        // tap now and take the source down once that call has unwound.
        if (!impl_->source) return;
        impl_->tap->detach();
        QAudioSource* source = impl_->source;
        CaptureTap* tap = impl_->tap;
        impl_->source = nullptr;
        impl_->tap = nullptr;
        impl_->open = false;
        audio.post([source, tap] {
            source->stop();
            delete source;
            delete tap;
        });
        return;
    }
    audio.run([&] {
        if (!impl_->source) return;
        impl_->tap->detach();
        impl_->source->stop();
        delete impl_->source;
        delete impl_->tap;
        impl_->source = nullptr;
        impl_->tap = nullptr;
    });
    impl_->open = false;
}

// ---- playback ----

struct QtAudioPlayback::Impl {
    unsigned chunkMs;
    size_t maxQueuedChunks;
    // Created and deleted on the audio thread; the queue is also written from other threads,
    // under `mutex` for its lifetime.
    std::mutex mutex;
    QAudioSink* sink = nullptr;
    PlaybackReader* reader = nullptr;
    std::unique_ptr<PcmPlaybackQueue> queue;
};

QtAudioPlayback::QtAudioPlayback(unsigned chunkMs, size_t maxQueuedChunks) : impl_(std::make_unique<Impl>()) {
    impl_->chunkMs = chunkMs;
    impl_->maxQueuedChunks = std::max<size_t>(maxQueuedChunks, 3);
}

QtAudioPlayback::~QtAudioPlayback() { close(); }

bool QtAudioPlayback::present() const {
    bool any = false;
    QtAudioThread::instance().run([&] { any = !QMediaDevices::audioOutputs().isEmpty(); });
    return any;
}

bool QtAudioPlayback::isOpen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->queue != nullptr;
}

bool QtAudioPlayback::open(const WAVEFORMATEX& format) {
    if (isOpen() || !isPlayablePcm(format, impl_->chunkMs)) return false;
    QAudioSink* sink = nullptr;
    PlaybackReader* reader = nullptr;
    const size_t chunk = chunkSamples(format, impl_->chunkMs);
    // Half a chunk of silence ahead and a short device buffer (see playbackBufferBytes): the
    // queue rides out the release timer's jitter, the jitter buffer before us the network's.
    auto queue = std::make_unique<PcmPlaybackQueue>(chunk / 2, impl_->maxQueuedChunks * chunk, format.nChannels);
    // A backlog left by frames released late and then together is played off after two
    // seconds, down to two of the sink's 20 ms periods; without this every stall of the
    // releasing thread would add to the delay for the rest of the stream.
    queue->setTrim(bytesFor(format, kPlaybackKeepMs) / sizeof(int16_t),
                   bytesFor(format, kPlaybackTrimWindowMs) / sizeof(int16_t));
    QtAudioThread::instance().run([&] {
        QAudioDevice device = QMediaDevices::defaultAudioOutput();
        if (device.isNull()) {
            const auto outputs = QMediaDevices::audioOutputs();
            if (outputs.isEmpty()) return;
            device = outputs.front();
        }
        auto* r = new PlaybackReader(*queue);
        auto* s = new QAudioSink(device, toQtFormat(format));
        s->setBufferSize(qsizetype(playbackBufferBytes(format)));
        s->start(r);
        if (s->error() != QAudio::NoError || s->state() == QAudio::StoppedState) {
            debugMessage("audio playback: the output device did not start");
            delete s;
            delete r;
            return;
        }
        sink = s;
        reader = r;
    });
    if (!sink) return false;
    std::lock_guard lock(impl_->mutex);
    impl_->sink = sink;
    impl_->reader = reader;
    impl_->queue = std::move(queue);
    return true;
}

void QtAudioPlayback::close() {
    QAudioSink* sink = nullptr;
    PlaybackReader* reader = nullptr;
    std::unique_ptr<PcmPlaybackQueue> queue;
    {
        std::lock_guard lock(impl_->mutex);
        std::swap(sink, impl_->sink);
        std::swap(reader, impl_->reader);
        queue.swap(impl_->queue);
    }
    if (!sink) return;
    QtAudioThread::instance().run([&] {
        sink->stop();
        delete sink;
        delete reader;
    });
    // The queue goes last, once nothing on the audio thread reads it.
}

void QtAudioPlayback::writePcm(std::span<const int16_t> samples) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->queue) impl_->queue->push(samples);
}

size_t QtAudioPlayback::queuedSamples() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->queue ? impl_->queue->queued() : 0;
}

uint64_t QtAudioPlayback::droppedSamples() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->queue ? impl_->queue->dropped() : 0;
}

} // namespace vel
