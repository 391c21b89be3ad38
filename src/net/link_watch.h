#pragma once
// LinkWatch: notices within seconds that a server stopped answering, long before a session's
// keep-alive silence rule (minutes) ends it, and tells which sent lines the server never
// acknowledged.
//
// The reliable channel acknowledges every fragment at once, so "heard from the server" (an
// acknowledgement or a message arrived) is a cheap and exact sign of life. The owner feeds
// the watch from its tick with the channel's count of datagrams heard (CommandPort::heardCount)
// and reports every command it sends:
//
//     watch.sent(now)                    // a command went out
//     if (watch.probeDue(now)) { send a keep-alive; watch.sent(now); }
//     switch (watch.step(now, port.heardCount())) { Lost / Restored -> tell the user }
//     for (id : watch.settle(now, port.heardCount()).undelivered) mark the line
//
// Rules (times from the clock of the owner):
// - The link is lost when something was sent and nothing has been heard for lostAfterMs
//   since the first send after the last sign of life. The channel sends a fragment four
//   times within about 3.7 s; lostAfterMs covers them.
// - A probe is due when nothing was heard for probeAfterMs and nothing sent since is
//   still waiting for its answer; so an idle link is tried once per silence and a lost one
//   is not flooded (its next regular keep-alive, or any line typed, tries again).
// - Hearing anything restores the link.
// - A tracked line is delivered once anything is heard after it was sent; it is undelivered
//   when deliveryWindowMs pass without that (the channel has given it up by then).
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace vel {

struct LinkWatchSettings {
    uint32_t probeAfterMs = 5000;
    uint32_t lostAfterMs = 4000;
    uint32_t deliveryWindowMs = 5000;
};

class LinkWatch {
public:
    using Settings = LinkWatchSettings;
    enum class Change { None, Lost, Restored };

    explicit LinkWatch(Settings settings = {}) : settings_(settings) {}

    // Starts (or starts again) watching at `now`, counting as a sign of life.
    void start(uint32_t now, uint64_t heardCount);
    void stop() { running_ = false; }
    bool running() const { return running_; }

    // A command went out at `now`.
    void sent(uint32_t now);
    // True when the owner should send a probe now (and then call sent()).
    bool probeDue(uint32_t now) const;
    // Takes the heard count and says whether the link was lost or restored at this step.
    Change step(uint32_t now, uint64_t heardCount);
    bool lost() const { return lost_; }

    // Follows one sent line (id chosen by the owner); heardCount as read when it was sent.
    void track(uint64_t id, uint32_t now, uint64_t heardCount);
    // The tracked lines settled at this step, each reported once, oldest first.
    struct Settled {
        std::vector<uint64_t> delivered;
        std::vector<uint64_t> undelivered;
    };
    Settled settle(uint32_t now, uint64_t heardCount);
    size_t tracked() const { return lines_.size(); }

    const Settings& settings() const { return settings_; }

private:
    struct Line {
        uint64_t id;
        uint32_t sentAt;
        uint64_t heardAtSend;
    };
    Settings settings_;
    bool running_ = false;
    bool lost_ = false;
    uint32_t lastHeard_ = 0;
    uint64_t heardCount_ = 0;
    std::optional<uint32_t> waitingSince_; // first send after the last sign of life
    std::deque<Line> lines_;
};

} // namespace vel
