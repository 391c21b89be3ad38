#pragma once
// Capture devices that need no hardware: a worker thread produces PCM and delivers it in
// chunks, paced to real time (one chunk per chunk duration, as a microphone would) or, for
// tests and batch tools, as fast as the consumer takes it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>

#include "core/thread_safety.h"
#include "media/audio_format.h"
#include "media/audio_io.h"

namespace vel {

class PacedCaptureDevice : public AudioCaptureDevice {
public:
    struct Timing {
        bool paced = true;     // false: deliver back to back, no waiting
        unsigned chunkMs = 100; // 1600 samples per chunk at 16000 Hz mono
    };

    explicit PacedCaptureDevice(Timing timing) : timing_(timing) {}
    ~PacedCaptureDevice() override; // derived classes call close() in their destructors too

    bool present() const override { return true; }
    // Starts the worker. False when already open, when the format is not 16-bit PCM mono or
    // stereo with whole samples per chunk, or when the producer refuses it.
    bool open(const WAVEFORMATEX& format, PcmSink& consumer) override;
    // Stops and joins the worker: afterwards the consumer hears nothing more. From inside the
    // consumer it only stops the worker (which ends once the call returns).
    void close() override;

    // True once the producer has run dry (the end of a file); the worker then has stopped.
    bool finished() const;
    // Waits (bounded) until finished(); true when it is.
    bool waitFinished(std::chrono::milliseconds timeout) const;
    uint64_t deliveredSamples() const;

protected:
    // Called by open() on the caller's thread, before the worker starts; false refuses.
    virtual bool prepare(const WAVEFORMATEX& format) = 0;
    // Fills `out` from the worker thread; returning fewer samples than asked ends the stream
    // after those samples are delivered.
    virtual size_t produce(std::span<int16_t> out) = 0;

private:
    void run(PcmSink* consumer, size_t chunk, std::chrono::nanoseconds period);
    void join();
    bool onWorker() const; // true on the worker's own thread

    const Timing timing_;
    std::thread worker_;
    mutable Mutex mutex_;
    mutable std::condition_variable_any cv_;
    bool stop_ VEL_GUARDED_BY(mutex_) = false;
    bool finished_ VEL_GUARDED_BY(mutex_) = false;
    bool open_ VEL_GUARDED_BY(mutex_) = false;
    uint64_t delivered_ VEL_GUARDED_BY(mutex_) = 0;
    // The worker's own id while run() executes: close() from inside the consumer knows itself
    // by it without reading worker_, which open() may still be assigning on its thread.
    std::thread::id workerId_ VEL_GUARDED_BY(mutex_);
};

} // namespace vel
