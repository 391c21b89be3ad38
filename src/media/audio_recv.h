#pragma once
// Received audio frames to the speaker: jitter buffer, decoder, playback device, and the
// spectrum of what is played. One receiver per microphone panel; the panel of the member's
// own microphone never plays and shows the spectrum of the own capture instead.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "media/audio_cache.h"
#include "media/audio_format.h"
#include "media/audio_io.h"
#include "media/audio_spectrum.h"
#include "media/audio_stream.h"
#include "core/thread_safety.h"

namespace vel {

// Decoder + playback device. Decoded PCM goes to the playback device and to the spectrum.
class TAudioReceive {
public:
    // playback may be null (no output device): frames are still decoded for the spectrum.
    TAudioReceive(VoiceBlockDecoder& decoder, AudioPlaybackDevice* playback, PcmSink* spectrum);
    ~TAudioReceive();
    TAudioReceive(const TAudioReceive&) = delete;
    TAudioReceive& operator=(const TAudioReceive&) = delete;

    // As TAudioSender::setFormat, applied to the decoder and the playback device; 0 or -1.
    int setFormat(std::string_view text);
    // 0, or -1 when already open, when no format was accepted or when the device refuses.
    int open();
    // 0, or -1 when not open.
    int close();
    bool audioActive() const { return open_; }

    void setPlayEnabled(bool on) { playEnabled_ = on; }
    bool playEnabled() const { return playEnabled_; }
    // Writes the frame's payload into the decoder when play is enabled and the decoder is open.
    // A frame whose Seq does not follow the last one played starts the decoder afresh (its
    // level memory belongs to frames before the gap), so it conceals up to its next intra
    // block instead of decoding against the wrong levels.
    void play(std::span<const uint8_t> frame);

    // Since open(): frames decoded, and frames missing between them by their Seq (a jump of
    // more than kMaxCountedGap counts as a new stream, not as loss).
    uint64_t framesPlayed() const { return played_; }
    uint64_t framesLost() const { return lost_; }
    static constexpr int32_t kMaxCountedGap = 3000;

private:
    AudioDecodeStream decoder_;
    AudioPlaybackDevice* playback_;
    PcmSink* spectrum_;
    TAudioConfig config_;
    bool formatOk_ = false;
    bool open_ = false;
    bool playEnabled_ = false;
    std::vector<int16_t> pcm_;
    bool haveSeq_ = false;
    int32_t nextSeq_ = 0;
    uint64_t played_ = 0;
    uint64_t lost_ = 0;
};

class TvelAudioRecv {
public:
    TvelAudioRecv(const Clock& clock, VoiceBlockDecoder& decoder, AudioPlaybackDevice* playback);

    // Own microphone: the decoder opens but nothing is played.
    void start(bool ownMicrophone);
    // The end of the stream for this listener (the sender's microphone went down, or we stop
    // hearing): frames due on the stream's timeline after the last one received count as lost
    // at the end (see StreamEnd).
    void stop();
    // Since start(): frames lost at the end of the stream, known once it stopped.
    uint64_t framesLostAtEnd() const { return lostAtEnd_; }
    // Pause stops accepting and playing frames; the devices stay open and the cache keeps
    // releasing on schedule (released frames are discarded).
    void pause() { active_ = false; }
    void resume() { active_ = true; }

    // Media receive thread: one stream-kind-2 payload. Ignored unless active.
    void addFrame(std::span<const uint8_t> frame);
    // Owner's thread, every 10 ms: cache release and spectrum refresh.
    void onTick();
    // Releases a due frame, if any, to the decoder and the speaker. Any thread, every 10 ms;
    // an owner that drives the release from its own thread refreshes the spectrum through
    // spectrum().onTick() instead of calling onTick().
    void release();

    bool active() const { return active_; }
    bool hasAudioData() const { return hasAudioData_; }
    int32_t maxCacheTick() const { return cache_.delay(); }
    void setMaxCacheTick(int32_t ms) { cache_.setDelay(ms); }

    // The panel draws from it; the send side feeds the own panel's spectrum through it.
    AudioSpectrum& spectrum() { return spectrum_; }
    TAudioReceive& receive() { return receive_; }
    TAudioCache& cache() { return cache_; }

private:
    void onPlay(std::span<const uint8_t> frame);

    AudioSpectrum spectrum_;
    TAudioReceive receive_;
    TAudioCache cache_;
    std::mutex playLock_; // start/stop against a release on another thread
    std::atomic<bool> active_{false};
    std::atomic<bool> hasAudioData_{false};

    // The stream's timeline as it arrives (media receive thread), read at stop().
    const Clock& clock_;
    vel::Mutex timelineLock_;
    bool anchored_ VEL_GUARDED_BY(timelineLock_) = false;
    uint32_t firstArrival_ VEL_GUARDED_BY(timelineLock_) = 0, firstTick_ VEL_GUARDED_BY(timelineLock_) = 0,
             highestTick_ VEL_GUARDED_BY(timelineLock_) = 0;
    int32_t highestSeq_ VEL_GUARDED_BY(timelineLock_) = 0;
    uint64_t lostAtEnd_ = 0;
};

} // namespace vel
