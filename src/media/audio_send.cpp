/*
 * Turns captured PCM into numbered, stamped audio frames. The device calls writePcm(), which feeds
 * the listeners and then the chunker; each full chunk goes through onChunk() to be stamped,
 * encoded and framed, and the handler passes the frame to TvelAudioSend, which sends it while
 * active. This whole chain runs with mutex_ held, so a slow handler or listener holds up the
 * owner's calls that need the lock.
 */
#include "media/audio_send.h"

#include <algorithm>

#include "media/audio_frame.h"

namespace vel {

TAudioSender::TAudioSender(const Clock& clock, AudioCaptureDevice& capture, VoiceBlockEncoder& encoder)
    : clock_(clock), capture_(capture), encoder_(encoder) {
    config_.apply(&encoder_);
    chunker_.setChunkSamples(chunkSamples());
}

TAudioSender::~TAudioSender() { stop(); }

size_t TAudioSender::chunkSamples() const {
    const auto& f = config_.captureFormat;
    // nSamplesPerSec counts per channel, while chunks count interleaved samples: 16000 Hz at 10
    // chunks per second gives 1600 for mono and 3200 for stereo.
    const size_t perSecond = size_t{f.nSamplesPerSec} * std::max<uint16_t>(f.nChannels, 1);
    return std::max<size_t>(perSecond / static_cast<size_t>(chunksPerSecond_), 1);
}

bool TAudioSender::setChunksPerSecond(int cps) {
    stop();
    const uint32_t rate = config_.captureFormat.nSamplesPerSec;
    // A capture rate of 16000 accepts 10 but refuses 7, which leaves a remainder of 5. Capture is
    // already closed by then and stays closed either way.
    if (cps < 1 || cps > 1000 || (rate && rate % static_cast<uint32_t>(cps) != 0)) return false;
    vel::MutexLock lock(mutex_);
    chunksPerSecond_ = cps;
    chunker_.setChunkSamples(chunkSamples());
    return true;
}

int TAudioSender::setFormat(std::string_view text) {
    vel::MutexLock lock(mutex_);
    config_.FormatText = std::string(text.empty() ? kMpegLayer3FormatText : text);
    const bool ok = config_.apply(&encoder_);
    chunker_.setChunkSamples(chunkSamples());
    return ok ? 0 : -1;
}

int TAudioSender::start() {
    if (!hasCaptureDevice()) return -1;
    if (open_) return 0;
    {
        // The lock ends before capture_.open(), so that a device thread that delivers at once can
        // enter writePcm() and finds the chain already reset.
        vel::MutexLock lock(mutex_);
        chunker_.reset();
        encoder_.reset();
        samplesIn_ = 0;
        timeline_.restart();
    }
    open_ = capture_.open(config_.captureFormat, *this);
    return open_ ? 0 : -1;
}

void TAudioSender::stop() {
    if (!open_) return;
    open_ = false;
    // mutex_ is not held here: a device that waits for its thread in close() would hang if that
    // thread were blocked on the mutex in writePcm().
    capture_.close();
}

void TAudioSender::addListener(PcmSink* sink) {
    vel::MutexLock lock(mutex_);
    if (sink && std::find(listeners_.begin(), listeners_.end(), sink) == listeners_.end())
        listeners_.push_back(sink);
}

void TAudioSender::removeListener(PcmSink* sink) {
    vel::MutexLock lock(mutex_);
    std::erase(listeners_, sink);
}

void TAudioSender::setOnAudioOut(AudioOutHandler h) {
    vel::MutexLock lock(mutex_);
    onAudioOut_ = std::move(h);
}

int32_t TAudioSender::nextSeq() const {
    vel::MutexLock lock(mutex_);
    return static_cast<int32_t>(seq_);
}

void TAudioSender::writePcm(std::span<const int16_t> samples) {
    vel::MutexLock lock(mutex_);
    for (PcmSink* l : listeners_) l->writePcm(samples);
    samplesIn_ += samples.size();
    chunker_.push(samples, [this](std::span<const int16_t> chunk) VEL_REQUIRES(mutex_) { onChunk(chunk); });
}

void TAudioSender::finishInput() {
    vel::MutexLock lock(mutex_);
    if (samplesIn_ == 0) return;
    const size_t chunk = chunker_.chunkSamples();
    const auto pad = [&](size_t n) VEL_REQUIRES(mutex_) {
        const std::vector<int16_t> silence(n, 0);
        chunker_.push(silence, [this](std::span<const int16_t> c) VEL_REQUIRES(mutex_) { onChunk(c); });
    };
    // With 1600-sample chunks, 2000 samples in are padded to 3200; the 12 whole blocks hold 3072,
    // above the 2256 needed, so nothing more is sent. Exactly 3200 in needs 3456, so one extra
    // chunk of silence goes out.
    uint64_t pushed = samplesIn_;
    if (chunker_.pending()) {
        // Counted before the padding, which completes the chunk and changes pending().
        pushed += chunk - chunker_.pending();
        pad(chunk - chunker_.pending());
    }
    // Whole blocks encoded so far; a decoder has put out all but the last of them.
    while (pushed / kVoiceBlockSamples * kVoiceBlockSamples < samplesIn_ + kVoiceBlockSamples) {
        pad(chunk);
        pushed += chunk;
    }
    samplesIn_ = 0;
    timeline_.restart();
}

void TAudioSender::onChunk(std::span<const int16_t> chunk) {
    const auto& f = config_.captureFormat;
    // Stamped before the early returns, so the timeline also advances over chunks that yield no
    // frame.
    const uint32_t tick = timeline_.stamp(clock_.tickMs(), chunk.size(),
                                          f.nSamplesPerSec * std::max<uint16_t>(f.nChannels, 1));
    codecBytes_.clear();
    encoder_.convert(chunk, codecBytes_);
    if (codecBytes_.empty()) return; // nothing this chunk: no frame, Seq unchanged
    if (terminating_) return;
    std::vector<uint8_t> frame = buildAudioFrame(static_cast<int32_t>(seq_), tick, codecBytes_);
    struct Advance {
        uint32_t& seq;
        ~Advance() { ++seq; }
    } advance{seq_}; // the number is used up also when the handler throws
    if (onAudioOut_) onAudioOut_(frame);
}

TvelAudioSend::TvelAudioSend(const Clock& clock, AudioCaptureDevice& capture, VoiceBlockEncoder& encoder,
                             MediaPayloadSender* output)
    : sender_(clock, capture, encoder), output_(output) {
    sender_.setChunksPerSecond(10);
    sender_.setFormat(kLiveCodecFormatText);
    sender_.setOnAudioOut([this](std::span<uint8_t> frame) { onAudioOut(frame); });
}

int TvelAudioSend::start() {
    // Active before the capture opens: a device's thread may deliver its first chunks before
    // start() returns (a file read at full speed, or this thread kept waiting), and those
    // frames would otherwise be dropped with their sequence numbers already used.
    active_ = true;
    return sender_.start();
}

void TvelAudioSend::stop() {
    // Cleared first, so chunks delivered while the capture closes are no longer sent, though their
    // frames still use up sequence numbers.
    active_ = false;
    sender_.stop();
}

void TvelAudioSend::setAudioCapture(bool on) {
    audioCapture_ = on;
    if (on)
        sender_.start();
    else
        sender_.stop();
}

void TvelAudioSend::onAudioOut(std::span<uint8_t> frame) {
    if (!active_) return;
    if (output_) output_->sendPayload(kAudioStreamKind, frame);
}

} // namespace vel
