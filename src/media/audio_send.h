#pragma once
// Microphone to audio frames: capture PCM, cut it into chunks (100 ms at 10 chunks per
// second), encode each chunk, wrap the codec bytes in an AudioFrame stamped with the chunk's
// end on the capture timeline (capture_timeline.h) and hand it on.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "media/audio_format.h"
#include "media/audio_io.h"
#include "media/audio_stream.h"
#include "media/capture_timeline.h"
#include "core/thread_safety.h"

namespace vel {

// Shown by the owner when a chunk rate is refused.
inline constexpr std::string_view kChunksPerSecondError = "SetChunksPerSecond 出错";

// Capture device + encoder + framing. PCM arrives on the capture device's thread and the
// whole chain (framing, OnAudioOut) runs there; start/stop come from the owner's thread.
class TAudioSender final : private PcmSink {
public:
    // The finished frame; the buffer lives only for the duration of the call.
    using AudioOutHandler = std::function<void(std::span<uint8_t> frame)>;

    TAudioSender(const Clock& clock, AudioCaptureDevice& capture, VoiceBlockEncoder& encoder);
    ~TAudioSender() override;
    TAudioSender(const TAudioSender&) = delete;
    TAudioSender& operator=(const TAudioSender&) = delete;

    // Closes the capture first. Refused (false, value unchanged) outside 1..1000 or when the
    // capture rate does not divide into whole samples per chunk.
    bool setChunksPerSecond(int chunksPerSecond);
    int chunksPerSecond() const { return chunksPerSecond_; }
    // Stores the text (the MPEG Layer-3 default when empty) and applies it to the encoder
    // and capture device: 0, or -1 when the encoder refuses it (no frames then).
    int setFormat(std::string_view text);
    const TAudioConfig& config() const { return config_; }

    bool hasCaptureDevice() const { return capture_.present(); }
    // -1 without an input device or when it does not open; 0 when capturing.
    int start();
    void stop();
    bool capturing() const { return open_; }

    // Further consumers of the raw captured PCM (the own panel's spectrum).
    void addListener(PcmSink* sink);
    void removeListener(PcmSink* sink);

    // The input has ended (a file, not a microphone): the held partial chunk is completed
    // with silence and sent, and one more chunk of silence follows when a decoder, one
    // block behind the encoder, would otherwise not yet have put out every sample that came
    // in. Input that follows starts counting afresh.
    void finishInput();

    // While the application closes, finished frames are dropped.
    void setTerminating(bool terminating) { terminating_ = terminating; }

    void setOnAudioOut(AudioOutHandler h);
    int32_t nextSeq() const;

private:
    void writePcm(std::span<const int16_t> samples) override; // capture thread
    void onChunk(std::span<const int16_t> chunk) VEL_REQUIRES(mutex_);
    size_t chunkSamples() const;

    const Clock& clock_;
    AudioCaptureDevice& capture_;
    AudioEncodeStream encoder_;
    TAudioConfig config_;
    int chunksPerSecond_ = 25;
    bool open_ = false;
    std::atomic<bool> terminating_{false};

    mutable vel::Mutex mutex_; // the chain below, shared by the capture thread and the owner
    PcmChunker chunker_ VEL_GUARDED_BY(mutex_);
    std::vector<uint8_t> codecBytes_ VEL_GUARDED_BY(mutex_);
    uint32_t seq_ VEL_GUARDED_BY(mutex_) = 0; // 0 for the first frame ever; not reset by stop/start
    uint64_t samplesIn_ VEL_GUARDED_BY(mutex_) = 0; // since start() or finishInput()
    CaptureTimeline timeline_ VEL_GUARDED_BY(mutex_); // frame stamps; restarted with the input
    std::vector<PcmSink*> listeners_ VEL_GUARDED_BY(mutex_);
    AudioOutHandler onAudioOut_ VEL_GUARDED_BY(mutex_);
};

// The microphone side of a room's audio/video sender: frames keep the sender's stamps (evenly
// spaced on the capture timeline, strictly increasing) and are sent on stream kind 2 while
// active.
class TvelAudioSend {
public:
    // output may be null (frames are then only stamped and dropped).
    TvelAudioSend(const Clock& clock, AudioCaptureDevice& capture, VoiceBlockEncoder& encoder,
                  MediaPayloadSender* output);
    // Closes the capture before the stamping and output parts go away.
    ~TvelAudioSend() { stop(); }
    TvelAudioSend(const TvelAudioSend&) = delete;
    TvelAudioSend& operator=(const TvelAudioSend&) = delete;

    // Starts capture, then becomes active. Returns the capture start result (0 / -1).
    int start();
    void stop();
    bool active() const { return active_; }

    // The microphone switch: false closes the capture, true opens it again; active stays.
    void setAudioCapture(bool on);
    bool audioCapture() const { return audioCapture_; }
    bool hasAudio() const { return sender_.hasCaptureDevice(); }

    void addListener(PcmSink* sink) { sender_.addListener(sink); }
    void removeListener(PcmSink* sink) { sender_.removeListener(sink); }

    TAudioSender& sender() { return sender_; }

private:
    void onAudioOut(std::span<uint8_t> frame); // capture thread

    TAudioSender sender_;
    MediaPayloadSender* output_;
    std::atomic<bool> active_{false};
    bool audioCapture_ = true;
};

} // namespace vel
