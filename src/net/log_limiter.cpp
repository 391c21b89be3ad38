/*
 * Decides under a lock whether a line goes out or is only counted, then prints outside it, so
 * other callers need not wait for the output.
 */
#include "net/log_limiter.h"

#include "core/log.h"
#include "core/text.h"

namespace vel {

LogLimiter::~LogLimiter() {
    if (held_) debugMessage(concat({"(", std::to_string(held_), " similar lines suppressed)"}));
}

bool LogLimiter::log(std::string_view text) {
    std::string line;
    {
        vel::MutexLock lock(lock_);
        const uint32_t now = clock_.tickMs();
        // last_ holds no real time until a first line is logged, so logged_ lets that one through
        // whatever the clock reads.
        if (logged_ && tickDiff(now, last_) < interval_) {
            ++held_;
            ++total_;
            return false;
        }
        logged_ = true;
        last_ = now;
        line.assign(text);
        if (held_) line += " (" + std::to_string(held_) + " similar lines suppressed)";
        held_ = 0;
    }
    debugMessage(line);
    return true;
}

uint64_t LogLimiter::suppressed() const {
    vel::MutexLock lock(lock_);
    return total_;
}

} // namespace vel
