// LinkWatch: when a silent server counts as lost, when an idle link is probed, and which
// tracked lines count as delivered.
#include "net/link_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vel {
namespace {

// One scenario: events at times (ms after start); the watch is stepped every 100 ms and the
// steps' changes and due probes are written down as "t:lost", "t:back", "t:probe".
struct Event {
    uint32_t at;
    char what; // 's' a send, 'h' something heard
};
struct Scenario {
    const char* name;
    std::vector<Event> events;
    uint32_t until;
    std::vector<std::string> expected;
};

std::vector<std::string> play(const Scenario& sc) {
    LinkWatch w; // probe after 5 s of silence, lost 4 s after an unanswered send
    uint64_t heard = 0;
    const uint32_t t0 = 0xFFFFF000u; // the tick count wraps during the scenario
    w.start(t0, heard);
    std::vector<std::string> out;
    size_t next = 0;
    for (uint32_t t = 0; t <= sc.until; t += 100) {
        const uint32_t now = t0 + t;
        for (; next < sc.events.size() && sc.events[next].at <= t; ++next) {
            if (sc.events[next].what == 's') w.sent(now);
            else ++heard;
        }
        if (w.probeDue(now)) {
            out.push_back(std::to_string(t) + ":probe");
            w.sent(now); // the probe goes out; nobody answers it unless an event says so
        }
        switch (w.step(now, heard)) {
        case LinkWatch::Change::Lost: out.push_back(std::to_string(t) + ":lost"); break;
        case LinkWatch::Change::Restored: out.push_back(std::to_string(t) + ":back"); break;
        case LinkWatch::Change::None: break;
        }
    }
    return out;
}

TEST(LinkWatch, LossProbesAndRecoveryFollowWhatIsSentAndHeard) {
    const Scenario cases[] = {
        {"answered sends keep it quiet", {{1000, 's'}, {1050, 'h'}, {3000, 's'}, {3100, 'h'}}, 5000, {}},
        {"an idle link is probed once per silence and an answer resets the silence",
         {{5050, 'h'}},
         10500,
         {"5000:probe", "10100:probe"}},
        {"an unanswered send is lost after 4 s, only once",
         {{2000, 's'}, {2500, 's'}},
         20000,
         {"6000:lost"}},
        {"a silent idle link is lost within 10 s of its last answer", {}, 20000, {"5000:probe", "9000:lost"}},
        {"a late answer brings it back, and the next silence is probed again",
         {{1000, 's'}, {7000, 'h'}},
         13000,
         {"5000:lost", "7000:back", "12000:probe"}},
        {"an answer just before the limit keeps it", {{1000, 's'}, {4900, 'h'}}, 6000, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(play(c), c.expected) << c.name;
}

TEST(LinkWatch, LinesAreDeliveredWhenAnythingIsHeardAfterThemAndUndeliveredAfterTheWindow) {
    LinkWatch w;
    w.start(0, 10);
    w.track(1, 1000, 10);  // heard at 2000: delivered
    w.track(2, 1500, 10);  // also covered by that
    EXPECT_TRUE(w.settle(1900, 10).delivered.empty());
    auto s = w.settle(2000, 11);
    EXPECT_EQ(s.delivered, (std::vector<uint64_t>{1, 2}));
    w.track(3, 3000, 11);  // nothing heard after it
    w.track(4, 4000, 11);
    EXPECT_TRUE(w.settle(7999, 11).undelivered.empty());
    s = w.settle(8000, 11);
    EXPECT_EQ(s.undelivered, (std::vector<uint64_t>{3}));
    EXPECT_EQ(w.tracked(), 1u);
    s = w.settle(9000, 11);
    EXPECT_EQ(s.undelivered, (std::vector<uint64_t>{4}));
    // Heard after the window: the channel had given the line up; it stays undelivered.
    EXPECT_TRUE(w.settle(9100, 12).delivered.empty());
    // A stopped watch follows nothing.
    w.stop();
    w.track(5, 9200, 12);
    EXPECT_EQ(w.tracked(), 0u);
    EXPECT_FALSE(w.probeDue(60000));
}

} // namespace
} // namespace vel
