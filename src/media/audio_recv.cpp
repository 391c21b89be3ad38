/*
 * Carries received frames from the receive thread to the speaker. addFrame() notes how far the
 * stream has come and queues the frame in cache_; release() later ticks the cache, whose callback
 * leads through onPlay() to TAudioReceive::play(), which decodes for the playback device and the
 * spectrum. playLock_ keeps start, stop and release apart, while timelineLock_ guards the arrival
 * data that stop() turns into a count of frames lost at the end.
 */
#include "media/audio_recv.h"

#include "media/audio_frame.h"
#include "media/stream_end.h"

namespace vel {

TAudioReceive::TAudioReceive(VoiceBlockDecoder& decoder, AudioPlaybackDevice* playback, PcmSink* spectrum)
    : decoder_(decoder), playback_(playback), spectrum_(spectrum) {}

TAudioReceive::~TAudioReceive() { close(); }

int TAudioReceive::setFormat(std::string_view text) {
    config_.FormatText = std::string(text.empty() ? kMpegLayer3FormatText : text);
    formatOk_ = config_.apply(&decoder_);
    return formatOk_ ? 0 : -1;
}

int TAudioReceive::open() {
    if (open_ || !formatOk_) return -1;
    // The device opens before any state changes, so a refusal leaves the receiver closed and its
    // counters as they were.
    if (playback_ && !playback_->open(config_.playbackFormat)) return -1;
    decoder_.reset();
    haveSeq_ = false;
    played_ = lost_ = 0;
    open_ = true;
    return 0;
}

int TAudioReceive::close() {
    if (!open_) return -1;
    open_ = false;
    if (playback_) playback_->close();
    return 0;
}

void TAudioReceive::play(std::span<const uint8_t> frame) {
    if (!playEnabled_ || !open_) return;
    const auto f = parseAudioFrame(frame);
    if (!f) return;
    // A late or repeated frame also resets the decoder but adds no loss. With nextSeq_ at 10, Seq
    // 13 gives gap 3 and three lost frames, while Seq 8 gives -2. The unsigned subtraction keeps
    // the gap right when Seq wraps.
    if (haveSeq_ && f->seq != nextSeq_) {
        decoder_.reset();
        const int32_t gap = static_cast<int32_t>(static_cast<uint32_t>(f->seq) - static_cast<uint32_t>(nextSeq_));
        if (gap > 0 && gap <= kMaxCountedGap) lost_ += static_cast<uint64_t>(gap);
    }
    haveSeq_ = true;
    nextSeq_ = static_cast<int32_t>(static_cast<uint32_t>(f->seq) + 1);
    ++played_;
    pcm_.clear();
    decoder_.convert(f->payload, pcm_);
    if (pcm_.empty()) return;
    if (playback_) playback_->writePcm(pcm_);
    if (spectrum_) spectrum_->writePcm(pcm_);
}

TvelAudioRecv::TvelAudioRecv(const Clock& clock, VoiceBlockDecoder& decoder, AudioPlaybackDevice* playback)
    : spectrum_(clock, AudioSpectrum::kIntervalMs),
      receive_(decoder, playback, &spectrum_),
      cache_(clock, TAudioCache::kDefaultDelayMs), clock_(clock) {
    receive_.setFormat(kLiveCodecFormatText);
    cache_.setOnPlay([this](std::span<const uint8_t> frame) { onPlay(frame); });
}

void TvelAudioRecv::start(bool ownMicrophone) {
    std::lock_guard play(playLock_);
    receive_.setPlayEnabled(!ownMicrophone);
    receive_.open();
    cache_.start();
    {
        vel::MutexLock l(timelineLock_);
        anchored_ = false;
    }
    lostAtEnd_ = 0;
    active_ = true;
}

void TvelAudioRecv::stop() {
    std::lock_guard play(playLock_);
    // Taking the flag's old value means that a stop after pause(), or a second stop, adds no loss.
    const bool wasActive = active_.exchange(false);
    {
        vel::MutexLock l(timelineLock_);
        // The last frame received was due where its stamp puts it on the first frame's timeline.
        if (wasActive && anchored_)
            lostAtEnd_ += uint64_t(StreamEnd::framesDueBefore(firstArrival_ + (highestTick_ - firstTick_), clock_.tickMs()));
        anchored_ = false;
    }
    receive_.close();
    cache_.stop();
    hasAudioData_ = false;
}

void TvelAudioRecv::addFrame(std::span<const uint8_t> frame) {
    if (!active_) return;
    if (const auto f = parseAudioFrame(frame)) {
        vel::MutexLock l(timelineLock_);
        // The first frame ties sender time to local time. After that only a newer Seq moves the
        // end point, so a reordered frame cannot pull it back.
        if (!anchored_) {
            anchored_ = true;
            firstArrival_ = clock_.tickMs();
            firstTick_ = highestTick_ = f->tick;
            highestSeq_ = f->seq;
        } else if (int32_t(uint32_t(f->seq) - uint32_t(highestSeq_)) > 0) {
            highestSeq_ = f->seq;
            highestTick_ = f->tick;
        }
    }
    try {
        cache_.add(frame);
    } catch (...) {
        // a frame that cannot be queued is lost like a dropped packet
    }
}

void TvelAudioRecv::onTick() {
    release();
    spectrum_.onTick();
}

void TvelAudioRecv::release() {
    std::lock_guard play(playLock_);
    cache_.onTick();
}

void TvelAudioRecv::onPlay(std::span<const uint8_t> frame) {
    if (!active_ || frame.empty()) return;
    receive_.play(frame);
    hasAudioData_ = true;
}

} // namespace vel
