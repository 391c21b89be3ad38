/*
 * Judges a link by the last sign of life and the first send since then, using only times and
 * counts the owner passes in. A changed count in step ends the wait for an answer, while settle
 * compares the count with the one stored for each line, independently of the lost state.
 */
#include "net/link_watch.h"

#include "core/clock.h"

namespace vel {

void LinkWatch::start(uint32_t now, uint64_t heardCount) {
    running_ = true;
    lost_ = false;
    lastHeard_ = now;
    heardCount_ = heardCount;
    waitingSince_.reset();
    lines_.clear();
}

void LinkWatch::sent(uint32_t now) {
    // Later sends keep the first time: with the default 4000 ms, unanswered sends at 1000 and 3000
    // give Lost from 5000.
    if (running_ && !waitingSince_) waitingSince_ = now;
}

bool LinkWatch::probeDue(uint32_t now) const {
    return running_ && !waitingSince_ && tickDiff(now, lastHeard_) >= settings_.probeAfterMs;
}

LinkWatch::Change LinkWatch::step(uint32_t now, uint64_t heardCount) {
    if (!running_) return Change::None;
    if (heardCount != heardCount_) {
        heardCount_ = heardCount;
        lastHeard_ = now;
        waitingSince_.reset();
        if (lost_) {
            lost_ = false;
            return Change::Restored;
        }
        return Change::None;
    }
    if (!lost_ && waitingSince_ && tickDiff(now, *waitingSince_) >= settings_.lostAfterMs) {
        lost_ = true;
        return Change::Lost;
    }
    return Change::None;
}

void LinkWatch::track(uint64_t id, uint32_t now, uint64_t heardCount) {
    if (running_) lines_.push_back({id, now, heardCount});
}

LinkWatch::Settled LinkWatch::settle(uint32_t now, uint64_t heardCount) {
    Settled out;
    for (auto it = lines_.begin(); it != lines_.end();) {
        // Tested before the window, so an answer noticed late still counts as delivery.
        if (heardCount != it->heardAtSend) {
            out.delivered.push_back(it->id);
            it = lines_.erase(it);
        } else if (tickDiff(now, it->sentAt) >= settings_.deliveryWindowMs) {
            out.undelivered.push_back(it->id);
            it = lines_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

} // namespace vel
