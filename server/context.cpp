/*
 * Formats peer addresses and keeps one entry per drop reason. note updates the counts on each
 * call, printed or not, and summary reads the same entries.
 */
#include "server/context.h"

#include <arpa/inet.h>

#include "core/log.h"

namespace vel::server {

std::string peerText(Peer p) {
    char buf[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = p.addr;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(p.port);
}

void DropLog::note(std::string_view reason, Peer from, std::string_view detail) {
    ++total_;
    uint32_t now = clock_.tickMs();
    auto it = entries_.find(reason);
    if (it == entries_.end()) {
        // A new reason skips the time test: its lastLogged is still 0, which could silence the
        // first line while the clock reads under 10000.
        it = entries_.emplace(std::string(reason), Entry{}).first;
        ++it->second.count;
    } else if (++it->second.count, tickDiff(now, it->second.lastLogged) < 10000) {
        ++it->second.suppressed;
        return;
    }
    std::string line = "communityd: dropped (" + std::string(reason);
    if (!detail.empty()) {
        line += ' ';
        line += detail;
    }
    line += ") from " + peerText(from);
    if (it->second.suppressed) line += ", " + std::to_string(it->second.suppressed) + " more since";
    debugMessage(line);
    // Only a printed line moves the window, so a steady stream still gets through once it has
    // passed.
    it->second.lastLogged = now;
    it->second.suppressed = 0;
}

std::string DropLog::summary() const {
    std::string out;
    for (const auto& [reason, e] : entries_) {
        if (!out.empty()) out += ", ";
        out += reason + " " + std::to_string(e.count);
    }
    return out;
}

} // namespace vel::server
