/*
 * Runs a worker that pulls PCM from produce and pushes it to the consumer until a short chunk or
 * close ends it. mutex_ guards the flags, the count and the worker's id; cv_ cuts the paced wait
 * short on close and wakes waitFinished at the end. A close from inside the consumer cannot join,
 * so the next open or the destructor does.
 */
#include "devices/paced_source.h"

#include <vector>

#include "devices/pcm_chunks.h"

namespace vel {

PacedCaptureDevice::~PacedCaptureDevice() {
    // close() returns early when already closed, hence the separate join().
    close();
    join();
}

bool PacedCaptureDevice::open(const WAVEFORMATEX& format, PcmSink& consumer) {
    {
        MutexLock lock(mutex_);
        if (open_) return false;
    }
    if (!isPlayablePcm(format, timing_.chunkMs)) return false;
    join(); // a worker stopped from inside its consumer may still be unwinding
    if (!prepare(format)) return false;
    const size_t chunk = chunkSamples(format, timing_.chunkMs);
    const auto period = std::chrono::nanoseconds(std::chrono::milliseconds(timing_.chunkMs));
    {
        MutexLock lock(mutex_);
        stop_ = false;
        finished_ = false;
        delivered_ = 0;
        open_ = true;
    }
    worker_ = std::thread([this, c = &consumer, chunk, period] { run(c, chunk, period); });
    return true;
}

void PacedCaptureDevice::close() {
    {
        MutexLock lock(mutex_);
        if (!open_) return;
        open_ = false;
        stop_ = true;
    }
    cv_.notify_all();
    // Joined outside the lock, because the worker needs mutex_ to finish.
    join();
}

bool PacedCaptureDevice::onWorker() const {
    MutexLock lock(mutex_);
    return workerId_ == std::this_thread::get_id();
}

void PacedCaptureDevice::join() {
    // The worker never touches worker_: it only ends itself by returning.
    if (onWorker()) return;
    if (worker_.joinable()) worker_.join();
}

bool PacedCaptureDevice::finished() const {
    MutexLock lock(mutex_);
    return finished_;
}

bool PacedCaptureDevice::waitFinished(std::chrono::milliseconds timeout) const {
    UniqueLock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this]() VEL_REQUIRES(mutex_) { return finished_; });
}

uint64_t PacedCaptureDevice::deliveredSamples() const {
    MutexLock lock(mutex_);
    return delivered_;
}

void PacedCaptureDevice::run(PcmSink* consumer, size_t chunk, std::chrono::nanoseconds period) {
    {
        MutexLock lock(mutex_);
        workerId_ = std::this_thread::get_id();
    }
    // Clears the id on every return. Locks taken inside the loop are released before this
    // destructor runs, so it can lock the mutex again.
    struct Leave {
        PacedCaptureDevice& d;
        ~Leave() {
            MutexLock lock(d.mutex_);
            d.workerId_ = {};
        }
    } leave{*this};
    std::vector<int16_t> buffer(chunk);
    // Deadlines count from this start, at 100, 200 and 300 ms for 100 ms chunks, so one late
    // delivery does not shift the later ones.
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        const size_t n = produce(buffer);
        if (timing_.paced) {
            // A chunk is ready once its duration has been "recorded".
            due += period;
            UniqueLock lock(mutex_);
            if (cv_.wait_until(lock, due, [this]() VEL_REQUIRES(mutex_) { return stop_; })) return;
        }
        {
            MutexLock lock(mutex_);
            if (stop_) return;
        }
        // Delivered outside the lock: the consumer may call close() from here.
        if (n > 0) consumer->writePcm(std::span<const int16_t>(buffer.data(), n));
        MutexLock lock(mutex_);
        delivered_ += n;
        // A short chunk, even an empty one, ends the stream. The count is updated under the same
        // lock, so whoever sees finished_ also finds the full total.
        if (n < chunk) {
            finished_ = true;
            cv_.notify_all();
            return;
        }
        if (stop_) return;
    }
}

} // namespace vel
