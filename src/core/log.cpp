/*
 * Keeps one process-wide sink behind a mutex; the sink runs with that mutex held, so it must not
 * call debugMessage or setLogSink itself.
 */
#include "core/log.h"

#include <mutex>

namespace vel {
namespace {
std::mutex& logMutex() {
    static std::mutex m;
    return m;
}
LogSink& currentSink() {
    static LogSink s;
    return s;
}
} // namespace

LogSink setLogSink(LogSink sink) {
    std::lock_guard lock(logMutex());
    LogSink old = std::move(currentSink());
    currentSink() = std::move(sink);
    return old;
}

void debugMessage(std::string_view text) {
    std::lock_guard lock(logMutex());
    if (currentSink()) currentSink()(text);
}

} // namespace vel
