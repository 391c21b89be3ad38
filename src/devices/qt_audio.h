#pragma once
// Microphone and speaker on Qt Multimedia (PulseAudio on Linux). The Qt objects live on the
// process-wide audio thread (qt_audio_thread.h); these classes are plain objects that any
// thread may own. No Qt type appears here, so the pipeline and roombot stay Qt-free.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "devices/pcm_chunks.h"
#include "media/audio_format.h"
#include "media/audio_io.h"

namespace vel {

// The system's default input device. PCM reaches the consumer in whole chunks of chunkMs
// (100 ms: 1600 samples at 16000 Hz mono) on the audio thread; a partial chunk at close is
// dropped. present() is false when the system lists no input device (a speaker's monitor
// does not count), and open() then fails.
class QtAudioCapture final : public AudioCaptureDevice {
public:
    explicit QtAudioCapture(unsigned chunkMs = 100);
    ~QtAudioCapture() override;
    QtAudioCapture(const QtAudioCapture&) = delete;
    QtAudioCapture& operator=(const QtAudioCapture&) = delete;

    bool present() const override;
    // False when already open, the format is not 16-bit PCM, there is no input device or the
    // device refuses to start.
    bool open(const WAVEFORMATEX& format, PcmSink& consumer) override;
    // Stops the device; when it returns no further PCM reaches the consumer. May also be
    // called from inside the consumer.
    void close() override;
    bool isOpen() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The system's default output device. open() queues half a chunk of silence before anything
// else, and the device is given a buffer of 60 ms. writePcm() may be called from any thread;
// samples are queued and the device takes them as it plays. While nothing is queued the device
// plays silence and the delay does not grow; a backlog that stands for two seconds is dropped
// down to 40 ms. At most maxQueuedChunks chunks wait in the queue: beyond that the oldest
// samples are dropped so a stalled device cannot grow memory without bound.
class QtAudioPlayback final : public AudioPlaybackDevice {
public:
    explicit QtAudioPlayback(unsigned chunkMs = 100, size_t maxQueuedChunks = 50);
    ~QtAudioPlayback() override;
    QtAudioPlayback(const QtAudioPlayback&) = delete;
    QtAudioPlayback& operator=(const QtAudioPlayback&) = delete;

    bool present() const; // at least one output device
    bool open(const WAVEFORMATEX& format) override;
    void close() override; // queued samples are discarded
    bool isOpen() const;
    void writePcm(std::span<const int16_t> samples) override; // ignored while closed

    // Samples written but not yet taken by the device (includes the prefill at first).
    size_t queuedSamples() const;
    // Samples dropped because the queue was full, since open().
    uint64_t droppedSamples() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vel
