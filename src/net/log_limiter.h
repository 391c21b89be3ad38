#pragma once
// Rate limit for log lines that outside traffic can drive (one per bad datagram, one per
// failed read): at most one line per interval goes to the debug log; the next line that
// goes out, or the limiter's end, says how many were held back meanwhile.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/thread_safety.h"

namespace vel {

class LogLimiter {
public:
    static constexpr uint32_t kDefaultIntervalMs = 10000;

    explicit LogLimiter(uint32_t intervalMs = kDefaultIntervalMs, Clock& clock = SystemClock::instance())
        : clock_(clock), interval_(intervalMs) {}
    ~LogLimiter();
    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

    // Logs the line, or counts it when one went out less than the interval ago.
    // Returns whether it was logged.
    bool log(std::string_view text);
    uint64_t suppressed() const;

private:
    mutable vel::Mutex lock_;
    Clock& clock_;
    uint32_t interval_;
    bool logged_ VEL_GUARDED_BY(lock_) = false;
    uint32_t last_ VEL_GUARDED_BY(lock_) = 0;
    uint64_t held_ VEL_GUARDED_BY(lock_) = 0;  // since the last line that went out
    uint64_t total_ VEL_GUARDED_BY(lock_) = 0; // over the limiter's life
};

} // namespace vel
