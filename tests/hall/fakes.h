/*
 * Turns what a hall session reports to its user interface into plain text lines, so a test can
 * compare strings and their order. Notifications append to one list, while the two questions about
 * open rooms are answered from a set the test fills itself. A small address helper gives tests
 * distinct loopback servers.
 */
#pragma once
// Shared fixtures of the hall tests: a recording CommandPort, a recording HallView, a
// temporary application folder and builders of the server's answers.
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../temp_dir.h"
#include "core/bytes.h"
#include "hall/hall_session.h"
#include "net/command_port.h"
#include "support/fake_port.h"

namespace vel::test {

// Network-order IPv4 address from four octets (the first octet is the lowest byte).
constexpr uint32_t loopback(uint8_t b, uint8_t c, uint8_t d) {
    return uint32_t{127} | uint32_t{b} << 8 | uint32_t{c} << 16 | uint32_t{d} << 24;
}

class RecordingView final : public HallView {
public:
    void setHallStatus(const std::string& t) override { events.push_back("status:" + t); }
    void showMessage(const std::string& c, const std::string& t) override { events.push_back("message:" + c + "|" + t); }
    void showMessageThenRestart(const std::string& c, const std::string& t) override {
        events.push_back("restart:" + c + "|" + t);
    }
    void signInLost(const std::string& q) override { events.push_back("lost:" + q); }
    void setTitles(const std::string& w, const std::string& a, const std::string& n) override {
        events.push_back("titles:" + w + "|" + a + "|" + n);
    }
    void navigateHall(const std::string& url) override { events.push_back("url:" + url); }
    void signedIn() override { events.push_back("signedIn"); }
    // The time argument is left out of the text; tests read castle times from the session's data
    // instead.
    void castleEvent(uint8_t type, int32_t troops, DelphiTime) override {
        events.push_back("castle:" + std::to_string(type) + "," + std::to_string(troops));
    }
    void personalInfoResult(int32_t r) override { events.push_back("personal:" + std::to_string(r)); }
    void connectionChanged(bool lost) override { events.push_back(lost ? "link:lost" : "link:back"); }
    // Reads the set as the test left it; openRoom() below does not add to it.
    bool isRoomOpen(int32_t id) override { return open.count(id) != 0; }
    int openRoomCount() override { return static_cast<int>(open.size()); }
    void activateRoom(int32_t id) override { events.push_back("activate:" + std::to_string(id)); }
    void setEntryStatus(const std::string& t) override { events.push_back("entry:" + t); }
    void hideEntryStatus() override { events.push_back("hideEntry"); }
    void askLeaveCurrentRoom(int32_t id, const std::string& q) override {
        events.push_back("askLeave:" + std::to_string(id) + "|" + q);
    }
    void askRoomPassword(int32_t id) override { events.push_back("askPassword:" + std::to_string(id)); }
    void openRoom(const AdmittedRoom& room) override {
        events.push_back("open:" + std::to_string(room.roomId) + "|" + room.name);
        // Keeps the whole record, since the event text holds just the id and name.
        admitted.push_back(room);
    }

    // Matches the complete text, not a prefix, and leaves the list as it is.
    bool has(const std::string& e) const {
        for (const auto& x : events)
            if (x == e) return true;
        return false;
    }
    // Hands over the events and empties the list, so later checks see only what came after.
    std::vector<std::string> take() { return std::exchange(events, {}); }

    std::vector<std::string> events;
    std::set<int32_t> open;
    std::vector<AdmittedRoom> admitted;
};


} // namespace vel::test
