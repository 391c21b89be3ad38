/*
 * Strips markup from member-written text and formats the local clock time, in two independent
 * helpers that keep no state between calls.
 */
#include "room/room_text.h"

#include <cstdint>
#include <ctime>
#include <cstdio>

namespace vel {

std::string makePlain(std::string_view text) {
    std::string s(text);
    for (;;) {
        size_t lt = s.find('<');
        size_t gt = s.find('>');
        // A '>' ahead of the first '<' ends the stripping, so "a>b<i>" stays as it is.
        if (lt == std::string::npos || gt == std::string::npos || gt < lt) break;
        s.erase(lt, gt - lt + 1);
    }
    size_t crlf = s.find("\r\n");
    if (crlf != std::string::npos) s.resize(crlf);
    return s;
}

std::string localTimeText() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

} // namespace vel
