#pragma once
// Clang's thread-safety analysis (-Wthread-safety, on in every clang build): a mutex and its
// scoped locks that the analysis understands, and the annotations that tie data to the lock
// that guards it. With other compilers the annotations compile to nothing.
//
//   mutable vel::Mutex mutex_;
//   std::deque<int16_t> queue_ VEL_GUARDED_BY(mutex_);
//   void push(...) { vel::MutexLock lock(mutex_); queue_.push_back(...); }
//   void drainLocked() VEL_REQUIRES(mutex_);
#include <mutex>

#if defined(__clang__)
#define VEL_TSA(x) __attribute__((x))
#else
#define VEL_TSA(x)
#endif

#define VEL_CAPABILITY(name) VEL_TSA(capability(name))
#define VEL_SCOPED_CAPABILITY VEL_TSA(scoped_lockable)
#define VEL_GUARDED_BY(m) VEL_TSA(guarded_by(m))
#define VEL_PT_GUARDED_BY(m) VEL_TSA(pt_guarded_by(m))
#define VEL_REQUIRES(...) VEL_TSA(requires_capability(__VA_ARGS__))
#define VEL_EXCLUDES(...) VEL_TSA(locks_excluded(__VA_ARGS__))
#define VEL_ACQUIRE(...) VEL_TSA(acquire_capability(__VA_ARGS__))
#define VEL_RELEASE(...) VEL_TSA(release_capability(__VA_ARGS__))
#define VEL_TRY_ACQUIRE(...) VEL_TSA(try_acquire_capability(__VA_ARGS__))
#define VEL_NO_THREAD_SAFETY_ANALYSIS VEL_TSA(no_thread_safety_analysis)

namespace vel {

// std::mutex as a capability.
class VEL_CAPABILITY("mutex") Mutex {
public:
    void lock() VEL_ACQUIRE() { m_.lock(); }
    void unlock() VEL_RELEASE() { m_.unlock(); }
    bool try_lock() VEL_TRY_ACQUIRE(true) { return m_.try_lock(); }

private:
    std::mutex m_;
};

// Holds the mutex for its scope (std::lock_guard).
class VEL_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) VEL_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() VEL_RELEASE() { m_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_;
};

// A scoped lock that a std::condition_variable_any may release while it waits
// (std::unique_lock). The analysis treats the mutex as held for the whole scope, which is
// what the code between waits sees.
class VEL_SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& m) VEL_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~UniqueLock() VEL_RELEASE() { m_.unlock(); }
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;
    // For the condition variable only.
    void lock() VEL_NO_THREAD_SAFETY_ANALYSIS { m_.lock(); }
    void unlock() VEL_NO_THREAD_SAFETY_ANALYSIS { m_.unlock(); }

private:
    Mutex& m_;
};

} // namespace vel
