#pragma once
// Fixed-size block pool used on the hot paths of the channels: blocks come in zero-filled
// chunks of 100, are handed out behind an 8-byte header (reference count, own-allocation
// flag) and go back on a free stack. Pools never shrink.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>
#include "core/thread_safety.h"

namespace vel {

// LIFO stack of pointers whose lock its user takes explicitly; Push and Pop do not lock.
class TThreadStack {
public:
    void Lock() VEL_ACQUIRE(lock_) { lock_.lock(); }
    void Unlock() VEL_RELEASE(lock_) { lock_.unlock(); }
    void Reserve(size_t n) VEL_REQUIRES(lock_) { items_.reserve(n); }
    void Push(void* p) VEL_REQUIRES(lock_) { items_.push_back(p); }
    bool Pop(void*& p) VEL_REQUIRES(lock_) {
        if (items_.empty()) return false;
        p = items_.back();
        items_.pop_back();
        return true;
    }
    size_t Count() const VEL_REQUIRES(lock_) { return items_.size(); }

private:
    friend class TBlockMemoryMng; // names the lock in its own annotations
    vel::Mutex lock_;
    std::vector<void*> items_ VEL_GUARDED_BY(lock_);
};

class TBlockMemoryMng {
public:
    static constexpr size_t kHeader = 8;
    static constexpr size_t kChunkBlocks = 100;

    explicit TBlockMemoryMng(size_t blockSize);
    ~TBlockMemoryMng();
    TBlockMemoryMng(const TBlockMemoryMng&) = delete;
    TBlockMemoryMng& operator=(const TBlockMemoryMng&) = delete;

    // A block of at least n bytes (n larger than the block size is allocated on its own);
    // nullptr when memory runs out.
    void* Acquire(size_t n);
    void* Acquire() { return Acquire(blockSize_); }
    // Drops one reference; at zero the block returns to the pool (or is freed when it was
    // allocated on its own). A block whose count is already 0 is left alone.
    void Release(void* p);
    // Acquire/Release of n pool-sized blocks under one lock (hot paths that handle a whole
    // message or a whole batch of datagrams at once). AcquireMany returns how many of the n
    // it could hand out (fewer only when memory runs out).
    size_t AcquireMany(void** out, size_t n);
    void ReleaseMany(void* const* blocks, size_t n);

    size_t blockSize() const { return blockSize_; }
    size_t stride() const { return stride_; }
    size_t capacity() VEL_EXCLUDES(free_.lock_);
    size_t freeCount() VEL_EXCLUDES(free_.lock_);

private:
    bool grow() VEL_REQUIRES(free_.lock_);

    size_t blockSize_;
    size_t stride_;
    size_t capacity_ VEL_GUARDED_BY(free_.lock_) = 0;
    TThreadStack free_; // its lock also guards the chunks and the capacity
    std::vector<uint8_t*> chunks_ VEL_GUARDED_BY(free_.lock_);
};

} // namespace vel
